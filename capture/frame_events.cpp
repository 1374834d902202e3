/*
 * The capture loop's side of the events file.  See capture/frame_events.h.
 */
#include "capture/frame_events.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/app_context.h"
#include "capture/frame_times.h"
#include "capture/vanc.h"
#include "events/events.h"
#include "scte104/cue_timing.h"
#include "scte104/scte104_decode.h"

namespace {

/* Scratch reused from frame to frame: the capture loop's thread alone uses it. */
std::vector<vanc_packet_copy> frame_packets;
std::vector<scte104_packet> frame_pieces;
scte104_message frame_message;

/* Events made at a start or mode change, waiting for the first frame's times (capture loop's thread). */
std::vector<nlohmann::ordered_json> waiting;

/* The repeats of this input's messages (capture loop's thread). */
cue_repeats repeats;

void put_waiting(const frame_time &t)
{
	for (nlohmann::ordered_json &e : waiting) {
		frame_time_to_json(t, e);
		events_put(std::move(e));
	}
	waiting.clear();
}

} // namespace

void frame_events_scte104(IDeckLinkVideoInputFrame *frame, int32_t min_pre_roll)
{
	if (!events_enabled()) {
		waiting.clear();
		return;
	}
	frame_time times;
	const bool starts = !waiting.empty();
	if (starts) {
		frame_times_read(frame, &times);
		put_waiting(times);
	}
	int n = vanc_collect(frame, VANC_SCTE104_DID, VANC_SCTE104_SDID, frame_packets);
	if (n <= 0)
		return;
	if (!starts)
		frame_times_read(frame, &times);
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
		frame_time_to_json(times, e);
		/* Once events carry their sequence number, a repeat names the first one's. */
		if (e.contains("seq") && e["seq"].is_number_unsigned()) {
			uint64_t first = 0;
			const int verdict = cue_repeat_check(repeats, frame_message, e["seq"].get<uint64_t>(), &first);
			if (verdict == CUE_REPEAT)
				e["repeat_of"] = first;
			else if (verdict == CUE_DUPLICATE)
				e["repeat_of"] = nullptr;
		}
		nlohmann::ordered_json message = scte104_to_json(frame_message);
		cue_timing_annotate(frame_message, times, min_pre_roll, message);
		e["message"] = std::move(message);
		events_put(std::move(e));
		at += used;
	}
}

void frame_events_capture_started(const char *mode_name)
{
	events_set_mode(mode_name);
	if (events_enabled())
		waiting.push_back(events_new("capture_started"));
}

void frame_events_mode_change(IDeckLinkDisplayMode *mode)
{
	if (!events_enabled() || mode == nullptr)
		return;
	const char *name = nullptr;
	mode->GetName(&name);
	nlohmann::ordered_json e = events_new("mode_change");
	e["new_mode"] = name != nullptr ? nlohmann::ordered_json(name) : nlohmann::ordered_json(nullptr);
	free(const_cast<char *>(name));
	waiting.push_back(std::move(e));
}

void frame_events_flush(void)
{
	put_waiting(frame_time{});
}

void frame_events_signal(IDeckLinkVideoInputFrame *frame, bool lost)
{
	if (!events_enabled())
		return;
	frame_time t;
	frame_times_read(frame, &t);
	nlohmann::ordered_json e = events_new(lost ? "signal_lost" : "signal_found");
	frame_time_to_json(t, e);
	events_put(std::move(e));
}
