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

/* A figure against a floor: met when value / base >= target (a base of 1 compares the value itself). */
void row_at_least(const char *what, double value, const char *unit, const char *against, double base,
		  double target)
{
	double ratio = base > 0 ? value / base : 0;
	printf("%-34s %12.3f %-6s %-30s %12.3f %8.3fx  target >= %.2fx  %s\n", what, value, unit, against,
	       base, ratio, target, ratio >= target ? "met" : "NOT MET");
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
	/* The events file: each figure with the file off beside it, or its target. */
	const figure *cue_off = rep.find("BM_cue_frame/0/iterations:20000/manual_time");
	const figure *cue_on = rep.find("BM_cue_frame/1/iterations:20000/manual_time");
	if (cue_off && cue_on) {
		printf("%-34s %12.3f %-6s %-30s %12.3f %8.3fx\n", "frame path, events file on", cue_on->real_ns, "ns",
		       "events file off (ns)", cue_off->real_ns, cue_on->real_ns / cue_off->real_ns);
		const double allocs = cue_on->counters.at("allocs_per_frame");
		printf("%-34s %12.3f %-6s %-30s %12.3f %9s  target == 0      %s\n", "allocations per cue frame", allocs,
		       "/frame", "events file off (/frame)", cue_off->counters.at("allocs_per_frame"), "",
		       allocs == 0 ? "met" : "NOT MET");
	}
	if (const figure *f = rep.find("BM_saturated/iterations:7"))
		row_at_least("saturated throughput, events on", f->counters.at("on_frames_per_s"), "fr/s",
			     "events file off (frames/s)", f->counters.at("off_frames_per_s"), 0.9);
	const figure *lat_off = rep.find("BM_cue_latency_2160p60/0/iterations:400");
	const figure *lat_on = rep.find("BM_cue_latency_2160p60/1/iterations:400");
	if (lat_off && lat_on) {
		printf("%-34s %12.3f %-6s %-30s %12.3f\n", "cue latency p99 2160p60, events on", lat_on->counters.at("p99_us"),
		       "us", "events file off (us)", lat_off->counters.at("p99_us"));
		row("cue latency p99 2160p60, events on", lat_on->counters.at("p99_us"), "us", "target (us)", 300, 1);
	}
	if (const figure *f = rep.find("BM_events_writer/0/iterations:5/manual_time")) {
		row_at_least("events writer, cue events", f->counters.at("events_per_s"), "ev/s", "target (events/s)",
			     200000, 1);
		printf("%-34s %12.3f %-6s %-30s\n", "  writes for a batch of 8000", f->counters.at("writes"), "",
		       "1 MiB of lines a write");
	}
	if (const figure *f = rep.find("BM_events_writer/1/iterations:5/manual_time")) {
		row_at_least("events writer, capture events", f->counters.at("events_per_s"), "ev/s",
			     "target (events/s)", 200000, 1);
		printf("%-34s %12.3f %-6s %-30s\n", "  writes for a batch of 8000", f->counters.at("writes"), "",
		       "1 MiB of lines a write");
	}
	if (const figure *f = rep.find("BM_idle_service/iterations:1/manual_time")) {
		row("idle CPU", f->counters.at("cpu_pct"), "%core", "target (% of a core)", 0.3, 1);
		printf("%-34s %12.3f %-6s\n", "idle CPU from utime+stime", f->counters.at("cpu_pct_ticks"),
		       "%core");
		row("idle wake-ups", f->counters.at("wakeups_per_s"), "/s", "target (per second)", 10, 1);
	}
	pair("frame path with a cue, metrics on", "BM_frame_path_metrics/1/iterations:32000",
	     "BM_frame_path_metrics/0/iterations:32000", "metrics off (ns)", 1, "ns", 1.05);
	pair("frame path with a cue, counting only", "BM_frame_path_metrics/2/iterations:32000",
	     "BM_frame_path_metrics/0/iterations:32000", "metrics off (ns)", 1, "ns", 1.05);
	if (const figure *f = rep.find("BM_frame_path_metrics_interleaved/iterations:16"))
		row("frame path with a cue, interleaved", f->counters.at("on_ns"), "ns",
		    "counting off, server on (ns)", f->counters.at("off_ns"), 1.05);
	if (const figure *f = rep.find("BM_scrape_text"))
		printf("%-34s %12.3f %-6s\n", "scrape: collect and format", f->real_ns / 1e3, "us");
	if (const figure *f = rep.find("BM_scrape_http/iterations:500"))
		printf("%-34s %12.3f %-6s\n", "scrape: GET /metrics (loopback)", f->real_ns / 1e3, "us");
	const char *const timed_pairs[][3] = {
		{"BM_cue_frame_times/0/iterations:4000", "BM_cue_frame_times/1/iterations:4000",
		 "cue frame, capture thread"},
		{"BM_writer_times/0/iterations:5/manual_time", "BM_writer_times/1/iterations:5/manual_time",
		 "cue record, events writer"},
	};
	for (const auto &p : timed_pairs) {
		const figure *off = rep.find(p[0]), *on = rep.find(p[1]);
		if (off && on)
			printf("%-34s %12.3f %-6s %-30s %12.3f %8.3fx\n", (std::string(p[2]) + ", timecode").c_str(),
			       on->real_ns, "ns", "without timecode (ns)", off->real_ns, on->real_ns / off->real_ns);
	}
	if (const figure *f = rep.find("BM_frame_times_read/1"))
		printf("%-34s %12.3f %-6s\n", "reading a frame's times", f->real_ns, "ns");
	if (const figure *f = rep.find("BM_scte35_per_message"))
		printf("%-34s %12.3f %-6s\n", "SCTE-35 sections per message", f->real_ns, "ns");
	return 0;
}
