/*
 * What the real service costs while nothing happens: the tarnwick binary
 * runs on the simulated card with a scenario that delivers no frame, and
 * over IDLE_SECONDS the CPU time and the context switches (voluntary and
 * not) of all its threads are summed from /proc.  The threads' own figures
 * go to stderr, so that the owner of any wake-ups shows.
 */
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#ifndef TARNWICK_BIN
#error "TARNWICK_BIN names the service's executable"
#endif

namespace {

constexpr int idle_seconds = 20;

struct task_figures {
	std::string name;
	double cpu_ns = 0; /* schedstat: time on a CPU */
	long ticks = 0;    /* utime + stime */
	long switches = 0; /* voluntary + nonvoluntary */
};

std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::map<int, task_figures> sample(pid_t pid)
{
	std::map<int, task_figures> out;
	std::string base = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(base.c_str());
	if (!d)
		return out;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string t = base + "/" + e->d_name;
		task_figures f;
		f.name = slurp(t + "/comm");
		if (!f.name.empty() && f.name.back() == '\n')
			f.name.pop_back();
		std::istringstream(slurp(t + "/schedstat")) >> f.cpu_ns;
		std::string stat = slurp(t + "/stat");
		size_t close_paren = stat.rfind(')');
		if (close_paren != std::string::npos) {
			std::istringstream fields(stat.substr(close_paren + 2));
			std::string skip;
			/* Fields 3..13, then utime (14) and stime (15). */
			for (int i = 3; i <= 13; i++)
				fields >> skip;
			long ut = 0, st = 0;
			fields >> ut >> st;
			f.ticks = ut + st;
		}
		std::istringstream status(slurp(t + "/status"));
		for (std::string line; std::getline(status, line);) {
			long v = 0;
			if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &v) == 1 ||
			    sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &v) == 1)
				f.switches += v;
		}
		out[atoi(e->d_name)] = f;
	}
	closedir(d);
	return out;
}

void BM_idle_service(benchmark::State &state)
{
	char tmpl[] = "/tmp/tw-idlebench-XXXXXX";
	if (!mkdtemp(tmpl)) {
		state.SkipWithError("mkdtemp failed");
		return;
	}
	const std::string dir = tmpl;
	const std::string scenario = dir + "/idle.json";
	const std::string log = dir + "/idle.log";
	std::ofstream(scenario) << R"({"devices": [{"timeline": [{"pause_ms": 3600000}]}]})";

	for (auto _ : state) {
		pid_t pid = fork();
		if (pid == 0) {
			setenv("DECKLINK_SIM_SCENARIO", scenario.c_str(), 1);
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			std::string opt = "--log-file-name=" + log;
			execl(TARNWICK_BIN, TARNWICK_BIN, "--device=1", "--mode=1", opt.c_str(),
				static_cast<char *>(nullptr));
			_exit(127);
		}
		/* Until the streams run. */
		for (int i = 0; i < 100 && slurp(log).find("StartStreams(") == std::string::npos; i++)
			usleep(50000);
		sleep(1);
		auto before = sample(pid);
		sleep(idle_seconds);
		auto after = sample(pid);
		kill(pid, SIGINT);
		int status = 0;
		waitpid(pid, &status, 0);

		double cpu_ns = 0;
		long ticks = 0, switches = 0;
		for (const auto &[tid, a] : after) {
			auto b = before.find(tid);
			task_figures zero;
			const task_figures &bf = b == before.end() ? zero : b->second;
			double c = a.cpu_ns - bf.cpu_ns;
			long s = a.switches - bf.switches;
			cpu_ns += c;
			ticks += a.ticks - bf.ticks;
			switches += s;
			fprintf(stderr, "idle: thread %d %-16s %8.3f ms CPU, %6.1f wake-ups/s\n", tid,
				a.name.c_str(), c / 1e6, static_cast<double>(s) / idle_seconds);
		}
		state.counters["cpu_pct"] = cpu_ns / 1e9 / idle_seconds * 100.0;
		state.counters["cpu_pct_ticks"] =
			static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
			idle_seconds * 100.0;
		state.counters["wakeups_per_s"] = static_cast<double>(switches) / idle_seconds;
		state.SetIterationTime(idle_seconds);
	}
	unlink(scenario.c_str());
	unlink(log.c_str());
	rmdir(dir.c_str());
}
BENCHMARK(BM_idle_service)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
