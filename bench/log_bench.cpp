/*
 * The log facility's costs: one message call while the writer drains
 * alongside, and the writer draining a queue that was filled while it was
 * held up.  A constant time per line across queue depths shows that taking
 * a line out does not depend on how many wait.
 */
#include "log/log.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

/*
 * No file and no echo: the writer only takes lines out and frees them.
 * A producer this fast would outrun the writer and time the overflow
 * message instead, so the log is closed, which drains it, outside the
 * timing every 100000 lines.
 */
template <typename Put> void put_loop(benchmark::State &state, Put put)
{
	const int batch = 100000;
	log_set_echo(0);
	log_open("", INT32_MAX);
	int i = 0;
	for (auto _ : state) {
		put(i);
		if (++i % batch == 0) {
			state.PauseTiming();
			log_close();
			log_open("", INT32_MAX);
			state.ResumeTiming();
		}
	}
	log_close();
	log_set_echo(1);
	state.SetItemsProcessed(state.iterations());
}

void BM_log_put(benchmark::State &state)
{
	put_loop(state, [](int i) {
		log_put(LOG_INFO, "%s: SCTE-104 VANC found at line %d, size %d bytes", "main_loop", i, 31);
	});
}
BENCHMARK(BM_log_put);

void BM_log_put_at(benchmark::State &state)
{
	put_loop(state, [](int i) { log_put_at(5, "capture", 88, "run", "frame %d ready", i); });
}
BENCHMARK(BM_log_put_at);

/*
 * The writer is held up echoing its first line into a full pipe that
 * stands in for stderr, while the queue fills; the timed part is from
 * emptying the pipe until log_close returns with every line taken out.
 */
void BM_drain_full_queue(benchmark::State &state)
{
	const int lines = static_cast<int>(state.range(0));
	for (auto _ : state) {
		int p[2];
		if (pipe(p) != 0) {
			state.SkipWithError("pipe failed");
			break;
		}
		fcntl(p[1], F_SETFL, O_NONBLOCK);
		char junk[4096] = {};
		while (write(p[1], junk, sizeof(junk)) > 0) {
		}
		while (write(p[1], junk, 1) > 0) {
		}
		fcntl(p[1], F_SETFL, 0);
		fflush(stderr);
		int saved = dup(2);
		dup2(p[1], 2);

		log_set_echo(1);
		log_open("", INT32_MAX);
		log_put(LOG_INFO, "stall");
		usleep(20000);
		log_set_echo(0);
		/* One line fewer than the limit: never an overflow message into the full pipe. */
		for (int i = 1; i < lines; i++)
			log_put(LOG_INFO, "%s: line %d", "bench", i);

		auto start = std::chrono::steady_clock::now();
		char buf[1 << 17];
		while (read(p[0], buf, sizeof(buf)) == static_cast<ssize_t>(sizeof(buf))) {
		}
		log_close();
		auto end = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());

		dup2(saved, 2);
		close(saved);
		close(p[0]);
		close(p[1]);
	}
	state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_drain_full_queue)
	->Arg(1000)
	->Arg(16000)
	->Arg(LOG_QUEUE_LIMIT)
	->UseManualTime()
	->Unit(benchmark::kMillisecond);

} // namespace
