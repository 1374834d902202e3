/*
 * What cue timing costs.  The frame path of the events file
 * (frame_events_scte104 on a frame with one splice request, the events
 * file open): its frames without timecode beside frames with RP188
 * timecode at 59.94 (the timecode object, stream and card times, the
 * splice timecode, the SCTE-35 section).  And per message, the SCTE-35
 * form alone: every section of a decoded message and its base64, over
 * the captured messages in turn.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture/frame_events.h"
#include "capture/frame_times.h"
#include "events/events.h"
#include "log/log.h"
#include "scte104/scte35.h"
#include "sim/decklink_sim.h"

namespace {

const uint8_t splice_request_bytes[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x0F, 0xA0, 0x02, 0x58, 0x00, 0x00, 0x01,
};

/* Arg 0: frames without timecode; 1: with it.  Fewer frames than the events queue holds. */
void BM_frame_events(benchmark::State &state)
{
	char tmpl[] = "/tmp/tw-cuetiming-XXXXXX";
	if (!mkdtemp(tmpl)) {
		state.SkipWithError("mkdtemp failed");
		return;
	}
	const std::string path = std::string(tmpl) + "/events.jsonl";
	log_set_echo(0);
	const bool logging = log_open("", INT32_MAX) == 0;
	events_open(path.c_str(), INT32_MAX);
	frame_times_set_mode(1001, 60000, 1080);
	const sim_packet_spec packets[] = {{0x41, 0x07, 13, splice_request_bytes, sizeof splice_request_bytes}};
	sim_frame_spec desc{};
	desc.packets = packets;
	desc.count = 1;
	desc.duration = 1001;
	desc.scale = 60000;
	desc.timecode = state.range(0) ? "10:00:00;33" : nullptr;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
	for (auto _ : state)
		frame_events_scte104(frame, 4000);
	state.SetItemsProcessed(state.iterations());
	frame->Release();
	events_close();
	if (logging)
		log_close();
	unlink(path.c_str());
	rmdir(tmpl);
}

/* The card's part alone: reading a frame's timecode and times (Arg 1) or finding none (Arg 0). */
void BM_frame_times_read(benchmark::State &state)
{
	frame_times_set_mode(1001, 60000, 1080);
	sim_frame_spec desc{};
	desc.duration = 1001;
	desc.scale = 60000;
	desc.timecode = state.range(0) ? "10:00:00;33" : nullptr;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
	frame_time t;
	for (auto _ : state) {
		frame_times_read(frame, &t);
		benchmark::DoNotOptimize(t);
	}
	frame->Release();
}

std::vector<scte104_message> captured()
{
	std::ifstream in(TARNWICK_SOURCE_DIR "/tests/scte104/data/scte104-vectors.json");
	std::vector<scte104_message> out;
	const nlohmann::json file = nlohmann::json::parse(in);
	for (const auto &v : file["vectors"]) {
		const std::string hex = v["bytes"];
		std::vector<uint8_t> b;
		for (size_t i = 0; i + 1 < hex.size(); i += 2)
			b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
		scte104_message m;
		scte104_decode_payload(b.data(), static_cast<uint32_t>(b.size()), &m);
		out.push_back(m);
	}
	return out;
}

void BM_scte35_per_message(benchmark::State &state)
{
	const std::vector<scte104_message> messages = captured();
	std::vector<uint8_t> section;
	size_t i = 0;
	for (auto _ : state) {
		const scte104_message &m = messages[i];
		for (size_t op = 0; op < m.ops.size(); op++)
			if (scte35_from_scte104(m, op, section) > 0)
				benchmark::DoNotOptimize(scte35_base64(section.data(), section.size()));
		i = i + 1 == messages.size() ? 0 : i + 1;
	}
	state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_frame_events)->Arg(0)->Arg(1)->Iterations(4000);
BENCHMARK(BM_frame_times_read)->Arg(0)->Arg(1);
BENCHMARK(BM_scte35_per_message);
