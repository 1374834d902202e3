/*
 * The events file's cost to capture and the events writer's speed, each
 * run with the events file off (argument 0) and on (1) as its yardstick:
 *
 * - BM_cue_frame: one cue frame through the capture thread's path
 *   (pop_frame, main_loop_handle_frame, the releases; the card's thread
 *   queues it first, untimed), with the heap allocations the capture
 *   thread makes per frame ("allocs_per_frame"; the card's library's own
 *   left out);
 * - BM_saturated: frames offered faster than the service takes them (the
 *   capture queue drops what does not fit, as on a card that outruns the
 *   service), each with the two SCTE-104 messages of a real feed; frames
 *   handled per second, the rounds off and on taken in turn;
 * - BM_cue_latency_2160p60: a cue in every frame at 2160p60's rate, from
 *   the frame's arrival until the log's lines for it are in the file;
 * - BM_events_writer: 8000 records queued behind a held writer, then
 *   written: cue frames (decoded, as JSON) or capture events; events per
 *   second and write calls for the batch.
 *
 * The log and the events file are real files in a temporary directory.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_context.h"
#include "capture/input_callback.h"
#include "capture/main_loop.h"
#include "events/events.h"
#include "log/log.h"
#include "sim/decklink_sim.h"
#include "tests/support/alloc_count.h"
#include "tests/support/thread_hold.h"

namespace {

const uint8_t splice31[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};
const uint8_t caption[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::vector<uint8_t> from_hex(const char *hex)
{
	std::vector<uint8_t> out;
	for (const char *p = hex; p[0] && p[1]; p += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
	return out;
}

/* A real feed's frame: a six-operation message and a two-operation one (tests/e2e/scenarios/events_load.json). */
const std::vector<uint8_t> six_ops = from_hex(
	"08ffff005100005200050000060101000e024000005200640001019003010001040002000001090003000130010b0012"
	"0000000000000000004000000001010100030102000001080008010b0554564e5400");
const std::vector<uint8_t> two_ops =
	from_hex("08ffff002400000000000000020101000e020000123445670000012c010201010f00020234");

/* A temporary directory with the service's log open in it, and the events file when asked. */
struct bench_service {
	std::string dir;
	std::string log_path, events_path;
	app_context *ctx = nullptr;
	bool events;

	explicit bench_service(bool with_events) : events(with_events)
	{
		char tmpl[] = "/tmp/tw-eventsbench-XXXXXX";
		dir = mkdtemp(tmpl) ? tmpl : "/tmp";
		log_path = dir + "/service.log";
		events_path = dir + "/events.jsonl";
		log_set_echo(0);
		log_open(log_path.c_str(), INT32_MAX);
		if (events)
			events_open(events_path.c_str(), INT32_MAX);
		app_context_create(&ctx);
	}
	~bench_service()
	{
		if (events)
			events_close();
		log_close();
		app_context_destroy(&ctx);
		unlink(log_path.c_str());
		unlink(events_path.c_str());
		rmdir(dir.c_str());
	}
};

IDeckLinkVideoInputFrame *make_frame(const std::vector<sim_packet_spec> &packets)
{
	sim_frame_spec desc{};
	desc.packets = packets.data();
	desc.count = packets.size();
	return decklink_sim_make_frame(&desc);
}

/* The pair's way through the capture loop: queued, popped, handled, released. */
void through_capture(app_context &ctx, decklink_input_callback *cb, IDeckLinkVideoInputFrame *frame,
		     IDeckLinkAudioInputPacket *audio)
{
	cb->VideoInputFrameArrived(frame, audio);
	IDeckLinkVideoInputFrame *f = nullptr;
	IDeckLinkAudioInputPacket *a = nullptr;
	if (cb->pop_frame(&f, &a) != 0)
		return;
	main_loop_handle_frame(ctx, f);
	f->Release();
	if (a != nullptr)
		a->Release();
}

