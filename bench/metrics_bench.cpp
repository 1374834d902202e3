/*
 * What the metrics cost.  The frame path of a frame with an SCTE-104
 * packet (the callback queues it, pop_frame takes it, the VANC lookup and
 * the log's check, the health counters, the releases) with metrics off
 * and with metrics served (the counters' atomics plus the full decode
 * that counts operations); and a scrape: the exposition text built from
 * the counters, and the same over HTTP on the loopback.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>
#include <unistd.h>

#include "core/app_context.h"
#include "capture/input_callback.h"
#include "capture/vanc.h"
#include "health/health.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "scte104/scte104.h"
#include "sim/decklink_sim.h"
#include "tests/support/net.h"

namespace {

const uint8_t cue_bytes[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};

/*
 * One cue frame's road as the capture thread runs it, with the health
 * counts: the callback queues the frame, pop_frame takes it, the lookup,
 * the log's check, the count of the message, the releases.  The log is
 * open without a file, so the measure is the path, not the disk.
 */
struct cue_rig {
	bool opened = false;
	app_context *ctx = nullptr;
	IDeckLinkVideoInputFrame *frame = nullptr;
	IDeckLinkAudioInputPacket *audio = nullptr;
	decklink_input_callback *cb = nullptr;

	cue_rig()
	{
		log_set_echo(0);
		opened = log_open("", INT32_MAX) == 0;
		app_context_create(&ctx);
		const sim_packet_spec packets[] = {{0x41, 0x07, 13, cue_bytes, sizeof cue_bytes}};
		sim_frame_spec desc{};
		desc.packets = packets;
		desc.count = 1;
		frame = decklink_sim_make_frame(&desc);
		audio = decklink_sim_make_audio();
		cb = new decklink_input_callback(ctx, 5);
		/* The log writer of the benchmark before settles first: the variants start alike. */
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
	}
	~cue_rig()
	{
		delete cb;
		audio->Release();
		frame->Release();
		app_context_destroy(&ctx);
		if (opened)
			log_close();
	}
	cue_rig(const cue_rig &) = delete;
	cue_rig &operator=(const cue_rig &) = delete;

	void one_frame()
	{
		IDeckLinkVideoInputFrame *f = nullptr;
		IDeckLinkAudioInputPacket *a = nullptr;
		uint16_t line = 0;
		uint32_t size = 0;
		splice_request req{};
		cb->VideoInputFrameArrived(frame, audio);
		cb->pop_frame(&f, &a);
		if (vanc_data(f, VANC_SCTE104_DID, VANC_SCTE104_SDID, &line, ctx->vanc_payload,
			      sizeof ctx->vanc_payload, &size) == 0) {
			int rc = scte_104_parse(ctx->vanc_payload, size, &req);
			health_count_message(ctx->vanc_payload, size, rc == 0);
		}
		f->Release();
		a->Release();
		benchmark::DoNotOptimize(req);
	}
};

/*
 * Arg 0: metrics off; 1: served on a loopback port; 2: the operation
 * counting alone, without the server (what the capture path itself pays).
 */
void BM_frame_path_metrics(benchmark::State &state)
{
	const bool on = state.range(0) == 1;
	if (on && metrics_start(std::to_string(support_free_port()).c_str(), "bench", "1") != 0) {
		state.SkipWithError("metrics_start failed");
		return;
	}
	if (state.range(0) == 2)
		health_count_operations.store(true);
	{
		cue_rig rig;
		for (auto _ : state)
			rig.one_frame();
	}
	metrics_stop();
	health_count_operations.store(false);
}

/*
 * The same frames in alternating blocks of 1000, the server running
 * throughout, operation counting off in one block and on in the next: both
 * variants share the machine's state of the moment (which core the log
 * writer runs on moves the whole path by tens of percent between runs).
 * Reports the median block of each, per frame.
 */
void BM_frame_path_metrics_interleaved(benchmark::State &state)
{
	if (metrics_start(std::to_string(support_free_port()).c_str(), "bench", "1") != 0) {
		state.SkipWithError("metrics_start failed");
		return;
	}
	const int block = 1000;
	std::vector<double> off_ns, on_ns;
	{
		cue_rig rig;
		for (auto _ : state) {
			for (int on = 0; on < 2; on++) {
				health_count_operations.store(on != 0);
				auto t0 = std::chrono::steady_clock::now();
				for (int i = 0; i < block; i++)
					rig.one_frame();
				double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
						    .count() / block;
				(on ? on_ns : off_ns).push_back(ns);
			}
		}
	}
	auto median = [](std::vector<double> v) {
		std::sort(v.begin(), v.end());
		return v.empty() ? 0 : v[v.size() / 2];
	};
	state.counters["off_ns"] = median(off_ns);
	state.counters["on_ns"] = median(on_ns);
	metrics_stop();
	health_count_operations.store(false);
}

void BM_scrape_text(benchmark::State &state)
{
	size_t bytes = 0;
	for (auto _ : state) {
		std::string text = metrics_text("bench", "1");
		bytes = text.size();
		benchmark::DoNotOptimize(text);
	}
	state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_scrape_http(benchmark::State &state)
{
	const int port = support_free_port();
	if (metrics_start(std::to_string(port).c_str(), "bench", "1") != 0) {
		state.SkipWithError("metrics_start failed");
		return;
	}
	for (auto _ : state) {
		if (support_http_get(port, "/metrics").empty()) {
			state.SkipWithError("nothing served");
			break;
		}
	}
	metrics_stop();
}

} // namespace

/* As many frames as the frame path's own benchmark: each queues log lines. */
BENCHMARK(BM_frame_path_metrics)->Arg(0)->Arg(1)->Arg(2)->Iterations(LOG_QUEUE_LIMIT / 4);
/* 16 pairs of blocks: 32000 frames, as many as the log's queue takes with room to spare. */
BENCHMARK(BM_frame_path_metrics_interleaved)->Iterations(16);
BENCHMARK(BM_scrape_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scrape_http)->Unit(benchmark::kMicrosecond)->Iterations(500);
