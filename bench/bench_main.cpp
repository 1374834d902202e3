/*
 * Runs every benchmark, then prints the figures that matter side by side:
 * each with its yardstick from the same run (or its target) and the ratio.
 * With --benchmark_repetitions the medians are used.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct figure {
	double real_ns = 0; /* per iteration */
	std::map<std::string, double> counters;
};

class collecting_reporter : public benchmark::ConsoleReporter {
public:
	std::map<std::string, figure> figures;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &r : runs) {
			if (r.error_occurred)
				continue;
			bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
			if (r.run_type == Run::RT_Aggregate && !median)
				continue;
			figure f;
			f.real_ns = r.GetAdjustedRealTime() *
				    benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
				    benchmark::GetTimeUnitMultiplier(r.time_unit);
			for (const auto &[k, c] : r.counters)
				f.counters[k] = c.value;
			std::string name = r.run_name.str();
			/* A median replaces the single runs it sums up. */
			if (median || !figures.count(name) || !have_median[name])
				figures[name] = f;
			have_median[name] = have_median[name] || median;
		}
	}

	const figure *find(const std::string &name) const
	{
		auto it = figures.find(name);
		return it == figures.end() ? nullptr : &it->second;
	}

private:
	std::map<std::string, bool> have_median;
};

void row(const char *what, double value, const char *unit, const char *against, double base,
	 double target)
{
	double ratio = base > 0 ? value / base : 0;
	printf("%-34s %12.3f %-6s %-30s %12.3f %8.3fx  target <= %.2fx  %s\n", what, value, unit,
	       against, base, ratio, target, ratio <= target ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	collecting_reporter rep;
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();

	printf("\n%-34s %12s %-6s %-30s %12s %9s\n", "figure", "value", "unit", "beside", "value",
	       "ratio");
	/* scale divides, as for milliseconds; Google Benchmark gives threads' calls as one stream. */
	auto pair = [&](const char *what, const char *a, const char *b, const char *against,
			    double scale, const char *unit, double target) {
		const figure *fa = rep.find(a), *fb = rep.find(b);
		if (fa && fb)
			row(what, fa->real_ns / scale, unit, against, fb->real_ns / scale, target);
	};
	pair("log_put, 1 thread", "BM_log_put/real_time/threads:1",
	     "BM_spdlog_async/real_time/threads:1", "spdlog async, 1 thread (ns)", 1, "ns", 0.5);
	/* Per call per thread: wall time over the calls of one thread. */
	pair("log_put, 4 threads, per thread", "BM_log_put/real_time/threads:4",
	     "BM_spdlog_async/real_time/threads:4", "spdlog async, 4 threads (ns)", 0.25, "ns", 0.8);
	pair("100k lines queued and written", "BM_log_100k_lines/iterations:5/manual_time",
	     "BM_per_line_loop_100k/iterations:5/manual_time", "per-line stat+open+write+close (ms)",
	     1e6, "ms", 0.25);
	if (const figure *f = rep.find("BM_frame_path/iterations:32000"))
		printf("%-34s %12.3f %-6s\n", "frame path", f->real_ns, "ns");
	if (const figure *f = rep.find("BM_cue_latency/iterations:2000")) {
		printf("%-34s %12.3f %-6s\n", "cue latency p50", f->counters.at("p50_us"), "us");
		row("cue latency p99", f->counters.at("p99_us"), "us", "target (us)", 500, 1);
	}
	if (const figure *f = rep.find("BM_idle_service/iterations:1/manual_time")) {
		row("idle CPU", f->counters.at("cpu_pct"), "%core", "target (% of a core)", 0.3, 1);
		printf("%-34s %12.3f %-6s\n", "idle CPU from utime+stime", f->counters.at("cpu_pct_ticks"),
		       "%core");
		row("idle wake-ups", f->counters.at("wakeups_per_s"), "/s", "target (per second)", 10, 1);
	}
	const figure *untimed = rep.find("BM_frame_events/0/iterations:4000");
	const figure *timed = rep.find("BM_frame_events/1/iterations:4000");
	if (untimed && timed) {
		printf("%-34s %12.3f %-6s\n", "events frame path, no timecode", untimed->real_ns, "ns");
		printf("%-34s %12.3f %-6s %-30s %12.3f %8.3fx\n", "events frame path, timecode", timed->real_ns,
		       "ns", "no timecode (ns)", untimed->real_ns, timed->real_ns / untimed->real_ns);
	}
	if (const figure *f = rep.find("BM_frame_times_read/1"))
		printf("%-34s %12.3f %-6s\n", "reading a frame's times", f->real_ns, "ns");
	if (const figure *f = rep.find("BM_scte35_per_message"))
		printf("%-34s %12.3f %-6s\n", "SCTE-35 sections per message", f->real_ns, "ns");
	return 0;
}
