/*
 * What cue timing costs, each with frames without timecode (argument 0)
 * beside frames with RP188 timecode at 59.94 (1):
 *
 * - BM_cue_frame_times: one cue frame through the capture thread's part
 *   (main_loop_handle_frame with the events file open: the packets' copy
 *   and, for a cue frame, the card's timecode, stream and card time);
 * - BM_writer_times: the writer's part per cue record (decode, the
 *   frame's times, the splice timecode and SCTE-35 section, the JSON):
 *   4000 records queued behind a held writer, then written;
 * - BM_frame_times_read: reading the card's times alone;
 * - BM_scte35_per_message: the SCTE-35 form alone, every section of a
 *   decoded message and its base64, over the captured messages in turn.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/app_context.h"
#include "capture/frame_times.h"
#include "capture/main_loop.h"
#include "events/events.h"
#include "log/log.h"
#include "scte104/scte35.h"
#include "sim/decklink_sim.h"
#include "tests/support/thread_hold.h"

namespace {

const uint8_t splice_request_bytes[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x0F, 0xA0, 0x02, 0x58, 0x00, 0x00, 0x01,
};

IDeckLinkVideoInputFrame *cue_frame(bool timecode)
{
	static const sim_packet_spec packets[] = {
		{0x41, 0x07, 13, splice_request_bytes, sizeof splice_request_bytes}};
	sim_frame_spec desc{};
	desc.packets = packets;
	desc.count = 1;
	desc.duration = 1001;
	desc.scale = 60000;
	desc.timecode = timecode ? "10:00:00;33" : nullptr;
	return decklink_sim_make_frame(&desc);
}

/* A temporary directory for the events file, removed with it. */
struct temp_events {
	std::string dir, path;
	temp_events()
	{
		char tmpl[] = "/tmp/tw-cuetiming-XXXXXX";
		dir = mkdtemp(tmpl) ? tmpl : "/tmp";
		path = dir + "/events.jsonl";
	}
	~temp_events()
	{
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
};

void BM_cue_frame_times(benchmark::State &state)
{
	temp_events files;
	log_set_echo(0);
	const bool logging = log_open("", INT32_MAX) == 0;
	events_open(files.path.c_str(), INT32_MAX);
	app_context *ctx = nullptr;
	app_context_create(&ctx);
	frame_times_set_mode(1001, 60000, 1080);
	IDeckLinkVideoInputFrame *frame = cue_frame(state.range(0) != 0);
	for (auto _ : state)
		main_loop_handle_frame(*ctx, frame);
	state.SetItemsProcessed(state.iterations());
	frame->Release();
	events_close();
	app_context_destroy(&ctx);
	if (logging)
		log_close();
}

void BM_writer_times(benchmark::State &state)
{
	constexpr int records = 4000;
	frame_times_set_mode(1001, 60000, 1080);
	IDeckLinkVideoInputFrame *frame = cue_frame(state.range(0) != 0);
	frame_time card;
	frame_times_read(frame, &card);
	frame->Release();
	for (auto _ : state) {
		temp_events files;
		events_open(files.path.c_str(), INT32_MAX);
		double seconds = 0;
		{
			support_thread_hold hold("events_writer");
			events_frame *f = nullptr;
			for (int i = 0; i < records; i++) {
				if (f == nullptr)
					f = events_frame_take();
				if (f == nullptr)
					break;
				clock_gettime(CLOCK_REALTIME, &f->times.wall);
				f->times.card = card;
				f->min_pre_roll = 4000;
				events_frame_add(f, 13, splice_request_bytes, sizeof splice_request_bytes);
				f->logged = true;
				f = events_frame_put(f);
			}
			events_frame_put(f);
			const auto t0 = std::chrono::steady_clock::now();
			hold.release();
			events_close();
			seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
		}
		state.SetIterationTime(seconds / records);
	}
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

BENCHMARK(BM_cue_frame_times)->Arg(0)->Arg(1)->Iterations(4000);
BENCHMARK(BM_writer_times)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime();
BENCHMARK(BM_frame_times_read)->Arg(0)->Arg(1);
BENCHMARK(BM_scte35_per_message);
