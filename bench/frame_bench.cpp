/*
 * The path of one frame with an SCTE-104 packet, as the capture loop runs
 * it: the SDK thread's VideoInputFrameArrived queues the pair, pop_frame
 * takes it, vanc_data finds and copies the packet, scte_104_parse decodes
 * it, and both references are released.  The frames are the simulated
 * card's; the log lines go through the real queue and writer into no file.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_context.h"
#include "capture/input_callback.h"
#include "capture/vanc.h"
#include "log/log.h"
#include "scte104/scte104.h"
#include "sim/decklink_sim.h"

namespace {

const uint8_t splice_request_bytes[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};
const uint8_t other_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_frame_path(benchmark::State &state)
{
	log_set_echo(0);
	const bool opened = log_open("", INT32_MAX) == 0;
	app_context *ctx = nullptr;
	app_context_create(&ctx);

	/* A packet of another kind before the SCTE-104 one, as on line 12 of real feeds. */
	const sim_packet_spec packets[] = {
		{0x61, 0x01, 12, other_bytes, sizeof other_bytes},
		{0x41, 0x07, 13, splice_request_bytes, sizeof splice_request_bytes},
	};
	sim_frame_spec desc{};
	desc.packets = packets;
	desc.count = 2;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
	IDeckLinkAudioInputPacket *audio = decklink_sim_make_audio();
	auto *cb = new decklink_input_callback(ctx, 5);

	for (auto _ : state) {
		IDeckLinkVideoInputFrame *f = nullptr;
		IDeckLinkAudioInputPacket *a = nullptr;
		uint16_t line = 0;
		uint32_t size = 0;
		splice_request req{};

		cb->VideoInputFrameArrived(frame, audio);
		cb->pop_frame(&f, &a);
		if (vanc_data(f, VANC_SCTE104_DID, VANC_SCTE104_SDID, &line, ctx->vanc_payload,
			      sizeof ctx->vanc_payload, &size) == 0)
			benchmark::DoNotOptimize(scte_104_parse(ctx->vanc_payload, size, &req));
		f->Release();
		a->Release();
		benchmark::DoNotOptimize(req);
	}

	delete cb;
	audio->Release();
	frame->Release();
	app_context_destroy(&ctx);
	if (opened)
		log_close();
}

} // namespace

/*
 * Cue latency: from the frame's arrival at the callback until its two lines
 * (the VANC lookup's line, the capture loop's VANC line and the decoded
 * splice request) are in the log file.  Cues are sparse, so the writer is idle when
 * each one comes: a pause of 1 to 3 ms follows every cue.
 */
#define CUE_FMT1 "%s: SCTE-104 VANC found at line %d, size %d bytes"
#define CUE_FMT2 "%s: scte_104_parse: splice_insert_type=%d, splice_event_id=%d, unique_program_id=%d"

void BM_cue_latency(benchmark::State &state)
{
	char tmpl[] = "/tmp/tw-cuebench-XXXXXX";
	if (!mkdtemp(tmpl)) {
		state.SkipWithError("mkdtemp failed");
		return;
	}
	const std::string path = std::string(tmpl) + "/cue.log";
	log_set_echo(0);
	log_open(path.c_str(), INT32_MAX);
	app_context *ctx = nullptr;
	app_context_create(&ctx);
	const sim_packet_spec packets[] = {
		{0x41, 0x07, 13, splice_request_bytes, sizeof splice_request_bytes},
	};
	sim_frame_spec desc{};
	desc.packets = packets;
	desc.count = 1;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
	IDeckLinkAudioInputPacket *audio = decklink_sim_make_audio();
	auto *cb = new decklink_input_callback(ctx, 5);

	/* us: until the lines are in the file; queued: until the last is queued. */
	std::vector<double> us, queued;
	off_t expected = 0, growth = 0;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		cb->VideoInputFrameArrived(frame, audio);
		IDeckLinkVideoInputFrame *f = nullptr;
		IDeckLinkAudioInputPacket *a = nullptr;
		cb->pop_frame(&f, &a);
		uint16_t line = 0;
		uint32_t size = 0;
		splice_request req{};
		if (vanc_data(f, VANC_SCTE104_DID, VANC_SCTE104_SDID, &line, ctx->vanc_payload,
			    sizeof ctx->vanc_payload, &size) == 0) {
			log_put(LOG_INFO, CUE_FMT1, "main_loop", static_cast<int>(line), static_cast<int>(size));
			if (scte_104_parse(ctx->vanc_payload, size, &req) == 0)
				log_put(LOG_INFO, CUE_FMT2, "main_loop", static_cast<int>(req.splice_insert_type),
					static_cast<int32_t>(req.splice_event_id),
					static_cast<int>(req.unique_program_id));
		}
		f->Release();
		a->Release();
		queued.push_back(std::chrono::duration<double, std::micro>(
			std::chrono::steady_clock::now() - t0).count());
		struct stat st;
		if (growth == 0) {
			/* The first cue tells how much every cue adds: its lines all have fixed widths. */
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			growth = stat(path.c_str(), &st) == 0 ? st.st_size : 1;
		}
		expected += growth;
		/* Yielding: a spin would keep a writer woken on this CPU from running. */
		while (stat(path.c_str(), &st) != 0 || st.st_size < expected)
			sched_yield();
		auto t1 = std::chrono::steady_clock::now();
		if (expected > growth)
			us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
		state.PauseTiming();
		/* Spread over 1 to 3 ms, so that no pause keeps step with a periodic writer. */
		std::this_thread::sleep_for(std::chrono::microseconds(1000 + (us.size() * 7919) % 2000));
		state.ResumeTiming();
	}
	std::sort(us.begin(), us.end());
	std::sort(queued.begin(), queued.end());
	if (!us.empty()) {
		state.counters["p50_us"] = us[us.size() / 2];
		state.counters["p99_us"] = us[us.size() * 99 / 100];
		state.counters["queued_p99_us"] = queued[queued.size() * 99 / 100];
	}

	delete cb;
	audio->Release();
	frame->Release();
	app_context_destroy(&ctx);
	log_close();
	unlink(path.c_str());
	rmdir(tmpl);
}
BENCHMARK(BM_cue_latency)->Iterations(2000)->Unit(benchmark::kMicrosecond);

/*
 * Each frame queues two lines (the packets' debug lines); fewer iterations
 * than the log queue holds, so that the overflow path is never measured.
 */
BENCHMARK(BM_frame_path)->Iterations(LOG_QUEUE_LIMIT / 4);