void BM_cue_frame(benchmark::State &state)
{
	bench_service s(state.range(0) != 0);
	IDeckLinkVideoInputFrame *frame =
		make_frame({{0x61, 0x01, 12, caption, sizeof caption}, {0x41, 0x07, 13, splice31, sizeof splice31}});
	IDeckLinkAudioInputPacket *audio = decklink_sim_make_audio();
	auto *cb = new decklink_input_callback(s.ctx, 5);
	/* Warm: the records the frames need have come back to the pool. */
	for (int i = 0; i < 200; i++)
		through_capture(*s.ctx, cb, frame, audio);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));

	uint64_t own = 0;
	int64_t n = 0;
	for (auto _ : state) {
		/* The card's thread's part (queueing the pair) is not the capture thread's. */
		cb->VideoInputFrameArrived(frame, audio);
		support_alloc_attributing = true;
		const uint64_t before = support_own_allocations();
		const auto t0 = std::chrono::steady_clock::now();
		IDeckLinkVideoInputFrame *f = nullptr;
		IDeckLinkAudioInputPacket *a = nullptr;
		if (cb->pop_frame(&f, &a) == 0) {
			main_loop_handle_frame(*s.ctx, f);
			f->Release();
			if (a != nullptr)
				a->Release();
		}
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
		own += support_own_allocations() - before;
		support_alloc_attributing = false;
		/* Paced a little, as frames come: the writers keep up, the pool stays warm. */
		if (++n % 16 == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	state.counters["allocs_per_frame"] = static_cast<double>(own) / static_cast<double>(n);
	delete cb;
	audio->Release();
	frame->Release();
}
BENCHMARK(BM_cue_frame)->Arg(0)->Arg(1)->Iterations(20000)->UseManualTime();

/* Frames handled per second in 300 ms of frames offered faster than they are handled. */
double saturated_round(bool events)
{
	bench_service s(events);
	IDeckLinkVideoInputFrame *frame = make_frame({{0x41, 0x07, 13, six_ops.data(), static_cast<uint32_t>(six_ops.size())},
						      {0x41, 0x07, 14, two_ops.data(), static_cast<uint32_t>(two_ops.size())}});
	IDeckLinkAudioInputPacket *audio = decklink_sim_make_audio();
	auto *cb = new decklink_input_callback(s.ctx, MAIN_LOOP_QUEUE_LIMIT);
	std::atomic<bool> stop{false};
	/* The card: a frame every 2 us, more than the service takes. */
	std::thread card([&] {
		auto next = std::chrono::steady_clock::now();
		while (!stop.load(std::memory_order_relaxed)) {
			cb->VideoInputFrameArrived(frame, audio);
			next += std::chrono::microseconds(2);
			while (std::chrono::steady_clock::now() < next)
				;
		}
	});
	uint64_t handled = 0;
	const auto t0 = std::chrono::steady_clock::now();
	const auto until = t0 + std::chrono::milliseconds(300);
	while (std::chrono::steady_clock::now() < until) {
		IDeckLinkVideoInputFrame *f = nullptr;
		IDeckLinkAudioInputPacket *a = nullptr;
		if (cb->pop_frame(&f, &a) != 0)
			continue;
		main_loop_handle_frame(*s.ctx, f);
		f->Release();
		if (a != nullptr)
			a->Release();
		handled++;
	}
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	stop.store(true);
	card.join();
	delete cb;
	audio->Release();
	frame->Release();
	return static_cast<double>(handled) / seconds;
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

/* Rounds without and with the events file taken in turn, so that a change of the machine's load hits both. */
void BM_saturated(benchmark::State &state)
{
	std::vector<double> off, on;
	for (auto _ : state) {
		off.push_back(saturated_round(false));
		on.push_back(saturated_round(true));
	}
	state.counters["off_frames_per_s"] = median(off);
	state.counters["on_frames_per_s"] = median(on);
}
BENCHMARK(BM_saturated)->Iterations(7)->Unit(benchmark::kMillisecond);

/* 2160p60: 1001/60000 s between frames. */
constexpr auto FRAME_2160P60 = std::chrono::nanoseconds(16683333);

void BM_cue_latency_2160p60(benchmark::State &state)
{
	bench_service s(state.range(0) != 0);
	IDeckLinkVideoInputFrame *frame = make_frame({{0x41, 0x07, 13, splice31, sizeof splice31}});
	IDeckLinkAudioInputPacket *audio = decklink_sim_make_audio();
	auto *cb = new decklink_input_callback(s.ctx, 5);
	std::vector<double> us;
	off_t expected = 0, growth = 0;
	auto next = std::chrono::steady_clock::now();
	for (auto _ : state) {
		const auto t0 = std::chrono::steady_clock::now();
		through_capture(*s.ctx, cb, frame, audio);
		struct stat st;
		if (growth == 0) {
			/* The first cue tells how much each adds: its lines have fixed widths. */
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			growth = stat(s.log_path.c_str(), &st) == 0 ? st.st_size : 1;
		}
		expected += growth;
		while (stat(s.log_path.c_str(), &st) != 0 || st.st_size < expected)
			sched_yield();
		if (expected > growth)
			us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
		state.PauseTiming();
		next += FRAME_2160P60;
		std::this_thread::sleep_until(std::max(next, std::chrono::steady_clock::now()));
		state.ResumeTiming();
	}
	std::sort(us.begin(), us.end());
	if (!us.empty()) {
		state.counters["p50_us"] = us[us.size() / 2];
		state.counters["p99_us"] = us[us.size() * 99 / 100];
	}
	delete cb;
	audio->Release();
	frame->Release();
}
BENCHMARK(BM_cue_latency_2160p60)->Arg(0)->Arg(1)->Iterations(400)->Unit(benchmark::kMicrosecond);

/*
 * Records queued behind the held writer, then written: frame records as
 * the capture loop queues them (the accepted splice request: decode and
 * JSON), or, with argument 1, capture events (the queue and the file alone).
 */
void BM_events_writer(benchmark::State &state)
{
	constexpr int records = 8000;
	for (auto _ : state) {
		char tmpl[] = "/tmp/tw-writerbench-XXXXXX";
		const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
		const std::string path = dir + "/events.jsonl";
		events_open(path.c_str(), INT32_MAX);
		uint64_t writes = 0;
		double seconds = 0;
		{
			support_thread_hold hold("events_writer");
			events_frame *f = nullptr;
			for (int i = 0; i < records && state.range(0) == 0; i++) {
				if (f == nullptr)
					f = events_frame_take();
				if (f == nullptr)
					break;
				clock_gettime(CLOCK_REALTIME, &f->times.wall);
				events_frame_add(f, 13, splice31, sizeof splice31);
				f->logged = true;
				f = events_frame_put(f);
			}
			events_frame_put(f); /* the one left, empty, goes back */
			for (int i = 0; i < records && state.range(0) == 1; i++)
				events_put(events_new("signal_lost"));
			const uint64_t before = support_process_writes();
			const auto t0 = std::chrono::steady_clock::now();
			hold.release();
			events_close();
			seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			/* Nothing else of the process writes meanwhile: the writer's calls. */
			writes = support_process_writes() - before;
		}
		state.SetIterationTime(seconds);
		state.counters["events_per_s"] = records / seconds;
		state.counters["writes"] = static_cast<double>(writes);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
}
BENCHMARK(BM_events_writer)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
