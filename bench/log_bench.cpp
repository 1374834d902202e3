/*
 * The log facility's costs, each beside a yardstick measured in the same run:
 * - a message call at 1 and 4 threads, beside spdlog's async logger logging
 *   the same message to a file in the same directory;
 * - queuing 100k lines and having them in the file, beside a loop that
 *   writes the same lines with stat+open+write+close each.
 * The producers are held every few thousand lines (outside the timing)
 * until the writer has caught up, so that neither logger is timed on its
 * overflow path or on waiting for a full queue.
 */
#include "log/log.h"

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *bench_dir()
{
	static std::string dir = [] {
		char tmpl[] = "/tmp/tw-logbench-XXXXXX";
		const char *d = mkdtemp(tmpl);
		return std::string(d ? d : "/tmp");
	}();
	return dir.c_str();
}

std::string bench_path(const char *name)
{
	return std::string(bench_dir()) + "/" + name;
}

off_t file_size(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

/* The same message for both loggers; fixed-width, so every line has one length. */
#define MSG_FMT "%s: SCTE-104 VANC found at line %d, size %d bytes"
#define MSG_FMT_SPD "{}: SCTE-104 VANC found at line {}, size {} bytes"
constexpr int chunk = 8192;

/* "P [YYYY-mm-dd HH:MM:SS.mmm] " + message + newline */
size_t typed_line_len()
{
	char msg[256];
	int n = snprintf(msg, sizeof msg, MSG_FMT, "main_loop", 13, 31);
	return 28 + static_cast<size_t>(n) + 1;
}

std::atomic<long> tw_lines_put{0};
std::string tw_file;

void tw_wait_written(long lines)
{
	const off_t want = static_cast<off_t>(lines) * static_cast<off_t>(typed_line_len());
	while (file_size(tw_file) < want)
		usleep(100);
}

void BM_log_put(benchmark::State &state)
{
	if (state.thread_index() == 0) {
		tw_file = bench_path("put.log");
		unlink(tw_file.c_str());
		tw_lines_put = 0;
		log_set_echo(0);
		log_open(tw_file.c_str(), INT32_MAX);
	}
	int i = 0;
	for (auto _ : state) {
		log_put(LOG_INFO, MSG_FMT, "main_loop", 13, 31);
		if (++i == chunk) {
			state.PauseTiming();
			tw_wait_written(tw_lines_put += i);
			i = 0;
			state.ResumeTiming();
		}
	}
	tw_lines_put += i;
	if (state.thread_index() == 0) {
		log_close();
		unlink(tw_file.c_str());
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_put)->Threads(1)->Threads(4)->UseRealTime();

std::shared_ptr<spdlog::logger> spd_logger;

void BM_spdlog_async(benchmark::State &state)
{
	if (state.thread_index() == 0) {
		std::string path = bench_path("spdlog.log");
		unlink(path.c_str());
		/* Room for every producer's chunk: a full queue would time its blocking. */
		spdlog::init_thread_pool(8 * chunk, 1);
		auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
		spd_logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
			spdlog::async_overflow_policy::block);
		spd_logger->set_pattern("  [%Y-%m-%d %H:%M:%S.%e] %v");
	}
	int i = 0;
	for (auto _ : state) {
		spd_logger->info(MSG_FMT_SPD, "main_loop", 13, 31);
		if (++i == chunk) {
			state.PauseTiming();
			while (spdlog::thread_pool()->queue_size() > 0)
				usleep(100);
			i = 0;
			state.ResumeTiming();
		}
	}
	if (state.thread_index() == 0) {
		while (spdlog::thread_pool()->queue_size() > 0)
			usleep(100);
		spd_logger.reset();
		spdlog::shutdown();
		unlink(bench_path("spdlog.log").c_str());
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_spdlog_async)->Threads(1)->Threads(4)->UseRealTime();

constexpr int lines_100k = 100000;

/* From the first message call until log_close has every line in the file. */
void BM_log_100k_lines(benchmark::State &state)
{
	std::string path = bench_path("100k.log");
	log_set_echo(0);
	for (auto _ : state) {
		unlink(path.c_str());
		log_open(path.c_str(), INT32_MAX);
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < lines_100k; i++)
			log_put(LOG_INFO, MSG_FMT, "main_loop", 13, 31);
		log_close();
		auto end = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());
		if (file_size(path) != static_cast<off_t>(lines_100k * typed_line_len()))
			state.SkipWithError("lines missing from the file");
	}
	unlink(path.c_str());
	state.SetItemsProcessed(state.iterations() * lines_100k);
}
BENCHMARK(BM_log_100k_lines)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

/* The yardstick: every line on its own, as a writer that opens per line does at best. */
void BM_per_line_loop_100k(benchmark::State &state)
{
	std::string path = bench_path("loop.log");
	char line[256];
	int n = snprintf(line, sizeof line, "  [2025-11-03 14:07:09.004] " MSG_FMT "\n", "main_loop",
		13, 31);
	for (auto _ : state) {
		unlink(path.c_str());
		auto start = std::chrono::steady_clock::now();
		for (int i = 0; i < lines_100k; i++) {
			struct stat st;
			benchmark::DoNotOptimize(stat(path.c_str(), &st));
			int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
			if (fd < 0)
				break;
			benchmark::DoNotOptimize(write(fd, line, static_cast<size_t>(n)));
			close(fd);
		}
		auto end = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(end - start).count());
	}
	unlink(path.c_str());
	state.SetItemsProcessed(state.iterations() * lines_100k);
}
BENCHMARK(BM_per_line_loop_100k)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_log_put_at(benchmark::State &state)
{
	log_set_echo(0);
	log_open("", INT32_MAX);
	int i = 0;
	for (auto _ : state) {
		log_put_at(5, "capture", 88, "run", "frame %d ready", i);
		if (++i % chunk == 0) {
			/* No file: closing drains the queue. */
			state.PauseTiming();
			log_close();
			log_open("", INT32_MAX);
			state.ResumeTiming();
		}
	}
	log_close();
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_put_at);

} // namespace
