/*
 * The capture loop's side of the events file.  See capture/frame_events.h.
 */
#include "capture/frame_events.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/app_context.h"
#include "capture/vanc.h"
#include "events/events.h"
#include "scte104/scte104_decode.h"

namespace {

/* Scratch reused from frame to frame: the capture loop's thread alone uses it. */
std::vector<vanc_packet_copy> frame_packets;
std::vector<scte104_packet> frame_pieces;
scte104_message frame_message;

} // namespace

void frame_events_scte104(IDeckLinkVideoInputFrame *frame)
{
	if (!events_enabled())
		return;
	int n = vanc_collect(frame, VANC_SCTE104_DID, VANC_SCTE104_SDID, frame_packets);
	if (n <= 0)
		return;
	frame_pieces.clear();
	for (int i = 0; i < n; i++)
		frame_pieces.push_back(scte104_packet{frame_packets[i].bytes.data(),
						      static_cast<uint32_t>(frame_packets[i].bytes.size())});

	for (uint32_t at = 0; at < static_cast<uint32_t>(n);) {
		uint32_t used = scte104_decode_packets(&frame_pieces[at], n - at, &frame_message);
		nlohmann::ordered_json e = events_new("scte104");
		nlohmann::ordered_json lines = nlohmann::ordered_json::array();
		nlohmann::ordered_json payloads = nlohmann::ordered_json::array();
		for (uint32_t i = at; i < at + used; i++) {
			lines.push_back(frame_packets[i].line);
			payloads.push_back(scte104_hex(frame_pieces[i].data, frame_pieces[i].size));
		}
		e["lines"] = std::move(lines);
		e["payloads"] = std::move(payloads);
		e["check"] = scte104_verdict(frame_pieces[at].data, frame_pieces[at].size);
		/* The text log reports the frame's first such packet, unless the lookup refused its size. */
		e["logged"] = at == 0 && frame_pieces[0].size <= APP_VANC_PAYLOAD_SIZE;
		e["message"] = scte104_to_json(frame_message);
		events_put(std::move(e));
		at += used;
	}
}

void frame_events_mode_change(IDeckLinkDisplayMode *mode)
{
	if (!events_enabled() || mode == nullptr)
		return;
	const char *name = nullptr;
	mode->GetName(&name);
	events_mode_change(name);
	free(const_cast<char *>(name));
}
