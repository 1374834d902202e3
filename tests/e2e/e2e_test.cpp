/*
 * End-to-end tests: the real tarnwick binary on the simulated card.
 *
 * Every run gets a fresh directory as its working directory, a scenario
 * (whose timeline ends by raising a stop signal, so no test waits on a
 * clock) and a ledger file.  A run is judged by its exit status, its
 * stderr, its log file and the simulator's ledger.
 *
 * Log lines are compared without their timestamps: "P [date time.mmm] text"
 * becomes "P text".  Lines of the SDK's callback thread
 * (VideoInputFrameArrived, VideoInputFormatChanged) interleave freely with
 * those of the main thread, so the expected files are compared as two
 * sequences: the callback thread's lines and all the others, each exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <cctype>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/schema_check.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

#ifndef TARNWICK_BIN
#error "TARNWICK_BIN names the executable under test"
#endif

static const std::string E2E_DIR = std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e";
static const char DEFAULT_LOG[] = "Tarnwick.bmd.git.h.log";

/* A run that does not end is a failure, not a hang of the suite. */
static const int HANG_GUARD_SECONDS = 90;

static void write_file(const fs::path &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary);
	out << text;
}

static std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

/* "P [YYYY-MM-DD HH:MM:SS.mmm] text" -> "P text"; anything else is marked. */
static std::string strip_stamp(const std::string &line)
{
	static const std::string shape = "P [0000-00-00 00:00:00.000] ";
	bool stamped = line.size() >= shape.size();
	for (size_t i = 1; stamped && i < shape.size(); i++)
		stamped = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
					  : line[i] == shape[i];
	if (!stamped)
		return "<unstamped> " + line;
	return line.substr(0, 2) + line.substr(shape.size());
}

static std::vector<std::string> strip_all(const std::vector<std::string> &lines)
{
	std::vector<std::string> out;
	for (const auto &l : lines)
		out.push_back(strip_stamp(l));
	return out;
}

static bool from_callback_thread(const std::string &stripped)
{
	return stripped.compare(2, 23, "VideoInputFrameArrived:") == 0 ||
	       stripped.compare(2, 24, "VideoInputFormatChanged:") == 0;
}

static std::vector<std::string> only(const std::vector<std::string> &lines, bool callback)
{
	std::vector<std::string> out;
	for (const auto &l : lines)
		if (from_callback_thread(l) == callback)
			out.push_back(l);
	return out;
}

static std::string joined(const std::vector<std::string> &lines)
{
	std::string s;
	for (const auto &l : lines)
		s += l + "\n";
	return s;
}

struct run_result {
	int status = -1; /* exit status; 128 + n when killed by signal n */
	std::string err; /* everything written to stderr */
	std::vector<std::string> log; /* log file lines, stamps stripped */
};

class E2E : public ::testing::Test {
protected:
	fs::path dir;
	rlim_t file_size_limit = RLIM_INFINITY; /* RLIMIT_FSIZE of the runs, as LimitFSIZE= sets it */

	void SetUp() override
	{
		std::string tmpl = (fs::temp_directory_path() / "tarnwick-e2e-XXXXXX").string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
		dir = tmpl;
	}

	void TearDown() override
	{
		std::error_code ec;
		if (!HasFailure())
			fs::remove_all(dir, ec);
		else
			std::fprintf(stderr, "kept the run directory %s\n", dir.c_str());
	}

	/* Copies a scenario from tests/e2e/scenarios into the run directory, filling ${KEY}s. */
	fs::path scenario(const std::string &name, const std::map<std::string, std::string> &vars = {})
	{
		std::string text = support_read_file(E2E_DIR + "/scenarios/" + name);
		EXPECT_FALSE(text.empty()) << "no scenario " << name;
		for (const auto &[key, value] : vars) {
			std::string mark = "${" + key + "}";
			for (size_t at; (at = text.find(mark)) != std::string::npos;)
				text.replace(at, mark.size(), value);
		}
		fs::path path = dir / name;
		write_file(path, text);
		return path;
	}

	fs::path ledger_path() const { return dir / "ledger.txt"; }
	fs::path log_path() const { return dir / DEFAULT_LOG; }

	/* Starts the binary in the run directory, its stderr into err_name there; returns its pid. */
	pid_t start(const std::vector<std::string> &args, const fs::path &scenario_file,
		    const std::string &err_name = "stderr.txt")
	{
		std::vector<std::string> env_store;
		for (char **e = environ; *e != nullptr; e++) {
			if (std::strncmp(*e, "DECKLINK_SIM_", 13) != 0 &&
			    std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0)
				env_store.emplace_back(*e);
		}
		if (!scenario_file.empty())
			env_store.push_back("DECKLINK_SIM_SCENARIO=" + scenario_file.string());
		/* No LD_LIBRARY_PATH: the binary must find the simulator by its own build path. */
		env_store.push_back("DECKLINK_SIM_LEDGER=" + ledger_path().string());

		std::vector<std::string> argv_store{TARNWICK_BIN};
		argv_store.insert(argv_store.end(), args.begin(), args.end());
		std::vector<char *> argv, envp;
		for (auto &a : argv_store)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		for (auto &e : env_store)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		std::string err_path = (dir / err_name).string();
		std::string dir_s = dir.string();
		const struct rlimit fsize = {file_size_limit, file_size_limit};

		pid_t pid = fork();
		if (pid == 0) {
			if (file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &fsize) != 0)
				_exit(125);
			int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int null = open("/dev/null", O_RDWR);
			if (err < 0 || null < 0 || chdir(dir_s.c_str()) != 0)
				_exit(126);
			dup2(null, STDIN_FILENO);
			dup2(null, STDOUT_FILENO);
			dup2(err, STDERR_FILENO);
			execve(argv[0], argv.data(), envp.data());
			_exit(127);
		}
		EXPECT_GT(pid, 0) << strerror(errno);
		return pid;
	}

	/* Waits for pid to end; kills it (and fails) should it outlive the hang guard. */
	static int wait_for(pid_t pid)
	{
		int ws = 0;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_GUARD_SECONDS);
		for (;;) {
			pid_t r = waitpid(pid, &ws, WNOHANG);
			if (r == pid)
				break;
			if (r < 0) {
				ADD_FAILURE() << "waitpid: " << strerror(errno);
				return -1;
			}
			if (std::chrono::steady_clock::now() > deadline) {
				kill(pid, SIGKILL);
				waitpid(pid, &ws, 0);
				ADD_FAILURE() << "the run did not end; killed";
				return -1;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		if (WIFEXITED(ws))
			return WEXITSTATUS(ws);
		return 128 + WTERMSIG(ws);
	}

	run_result collect(int status, const fs::path &log_file)
	{
		run_result r;
		r.status = status;
		r.err = support_read_file(dir / "stderr.txt");
		r.log = strip_all(split_lines(support_read_file(log_file)));
		return r;
	}

	run_result run(const std::vector<std::string> &args, const fs::path &scenario_file = {})
	{
		return collect(wait_for(start(args, scenario_file)), log_path());
	}

	/* The ledger the simulator wrote at exit: every object released exactly once. */
	void expect_ledger_balanced()
	{
		std::string ledger = support_read_file(ledger_path());
		EXPECT_EQ(ledger.substr(0, ledger.find('\n')), "ledger: balanced") << ledger;
	}

	/* The log against an expected file, thread by thread, and the echo on stderr. */
	void expect_log(const run_result &r, const std::string &expected_name)
	{
		auto want = split_lines(support_read_file(E2E_DIR + "/expected/" + expected_name));
		ASSERT_FALSE(want.empty()) << "no expected file " << expected_name;
		EXPECT_EQ(joined(only(r.log, false)), joined(only(want, false))) << expected_name;
		EXPECT_EQ(joined(only(r.log, true)), joined(only(want, true))) << expected_name;
	}
};

/* Lines of the log that stand between the first line equal to from and the end. */
static std::vector<std::string> tail_from(const std::vector<std::string> &log, const std::string &from)
{
	auto it = std::find(log.begin(), log.end(), from);
	return {it, log.end()};
}

/* ---- Command line errors and help: usage text, status 255, no log. ---- */

struct usage_case {
	const char *name;
	std::vector<std::string> args;
	const char *offending; /* null for a help request */
};

static void PrintTo(const usage_case &c, std::ostream *os) { *os << c.name; }

class Usage : public E2E, public ::testing::WithParamInterface<usage_case> {};

TEST_P(Usage, PrintsUsageAndExits255WithoutLog)
{
	const usage_case &c = GetParam();
	run_result r = run(c.args);

	std::string want = support_usage_text();
	if (c.offending != nullptr)
		want = std::string("ERROR: Incorrect argument! [") + c.offending + "]\n" + want;
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, want);
	/* Nothing opened, nothing rotated, the card never touched. */
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
		<< "only stderr.txt may exist";
}

/* A log file name one character too long for its field. */
static const std::string long_log_name_arg = "--log-file-name=" + std::string(4096, 'x');
static const std::string long_events_name_arg = "--events-file=" + std::string(4096, 'x');

INSTANTIATE_TEST_SUITE_P(
	CommandLine, Usage,
	::testing::Values(usage_case{"short_h", {"-h"}, nullptr},
			  usage_case{"help", {"--device=1", "--help", "--mode=1"}, nullptr},
			  usage_case{"help_prefix", {"--hel"}, nullptr},
			  usage_case{"unknown", {"--device=1", "--bogus"}, "--bogus"},
			  usage_case{"short_d", {"-d"}, "-d"},
			  usage_case{"value_to_flag", {"--demonize=1"}, "--demonize=1"},
			  usage_case{"missing_value", {"--mode"}, "--mode"},
			  usage_case{"log_name_too_long", {long_log_name_arg}, long_log_name_arg.c_str()},
			  usage_case{"events_name_too_long", {long_events_name_arg}, long_events_name_arg.c_str()},
			  usage_case{"events_file_is_the_log",
				     {"--device=1", "--log-file-name=x.log", "--events-file=./x.log"},
				     "--events-file=./x.log] names the same file as [--log-file-name=x.log"},
			  usage_case{"device_beyond_32_bits", {"--device=4294967297", "--mode=1"},
				     "--device=4294967297"},
			  usage_case{"bad_short_option_in_a_group", {"--device=1", "-xy"}, "-xy"}),
	[](const auto &tp) { return std::string(tp.param.name); });

/* ---- Runs judged against their whole expected log. ---- */

struct log_case {
	const char *name;
	const char *scenario;
	std::vector<std::string> args;
	const char *expected;
};

static void PrintTo(const log_case &c, std::ostream *os) { *os << c.name; }

class Run : public E2E, public ::testing::WithParamInterface<log_case> {};

TEST_P(Run, LogsExpectedLinesAndReleasesEverything)
{
	const log_case &c = GetParam();
	run_result r = run(c.args, scenario(c.scenario, {{"SIGNAL", "SIGINT"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	expect_log(r, c.expected);
	expect_ledger_balanced();
}

INSTANTIATE_TEST_SUITE_P(
	Capture, Run,
	::testing::Values(
		/* packets found, decoded and rejected, among frames without one */
		log_case{"splice_requests", "splices.json", {"--device=1", "--mode=1"}, "splices.log"},
		/* the listing stops at the chosen mode */
		log_case{"mode_3", "devices.json", {"--device=1", "--mode=3"}, "mode_3.log"},
		log_case{"device_0", "devices.json", {"--device=0", "--mode=1"}, "device_0.log"},
		log_case{"device_beyond_last", "devices.json", {"--device=3", "--mode=1"},
			 "device_3.log"},
		log_case{"mode_beyond_last", "devices.json", {"--device=2", "--mode=9"},
			 "mode_9.log"},
		log_case{"nameless_device", "nameless.json", {"--device=2", "--mode=1"},
			 "nameless.log"},
		/* missing interfaces and refused calls; without detection the mode change is never seen */
		log_case{"no_attributes", "interfaces.json", {"--device=1", "--mode=1"},
			 "no_attributes.log"},
		log_case{"get_flag_fails", "interfaces.json", {"--device=2", "--mode=1"},
			 "get_flag_fails.log"},
		log_case{"no_status", "interfaces.json", {"--device=3", "--mode=1"}, "no_status.log"},
		log_case{"no_input", "interfaces.json", {"--device=4", "--mode=1"}, "no_input.log"},
		log_case{"no_mode_iterator", "interfaces.json", {"--device=5", "--mode=1"},
			 "no_mode_iterator.log"},
		log_case{"audio_refused", "interfaces.json", {"--device=6", "--mode=1"},
			 "audio_refused.log"},
		log_case{"start_refused", "interfaces.json", {"--device=7", "--mode=1"},
			 "start_refused.log"},
		/* capture restarted in the mode the card reports */
		log_case{"mode_change", "mode_change.json", {"--device=1", "--mode=1"},
			 "mode_change.log"},
		log_case{"video_fails_after_restart", "video_fails_after_restart.json",
			 {"--device=1", "--mode=1"}, "video_fails_after_restart.log"},
		/* a stop already requested when the streams start: no pop at all */
		log_case{"stop_before_first_pop", "stop_at_start.json", {"--device=1", "--mode=1"},
			 "stop_at_start.log"},
		/* the stop comes while no frame arrives */
		log_case{"no_signal", "no_signal.json", {"--device=1", "--mode=1"}, "no_signal.log"}),
	[](const auto &tp) { return std::string(tp.param.name); });

/* The splice_event_id of every decoded cue, in the order logged. */
static std::vector<int> cue_ids(const std::vector<std::string> &lines)
{
	static const std::string key = "splice_event_id=";
	std::vector<int> ids;
	for (const auto &l : lines) {
		size_t at = l.find(key);
		if (at != std::string::npos)
			ids.push_back(std::atoi(l.c_str() + at + key.size()));
	}
	return ids;
}

/*
 * Five cues arrive back to back just before the card reports a new mode,
 * so they are still queued when the pump sees the mode: every one of them
 * is looked up and logged before capture restarts, then the five of the
 * new mode.  The capture lines keep their order around them.
 */
TEST_F(E2E, ModeChangeLogsEveryQueuedCue)
{
	run_result r = run({"--device=1", "--mode=1"}, scenario("mode_change_burst.json", {{"SIGNAL", "SIGINT"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	auto main = only(r.log, false);
	EXPECT_EQ(cue_ids(main), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << joined(r.log);

	auto restart = std::find(main.begin(), main.end(), "  main_loop: will restart capturing...");
	ASSERT_NE(restart, main.end());
	EXPECT_EQ(cue_ids({main.begin(), restart}), (std::vector<int>{1, 2, 3, 4, 5}));

	std::vector<std::string> control;
	for (const auto &l : main)
		if (l.find("vanc_data:") == std::string::npos && l.find("SCTE-104 VANC found") == std::string::npos &&
		    l.find("scte_104_parse") == std::string::npos)
			control.push_back(l);
	std::vector<std::string> want{
		"  main_loop: StartStreams(NTSC) OK",
		"  main_loop: new mode flag detected",
		"  main_loop: stopping streams...",
		"  main_loop: will restart capturing...",
		"  main_loop: EnableVideoInput()...",
		"  main_loop: EnableAudioInput()...",
		"  main_loop: StartStreams()...",
		"  main_loop: StartStreams(1080p25) OK",
		"  main_loop: stopping streams...",
		"  main_loop: exiting",
		"  Bye!",
	};
	EXPECT_EQ(joined(tail_from(control, want.front())), joined(want));
	EXPECT_EQ(joined(only(r.log, true)), "  VideoInputFormatChanged:\n"
					     "  VideoInputFormatChanged: DisplayModeChanged\n"
					     "  VideoInputFormatChanged: DisplayModeChanged flaged\n");
	expect_ledger_balanced();
}

/* ---- Stopping with frames queued. ---- */

using json = nlohmann::json;
static std::vector<json> read_events(const fs::path &path);

/* A timeline step of one frame carrying the accepted splice request with splice_event_id id. */
static std::string cue_step(int id, int repeat = 1)
{
	char event_id[16];
	std::snprintf(event_id, sizeof event_id, "%02X %02X %02X %02X", (id >> 24) & 0xFF, (id >> 16) & 0xFF,
		      (id >> 8) & 0xFF, id & 0xFF);
	return std::string("{\"frame\": {\"packets\": [{\"did\": \"0x41\", \"sdid\": \"0x07\", \"line\": 13, "
			   "\"bytes\": \"08 FF FF 00 1E 00 00 00 00 00 00 00 01 01 01 00 0E 01 ") +
	       event_id + " 00 07 01 F4 02 58 00 00 01\"}]}, \"repeat\": " + std::to_string(repeat) + "}";
}

/* cues 1..n, each in a frame of its own */
static std::string cue_steps(int n)
{
	std::string steps;
	for (int id = 1; id <= n; id++)
		steps += (id > 1 ? ", " : "") + cue_step(id);
	return steps;
}

/* One device that plays the steps as fast as the service takes them, then ends with end. */
static std::string fast_scenario(const std::string &steps, const std::string &end)
{
	return "{\"pace\": \"fast\", \"devices\": [{\"name\": \"DeckLink Duo (1)\", \"timeline\": [" + steps +
	       "], \"end\": " + end + "}]}";
}

static const char STOPPING[] = "  main_loop: stopping streams...";
static const char UNHANDLED[] = "! main_loop: frames not handled at stop: ";
static const int STOP_RUNS = 50;

class Stop : public E2E {
protected:
	fs::path scenario_text(const std::string &text)
	{
		fs::path path = dir / "stop.json";
		write_file(path, text);
		return path;
	}

	/* The main thread's lines up to "stopping streams..." and from there on. */
	static std::pair<std::vector<std::string>, std::vector<std::string>> around_stop(const run_result &r)
	{
		auto main = only(r.log, false);
		auto at = std::find(main.begin(), main.end(), STOPPING);
		return {{main.begin(), at}, {at, main.end()}};
	}
};

/*
 * Five cues reach the queue back to back, and the stop signal follows the
 * last one at once: however many the pump had taken when it saw the stop,
 * the rest are handled before the streams stop, in the log and in the
 * events file.  Fifty runs, not one cue lost.
 */
TEST_F(Stop, QueuedCuesAreHandledBeforeTheStreamsStop)
{
	fs::path file = scenario_text(fast_scenario(cue_steps(5), "{\"signal\": \"SIGINT\", \"delay_ms\": 0}"));
	for (int run_no = 0; run_no < STOP_RUNS && !HasFailure(); run_no++) {
		SCOPED_TRACE("run " + std::to_string(run_no));
		fs::remove(log_path());
		fs::remove(dir / "events.jsonl");
		run_result r = run({"--device=1", "--mode=1", "--events-file=events.jsonl"}, file);

		EXPECT_EQ(r.status, 0) << r.err;
		auto [before, after] = around_stop(r);
		EXPECT_EQ(cue_ids(before), (std::vector<int>{1, 2, 3, 4, 5})) << joined(r.log);
		EXPECT_EQ(joined(after), std::string(STOPPING) + "\n  main_loop: exiting\n  Bye!\n");
		std::vector<int> evented;
		for (const json &e : read_events(dir / "events.jsonl"))
			if (e["event"] == "scte104")
				evented.push_back(e["message"]["operations"][0]["splice_event_id"].get<int>());
		EXPECT_EQ(evented, (std::vector<int>{1, 2, 3, 4, 5}));
		expect_ledger_balanced();
	}
}

/*
 * The stop is raised after the five cues, and a new mode is announced
 * right after it: the queued cues are handled and capture is not started
 * again in the new mode.  Which of the two the pump sees first varies.
 */
TEST_F(Stop, StopWithAModePendingDoesNotRestart)
{
	fs::path file = scenario_text(fast_scenario(
		cue_steps(5) + ", {\"signal\": \"SIGINT\"}, {\"mode_change\": {\"mode\": \"Hp25\"}}", "\"stop\""));
	for (int run_no = 0; run_no < STOP_RUNS && !HasFailure(); run_no++) {
		SCOPED_TRACE("run " + std::to_string(run_no));
		fs::remove(log_path());
		run_result r = run({"--device=1", "--mode=1"}, file);

		EXPECT_EQ(r.status, 0) << r.err;
		auto [before, after] = around_stop(r);
		EXPECT_EQ(cue_ids(before), (std::vector<int>{1, 2, 3, 4, 5})) << joined(r.log);
		EXPECT_EQ(joined(after), std::string(STOPPING) + "\n  main_loop: exiting\n  Bye!\n");
		EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
					[](const std::string &l) { return l.find("StartStreams(") != std::string::npos &&
									  l.find(") OK") != std::string::npos; }),
			  1);
		expect_ledger_balanced();
	}
}

/*
 * The card goes on delivering after the stop: the pump handles at most a
 * queue's worth before the streams stop, and the frames that came in
 * meanwhile are counted in one line instead of vanishing.  When that line
 * shows depends on the two threads' pace, so the runs go on until it has.
 */
TEST_F(Stop, FramesLeftAtTheStopAreCounted)
{
	fs::path file = scenario_text(
		fast_scenario(cue_steps(5) + ", {\"signal\": \"SIGINT\"}, " + cue_step(6, 100000), "\"stop\""));
	bool counted = false;
	for (int run_no = 0; run_no < 20 && !counted && !HasFailure(); run_no++) {
		SCOPED_TRACE("run " + std::to_string(run_no));
		fs::remove(log_path());
		run_result r = run({"--device=1", "--mode=1"}, file);

		EXPECT_EQ(r.status, 0) << r.err;
		auto [before, after] = around_stop(r);
		std::vector<int> ids = cue_ids(before);
		ASSERT_GE(ids.size(), 5u) << joined(r.log);
		EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 5), (std::vector<int>{1, 2, 3, 4, 5}));
		/* Besides the one the pump may hold when it sees the stop, one queue's worth. */
		EXPECT_LE(ids.size(), 5u + 1 + 5) << joined(r.log);
		EXPECT_EQ(cue_ids(after), std::vector<int>{}) << "no frame is handled once the streams stop";
		ASSERT_GE(after.size(), 3u);
		if (after.size() == 4) {
			const std::string &line = after[1];
			ASSERT_EQ(line.substr(0, std::strlen(UNHANDLED)), UNHANDLED) << joined(after);
			int n = std::atoi(line.c_str() + std::strlen(UNHANDLED));
			EXPECT_TRUE(n >= 1 && n <= 5) << line;
			counted = true;
		}
		EXPECT_EQ(after.back(), "  Bye!");
		expect_ledger_balanced();
	}
	EXPECT_TRUE(counted) << "no run left a frame at its stop";
}

/*
 * Two new modes announced before the pump acts: capture restarts in the
 * last one, and the cue that follows is logged in it.
 */
TEST_F(E2E, ModeBurstRestartsInTheLastMode)
{
	std::string text = "{\"devices\": [{\"name\": \"DeckLink Duo (1)\", \"timeline\": [" + cue_step(1) +
			   ", {\"pause_ms\": 50}, {\"mode_change\": {\"mode\": \"Hp25\", \"hold\": false}}, "
			   "{\"mode_change\": {\"mode\": \"hp50\"}}, " +
			   cue_step(2) + ", {\"pause_ms\": 100}], \"end\": {\"signal\": \"SIGINT\", \"delay_ms\": 0}}]}";
	fs::path file = dir / "burst.json";
	write_file(file, text);
	run_result r = run({"--device=1", "--mode=1"}, file);

	EXPECT_EQ(r.status, 0) << r.err;
	auto main = only(r.log, false);
	std::vector<std::string> starts;
	for (const auto &l : main)
		if (l.rfind("  main_loop: StartStreams(", 0) == 0 && l.find(") OK") != std::string::npos)
			starts.push_back(l);
	ASSERT_FALSE(starts.empty());
	EXPECT_EQ(starts.front(), "  main_loop: StartStreams(NTSC) OK");
	EXPECT_EQ(starts.back(), "  main_loop: StartStreams(720p50) OK") << joined(r.log);
	auto last_start = std::find(main.rbegin(), main.rend(), starts.back()).base();
	EXPECT_EQ(cue_ids({last_start, main.end()}), std::vector<int>{2});
	EXPECT_EQ(joined(only(r.log, true)), "  VideoInputFormatChanged:\n"
					     "  VideoInputFormatChanged: DisplayModeChanged\n"
					     "  VideoInputFormatChanged: DisplayModeChanged flaged\n"
					     "  VideoInputFormatChanged:\n"
					     "  VideoInputFormatChanged: DisplayModeChanged\n"
					     "  VideoInputFormatChanged: DisplayModeChanged flaged\n");
	expect_ledger_balanced();
}

/* ---- Every failure point of the simulated card. ---- */

static const std::string CUE_BYTES = support_splice31_hex();
static const std::string CUE_DECODED_LINE =
	std::string("  main_loop: scte_104_parse: ") + support_splice31_fields;
static const char *const CUE_DECODED = CUE_DECODED_LINE.c_str();

struct fault_case {
	const char *name;
	const char *top_fail;    /* the scenario's own "fail" entry, or "" */
	const char *device_fail; /* the device's "fail" entry, a device key ("\"name\": null"), or "" */
	const char *frame_fault; /* a key set true in the cue's frame, or "" */
	const char *device;      /* --device; device 1 is a plain one, device 2 has the failure */
	const char *want;        /* the line the failure gives */
	const char *absent;      /* a line it must not give, or "" */
};

static void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class FaultSweep : public E2E, public ::testing::WithParamInterface<fault_case> {
protected:
	/*
	 * Two devices with format detection: a plain one, then one with the
	 * case's failure.  Each plays a cue, a change to 1080p25 and a cue
	 * again, then the stop signal.
	 */
	fs::path fault_scenario(const fault_case &c)
	{
		std::string cue = std::string("{\"frame\": {\"packets\": [{\"did\": \"0x41\", \"sdid\": \"0x07\", "
					      "\"line\": 13, \"bytes\": \"") + CUE_BYTES + "\"}]";
		std::string faulty_cue = cue;
		if (*c.frame_fault)
			faulty_cue += std::string(", \"") + c.frame_fault + "\": true";
		cue += "}}";
		faulty_cue += "}}";
		std::string timeline = "[" + faulty_cue + ", {\"pause_ms\": 50}, {\"mode_change\": {\"mode\": \"Hp25\"}}, " +
				       cue + ", {\"pause_ms\": 100}]";
		std::string end = "{\"signal\": \"SIGINT\", \"delay_ms\": 0}";
		bool key = c.device_fail[0] == '"';
		std::string fail = *c.device_fail && !key ? std::string("[\"") + c.device_fail + "\"]" : "[]";
		std::string keys = key ? std::string(", ") + c.device_fail : "";
		std::string top = *c.top_fail ? std::string("[\"") + c.top_fail + "\"]" : "[]";
		std::string text = "{\"fail\": " + top + ", \"devices\": [" +
				   "{\"name\": \"Plain\", \"timeline\": " + timeline + ", \"end\": " + end + "}, " +
				   "{\"name\": \"Faulty\"" + keys + ", \"fail\": " + fail + ", \"timeline\": " + timeline +
				   ", \"end\": " + end + "}]}";
		fs::path path = dir / "fault.json";
		write_file(path, text);
		return path;
	}
};

/* Whatever fails, the run ends with status 0, gives its line and releases everything. */
TEST_P(FaultSweep, EndsWithStatus0ItsLineAndABalancedLedger)
{
	const fault_case &c = GetParam();
	run_result r = run({std::string("--device=") + c.device, "--mode=1"}, fault_scenario(c));

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(std::find(r.log.begin(), r.log.end(), c.want), r.log.end()) << joined(r.log);
	if (*c.absent) {
		EXPECT_EQ(std::find(r.log.begin(), r.log.end(), c.absent), r.log.end()) << joined(r.log);
	}
	EXPECT_EQ(r.log.empty() ? "" : r.log.back(), "  Bye!");
	expect_ledger_balanced();
}

INSTANTIATE_TEST_SUITE_P(
	Card, FaultSweep,
	::testing::Values(
		fault_case{"create_iterator", "create_iterator", "", "", "1",
			   "! main_loop: CreateDeckLinkIteratorInstance failed", ""},
		fault_case{"next", "", "next", "", "2", "! main_loop: decklink device #2 failed",
			   "  main_loop: found [#2] [Faulty] <<<"},
		fault_case{"display_name", "", "\"name\": null", "", "2",
			   "  main_loop: found mode [#1] (720x486 at 30000/1001 interlaced=1) <<<",
			   "  main_loop: found [#2] [Faulty] <<<"},
		fault_case{"query_input", "", "\"interfaces\": [\"status\", \"attributes\"]", "", "2",
			   "! main_loop: QueryInterface(IID_IDeckLinkOutput) for 2 failed", ""},
		fault_case{"query_status", "", "\"interfaces\": [\"input\", \"attributes\"]", "", "2",
			   "! main_loop: failed to query IDeckLinkStatus", ""},
		fault_case{"query_attributes", "", "\"interfaces\": [\"input\", \"status\"]", "", "2",
			   "! main_loop: QueryInterface(IID_IDeckLinkAttributes) for 2 failed",
			   "  main_loop: new mode flag detected"},
		/* without the detection flag the input is enabled without detection: no mode change */
		fault_case{"get_flag", "", "\"format_detection\": \"fail\"", "", "2", CUE_DECODED, "  main_loop: new mode flag detected"},
		fault_case{"display_mode_iterator", "", "display_mode_iterator", "", "2",
			   "! main_loop: GetDisplayModeIterator for 2 failed", ""},
		fault_case{"enable_video", "", "enable_video", "", "2", "! main_loop: EnableVideoInput failed", ""},
		fault_case{"enable_video_restart", "", "enable_video_restart", "", "2",
			   "! main_loop: EnableVideoInput failed", "  main_loop: StartStreams(1080p25) OK"},
		fault_case{"enable_audio", "", "enable_audio", "", "2", "! main_loop: EnableAudioInput failed", ""},
		fault_case{"start_streams", "", "start_streams", "", "2", "! main_loop: StartStreams failed", ""},
		fault_case{"null_frame", "", "", "null", "2", "  VideoInputFrameArrived: signal lost", ""},
		fault_case{"no_audio", "", "", "no_audio", "2", CUE_DECODED, ""},
		fault_case{"no_ancillary", "", "", "no_ancillary", "2",
			   "! vanc_data: QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets) failed", ""},
		fault_case{"fail_packet_iterator", "", "", "fail_packet_iterator", "2",
			   "! vanc_data: GetPacketIterator) failed (vanc_iter=(nil), hr=80000008)", ""},
		fault_case{"fail_get_bytes", "", "", "fail_get_bytes", "2",
			   "  main_loop: SCTE-104 VANC found at line 13, size 0 bytes", ""}),
	[](const auto &tp) { return std::string(tp.param.name); });

/* ---- Stop signals and SIGPIPE. ---- */

class StopSignal : public E2E, public ::testing::WithParamInterface<const char *> {};

TEST_P(StopSignal, EndsWithClosingLinesByeAndStatus0)
{
	run_result r = run({"--device=1", "--mode=3"}, scenario("devices.json", {{"SIGNAL", GetParam()}}));

	EXPECT_EQ(r.status, 0) << r.err;
	expect_log(r, "mode_3.log");
	/* In the foreground every log line is echoed to stderr, and nothing else is written there. */
	EXPECT_EQ(joined(strip_all(split_lines(r.err))), joined(r.log));
	expect_ledger_balanced();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
			 ::testing::Values("SIGINT", "SIGTERM", "SIGHUP", "SIGALRM"),
			 [](const auto &tp) { return std::string(tp.param); });

/*
 * SIGPIPE changes nothing: sent once the first frame is logged, during a
 * pause of the timeline, it neither ends the run nor stops capture.
 */
TEST_F(E2E, SigpipeIsIgnored)
{
	pid_t pid = start({"--device=1", "--mode=1"}, scenario("sigpipe.json", {{"SIGNAL", "SIGTERM"}}));
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_GUARD_SECONDS);
	while (support_read_file(log_path()).find("scte_104_parse: splice") == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(kill(pid, SIGPIPE), 0);
	run_result r = collect(wait_for(pid), log_path());

	EXPECT_EQ(r.status, 0) << r.err;
	expect_log(r, "sigpipe.log");
	expect_ledger_balanced();
}

/* ---- Daemon mode. ---- */

/* Both flags, in either order: foreground, with the echo on. */
class NoDemonize : public E2E, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(NoDemonize, StaysInForegroundWithEcho)
{
	std::vector<std::string> args{"--device=1", "--mode=3"};
	args.insert(args.end(), GetParam().begin(), GetParam().end());
	run_result r = run(args, scenario("devices.json", {{"SIGNAL", "SIGTERM"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	expect_log(r, "mode_3.log");
	EXPECT_EQ(joined(strip_all(split_lines(r.err))), joined(r.log));
	expect_ledger_balanced();
}

INSTANTIATE_TEST_SUITE_P(Daemon, NoDemonize,
			 ::testing::Values(std::vector<std::string>{"--demonize", "--nodemonize"},
					   std::vector<std::string>{"--nodemonize", "--demonize"}),
			 [](const auto &tp) { return tp.param[0].substr(2) + "_first"; });

/*
 * --demonize: the command returns with status 0 while the daemon goes on
 * (its working directory is "/", so the log file is named absolutely; the
 * options file, named relatively, is read before detaching).  The
 * scenario's own SIGTERM ends the daemon; its log then ends with "Bye!".
 */
TEST_F(E2E, DemonizeReturnsAtOnceAndDaemonLogsToItsFile)
{
	fs::path log_file = dir / "daemon.log";
	write_file(dir / "daemon.opts",
		   "--device=1\n--mode=3\n--log-file-name=" + log_file.string() + "\n");
	pid_t pid = start({"--demonize", "daemon.opts"}, scenario("devices.json", {{"SIGNAL", "SIGTERM"}}));
	ASSERT_EQ(wait_for(pid), 0);

	/* Poll for the daemon's end: the ledger is written at its exit, after the log. */
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_GUARD_SECONDS);
	while (support_read_file(ledger_path()).find('\n') == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));

	run_result r = collect(0, log_file);
	EXPECT_EQ(r.err, "") << "the daemon writes nothing to the caller's stderr";
	expect_log(r, "mode_3.log");
	expect_ledger_balanced();
}

/* Waits for a daemon's end: the ledger is written at its exit, after the log. */
static void wait_for_ledger(const fs::path &ledger)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_GUARD_SECONDS);
	while (support_read_file(ledger).find('\n') == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

/*
 * The daemon keeps the umask it was started with: under 027 the
 * directories it makes get 0750, its log, lock and events files 0640.
 */
TEST_F(E2E, DaemonKeepsTheCallersUmask)
{
	fs::path log_file = dir / "logs/sub/daemon.log", events_file = dir / "ev/events.jsonl";
	mode_t callers = umask(027);
	pid_t pid = start({"--demonize", "--device=1", "--mode=3", "--log-file-name=" + log_file.string(),
			   "--events-file=" + events_file.string()},
			  scenario("devices.json", {{"SIGNAL", "SIGTERM"}}));
	umask(callers);
	ASSERT_EQ(wait_for(pid), 0);
	wait_for_ledger(ledger_path());

	auto mode_of = [](const fs::path &p) { return static_cast<unsigned>(fs::status(p).permissions()); };
	for (const fs::path &d : {dir / "logs", dir / "logs/sub", dir / "ev"})
		EXPECT_EQ(mode_of(d), 0750u) << d;
	for (const fs::path &f : {log_file, fs::path(log_file.string() + ".lock"), events_file})
		EXPECT_EQ(mode_of(f), 0640u) << f;
	EXPECT_EQ(collect(0, log_file).log.back(), "  Bye!");
	expect_ledger_balanced();
}

/* ---- One process per log and per events file. ---- */

struct lock_case {
	const char *name;
	std::vector<std::string> first, second; /* "@" stands for the run directory */
	const char *in_use;                     /* the path the refusal names */
};

static void PrintTo(const lock_case &c, std::ostream *os) { *os << c.name; }

class Lock : public E2E, public ::testing::WithParamInterface<lock_case> {
protected:
	std::vector<std::string> expand(std::vector<std::string> args) const
	{
		for (std::string &a : args)
			for (size_t at; (at = a.find('@')) != std::string::npos;)
				a.replace(at, 1, dir.string());
		args.insert(args.begin(), {"--device=1", "--mode=1"});
		return args;
	}

	/* The run directory's entries, lock files and the second's stderr aside. */
	std::string entries() const
	{
		std::vector<std::string> names;
		for (const auto &e : fs::recursive_directory_iterator(dir)) {
			std::string n = e.path().lexically_relative(dir).string();
			if (n.size() < 5 || n.compare(n.size() - 5, 5, ".lock") != 0)
				if (n != "stderr2.txt")
					names.push_back(n);
		}
		std::sort(names.begin(), names.end());
		return joined(names);
	}
};

/*
 * While one service runs, a second one on the same log (or events file)
 * exits with status 1 and one line on its stderr, before it opens,
 * rotates or creates anything: the first one's files stay as they are.
 * In daemon mode the refusal comes before the fork, to the caller.
 */
TEST_P(Lock, SecondProcessOnTheSamePathIsRefused)
{
	const lock_case &c = GetParam();
	fs::path file = dir / "running.json";
	write_file(file, "{\"devices\": [{\"name\": \"DeckLink Duo (1)\", \"timeline\": [{\"frame\": {}}], "
			 "\"end\": \"loop\"}]}");
	std::vector<std::string> first_args = expand(c.first);
	fs::path first_log = dir / first_args[2].substr(std::strlen("--log-file-name="));
	pid_t first = start(first_args, file);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_GUARD_SECONDS);
	while (support_read_file(first_log).find("StartStreams(NTSC) OK") == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	/* Its events file comes with its first event, capture_started, written with the first frame. */
	for (const std::string &a : first_args)
		if (a.rfind("--events-file=", 0) == 0)
			while (!fs::exists(dir / a.substr(std::strlen("--events-file="))) &&
			       std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
	std::string before = entries();
	auto inode = [](const fs::path &p) {
		struct stat st {};
		return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
	};
	ino_t log_inode = inode(first_log);

	int status = wait_for(start(expand(c.second), file, "stderr2.txt"));
	std::string in_use = expand({c.in_use}).back();
	EXPECT_EQ(status, 1);
	EXPECT_EQ(support_read_file(dir / "stderr2.txt"),
		  "tarnwick: " + in_use + " is in use by another process (lock file " + in_use +
			  ".lock); not started\n");
	EXPECT_EQ(entries(), before);
	EXPECT_EQ(inode(first_log), log_inode);

	kill(first, SIGTERM);
	run_result r = collect(wait_for(first), first_log);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "  Tarnwick.bmd.git.h-v1.0-1-g82b0004"), 1) << joined(r.log);
	EXPECT_EQ(r.log.back(), "  Bye!");
	expect_ledger_balanced();
}

INSTANTIATE_TEST_SUITE_P(
	OneProcess, Lock,
	::testing::Values(
		lock_case{"same_log", {"--log-file-name=t.log"}, {"--log-file-name=t.log"}, "t.log"},
		lock_case{"same_log_by_another_name", {"--log-file-name=t.log"}, {"--log-file-name=./t.log"},
			  "./t.log"},
		lock_case{"same_events_file", {"--log-file-name=a.log", "--events-file=ev.jsonl"},
			  {"--log-file-name=b.log", "--events-file=ev.jsonl"}, "ev.jsonl"},
		lock_case{"daemon_on_the_same_log", {"--log-file-name=@/t.log"},
			  {"--log-file-name=@/t.log", "--demonize"}, "@/t.log"}),
	[](const auto &tp) { return std::string(tp.param.name); });

/* ---- Options files. ---- */

/*
 * Files are read after the command line's options, so they override it;
 * a nested file is read after its parent's options; comments, blank lines
 * and blanks around an option are skipped; a file with arguments resets
 * the log file name to its default.
 */
TEST_F(E2E, OptionsFilesOverrideNestAndSkipComments)
{
	write_file(dir / "outer.opts", "# studio A\n"
				       "   --device=1\t \n"
				       "\n"
				       "  #--mode=5\n"
				       "--mode\n"
				       "2\n"
				       "inner.opts\n");
	write_file(dir / "inner.opts", "--mode=3\n");
	run_result r = run({"--device=2", "outer.opts", "--mode=1", "--log-file-name=cmdline.log"},
			   scenario("devices.json", {{"SIGNAL", "SIGINT"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
	expect_log(r, "mode_3.log");
	EXPECT_FALSE(fs::exists(dir / "cmdline.log"));
	expect_ledger_balanced();
}

/*
 * "--mode 2" on one line is one argument that matches no option: the file's
 * parse stops there with the message and the usage text, keeping what it
 * applied before, and the service runs on.
 */
TEST_F(E2E, OptionAndValueOnOneLineIsAnErrorButServiceRuns)
{
	write_file(dir / "bad.opts", "--device=1\n--mode 2\n--mode=1\n");
	run_result r = run({"--device=2", "--mode=3", "bad.opts"},
			   scenario("devices.json", {{"SIGNAL", "SIGINT"}}));

	EXPECT_EQ(r.status, 0);
	std::string want = "ERROR: Incorrect argument! [--mode 2]\n" + support_usage_text();
	EXPECT_EQ(r.err.substr(0, want.size()), want);
	expect_log(r, "mode_3.log");
	expect_ledger_balanced();
}

/* ---- The events file. ---- */

using json = nlohmann::json;

/*
 * The events of a run after its first line, "service_started", which every
 * run has: each line checked against the published schema, and carrying seq
 * (1, 2, ... without a gap), instance and host.
 */
static std::vector<json> read_events(const fs::path &path)
{
	EXPECT_EQ("", support_schema_faults(path.string(), "event"));
	std::vector<json> events;
	uint64_t seq = 0;
	for (const std::string &line : split_lines(support_read_file(path))) {
		json e = json::parse(line, nullptr, false);
		if (e.is_discarded() || !e.is_object()) {
			ADD_FAILURE() << "not a JSON object: " << line;
			continue;
		}
		EXPECT_EQ(e.value("seq", json()), ++seq) << line;
		EXPECT_TRUE(e.contains("instance") && e["instance"].is_string()) << line;
		EXPECT_TRUE(e.contains("host") && e["host"].is_string()) << line;
		if (seq == 1)
			EXPECT_EQ(e["event"], "service_started") << line;
		else
			events.push_back(e);
	}
	return events;
}

static std::vector<json> of_kind(const std::vector<json> &events, const std::string &kind)
{
	std::vector<json> out;
	for (const json &e : events)
		if (e["event"] == kind)
			out.push_back(e);
	return out;
}

static std::vector<std::string> kinds(const std::vector<json> &events, bool callback_thread)
{
	std::vector<std::string> out;
	for (const json &e : events) {
		std::string k = e["event"];
		if ((k == "signal_lost" || k == "signal_found") == callback_thread)
			out.push_back(k);
	}
	return out;
}

/* What the text log says of each packet it reports: "accepted" or the parser's reason. */
static std::vector<std::string> logged_verdicts(const std::vector<std::string> &log)
{
	std::vector<std::string> out;
	auto main = only(log, false);
	for (size_t i = 0; i + 1 < main.size(); i++) {
		if (main[i].find("main_loop: SCTE-104 VANC found") == std::string::npos)
			continue;
		const std::string &next = main[i + 1];
		const std::string reason = "! scte_104_parse: ";
		if (next.rfind("  main_loop: scte_104_parse: splice_insert_type=", 0) == 0)
			out.push_back("accepted");
		else if (next.rfind(reason, 0) == 0)
			out.push_back(next.substr(reason.size()));
		else
			out.push_back("? " + next);
	}
	return out;
}

/* The payloads (lower-case hex) of every SCTE-104 packet a scenario's frames carry, in order. */
static std::vector<std::string> scenario_payloads(const fs::path &scenario_file)
{
	std::vector<std::string> out;
	json s = json::parse(support_read_file(scenario_file));
	for (const json &step : s["devices"][0]["timeline"]) {
		if (!step.contains("frame"))
			continue;
		const json &f = step["frame"];
		for (int n = 0; n < step.value("repeat", 1); n++) {
			if (f.value("no_ancillary", false) || f.value("no_signal", false))
				continue;
			for (const json &p : f.value("packets", json::array())) {
				if (p["did"] != "0x41" || p["sdid"] != "0x07")
					continue;
				std::string hex;
				for (char c : p["bytes"].get<std::string>())
					if (c != ' ')
						hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
				out.push_back(f.value("fail_get_bytes", false) ? "" : hex);
			}
		}
	}
	return out;
}

static void expect_common_fields(const std::vector<json> &events)
{
	static const std::regex iso("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$");
	for (const json &e : events) {
		EXPECT_TRUE(e["time"].is_string() && std::regex_match(e["time"].get<std::string>(), iso))
			<< e.dump();
		EXPECT_EQ(e["device"], "DeckLink Duo (1)") << e.dump();
	}
}

/*
 * With --events-file the text log is the same as without, line for line;
 * the events file holds one scte104 event per packet the frames carried,
 * in order, each with the parser's verdict as the log gives it.
 */
TEST_F(E2E, EventsFileFollowsTheFramesAndLeavesTheLogAlone)
{
	fs::path scenario_file = scenario("splices.json", {{"SIGNAL", "SIGINT"}});
	run_result plain = run({"--device=1", "--mode=1"}, scenario_file);
	ASSERT_EQ(plain.status, 0) << plain.err;
	fs::remove(log_path());
	/* A prefix of the option's name, and the later of two occurrences, count. */
	run_result with = run({"--device=1", "--events-f=ignored.jsonl", "--mode=1", "--events=events.jsonl"},
			      scenario_file);

	EXPECT_EQ(with.status, 0) << with.err;
	EXPECT_EQ(joined(only(with.log, false)), joined(only(plain.log, false)));
	EXPECT_EQ(joined(only(with.log, true)), joined(only(plain.log, true)));
	expect_log(with, "splices.log");
	expect_ledger_balanced();
	EXPECT_FALSE(fs::exists(dir / "ignored.jsonl"));

	std::vector<json> events = read_events(dir / "events.jsonl");
	ASSERT_FALSE(events.empty());
	expect_common_fields(events);
	EXPECT_EQ(events.front()["event"], "capture_started");
	EXPECT_EQ(events.front()["mode"], "NTSC");
	EXPECT_EQ(events.back()["event"], "capture_stopped");
	EXPECT_EQ(events.size(), of_kind(events, "scte104").size() + 2);

	std::vector<json> cues = of_kind(events, "scte104");
	std::vector<std::string> payloads, logged, unlogged;
	for (const json &e : cues) {
		ASSERT_EQ(e["payloads"].size(), 1u) << e.dump();
		EXPECT_EQ(e["lines"], json::array({13})) << e.dump();
		EXPECT_TRUE(e["message"].is_object()) << e.dump();
		payloads.push_back(e["payloads"][0]);
		(e["logged"].get<bool>() ? logged : unlogged).push_back(e["check"]);
	}
	EXPECT_EQ(joined(payloads), joined(scenario_payloads(scenario_file)));
	EXPECT_EQ(joined(logged), joined(logged_verdicts(with.log)));
	/* The second packet of the two-packet frame, which the log does not report. */
	EXPECT_EQ(joined(unlogged), "accepted\n");

	/* The real six-operation message, every operation by name. */
	const json *six = nullptr;
	for (const json &e : cues)
		if (e["check"] == "num_ops=6 != 1")
			six = &e;
	ASSERT_NE(six, nullptr);
	std::vector<std::string> names;
	for (const json &op : (*six)["message"]["operations"])
		names.push_back(op["name"]);
	EXPECT_EQ(joined(names), "splice_request_data\ntime_signal_request_data\n"
				 "insert_DTMF_descriptor_request_data\n"
				 "insert_segmentation_descriptor_request_data\nsplice_null_request_data\n"
				 "insert_descriptor_request_data\n");
}

/* Signal loss and recovery, a mode change, and a message in two packets of one frame. */
TEST_F(E2E, EventsFileReportsCaptureEventsAndJoinsPieces)
{
	run_result r = run({"--device=1", "--mode=1", "--events-file=ev/events.jsonl"},
			   scenario("events.json", {{"SIGNAL", "SIGTERM"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	expect_ledger_balanced();
	std::vector<json> events = read_events(dir / "ev/events.jsonl");
	expect_common_fields(events);
	EXPECT_EQ(joined(kinds(events, false)),
		  "capture_started\nscte104\ncapture_stopped\nmode_change\ncapture_started\nscte104\n"
		  "capture_stopped\n");
	EXPECT_EQ(joined(kinds(events, true)), "signal_lost\nsignal_found\n");

	std::vector<json> started = of_kind(events, "capture_started");
	ASSERT_EQ(started.size(), 2u);
	EXPECT_EQ(started[0]["mode"], "NTSC");
	EXPECT_EQ(started[1]["mode"], "1080p25");
	std::vector<json> change = of_kind(events, "mode_change");
	ASSERT_EQ(change.size(), 1u);
	EXPECT_EQ(change[0]["mode"], "NTSC");
	EXPECT_EQ(change[0]["new_mode"], "1080p25");

	std::vector<json> cues = of_kind(events, "scte104");
	ASSERT_EQ(cues.size(), 2u);
	EXPECT_EQ(cues[0]["check"], "accepted");
	const json &joined_cue = cues[1];
	EXPECT_EQ(joined_cue["mode"], "1080p25");
	EXPECT_EQ(joined_cue["lines"], json::array({14, 14}));
	EXPECT_EQ(joined_cue["payloads"].size(), 2u);
	/* The log reports the first piece alone, which the parser rejects. */
	EXPECT_EQ(joined_cue["check"], "size=20 < 31");
	EXPECT_TRUE(joined_cue["logged"].get<bool>());
	const json &m = joined_cue["message"];
	EXPECT_FALSE(m.contains("error")) << m.dump();
	EXPECT_EQ(m["num_ops"], 2);
	EXPECT_EQ(m["operations"][0]["name"], "splice_request_data");
	EXPECT_EQ(m["operations"][0]["break_duration"], 300);
	EXPECT_EQ(m["operations"][1]["tier"], 0x234);
}

/*
 * Frames beyond the capture queue: the frames_dropped events count every
 * frame the log reports as dropped, and every packet the log reports has
 * its event (or is counted among the dropped events).
 */
TEST_F(E2E, EventsFileCountsDroppedFrames)
{
	run_result r = run({"--device=1", "--mode=1", "--events-file=events.jsonl"},
			   scenario("events_load.json", {{"SIGNAL", "SIGINT"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	expect_ledger_balanced();
	std::vector<json> events = read_events(dir / "events.jsonl");
	uint64_t dropped_frames = 0, dropped_events = 0;
	for (const json &e : of_kind(events, "frames_dropped"))
		dropped_frames += e["count"].get<uint64_t>();
	for (const json &e : of_kind(events, "events_dropped"))
		dropped_events += e["count"].get<uint64_t>();
	size_t overflows = std::count(r.log.begin(), r.log.end(), "! VideoInputFrameArrived: queue overflow");
	size_t found = logged_verdicts(r.log).size();
	EXPECT_EQ(dropped_frames, overflows);
	EXPECT_EQ(of_kind(events, "scte104").size() + dropped_events, 2 * found);
	EXPECT_GT(found, 0u);
}

/*
 * Under a file size limit (LimitFSIZE=, ulimit -f) that the events file
 * outgrows and the log does not, the service is not killed by SIGXFSZ: it
 * logs the failure once, keeps the events file in whole lines, counts the
 * events lost at its stop, says "Bye!" and releases the card.
 */
TEST_F(E2E, FileSizeLimitIsAnEventsWriteFailureNotTheEnd)
{
	file_size_limit = 128 * 1024;
	run_result r = run({"--device=1", "--mode=1", "--events-file=events.jsonl"},
			   scenario("events_many.json", {{"SIGNAL", "SIGTERM"}}));

	EXPECT_EQ(r.status, 0) << r.err;
	expect_ledger_balanced();
	ASSERT_FALSE(r.log.empty());
	EXPECT_EQ(r.log.back(), "  Bye!");
	const std::string text = support_read_file(dir / "events.jsonl");
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.back(), '\n');
	EXPECT_LE(text.size(), file_size_limit);
	const size_t written = read_events(dir / "events.jsonl").size();
	const std::string failed = "! events_writer: cannot write events.jsonl: File too large";
	EXPECT_EQ(std::count(r.log.begin(), r.log.end(), failed), 1) << joined(r.log);
	/*
	 * 300 cues and the capture events around them, less what the file took, are
	 * counted: when a smaller batch fits under the limit again (whole lines
	 * are cut back), by the recovery line, and the rest at the stop.
	 */
	const size_t cues = logged_verdicts(r.log).size();
	EXPECT_EQ(cues, 300u);
	static const std::regex counted("^. events_writer: (writing events.jsonl again|closing events.jsonl), "
					"([0-9]+) events lost$");
	uint64_t lost = 0;
	for (const std::string &l : r.log) {
		std::smatch m;
		if (std::regex_match(l, m, counted))
			lost += std::stoull(m[2]);
	}
	EXPECT_EQ(lost, cues + 2 - written) << joined(r.log);
}

/*
 * A symbolic link at the log's or the events file's name, dangling or to
 * a file, is neither followed nor moved aside: that file is not written,
 * one line says why, and the service runs as usual.
 */
TEST_F(E2E, SymbolicLinksAtTheFilesNamesAreNotFollowed)
{
	for (bool dangling : {true, false}) {
		SCOPED_TRACE(dangling ? "dangling" : "to files");
		for (const char *name : {"elsewhere.log", "elsewhere.jsonl", "service.log", "events.jsonl"})
			fs::remove(dir / name);
		if (!dangling) {
			write_file(dir / "elsewhere.log", "kept\n");
			write_file(dir / "elsewhere.jsonl", "kept\n");
		}
		fs::create_symlink("elsewhere.log", dir / "service.log");
		fs::create_symlink("elsewhere.jsonl", dir / "events.jsonl");
		run_result r = collect(wait_for(start({"--device=1", "--mode=1", "--log-file-name=service.log",
						       "--events-file=events.jsonl"},
						      scenario("events.json", {{"SIGNAL", "SIGTERM"}}))),
				       dir / "service.log");

		EXPECT_EQ(r.status, 0) << r.err;
		expect_ledger_balanced();
		/* With no log file, the log's lines and the events writer's refusal go to stderr alone. */
		const std::vector<std::string> err = split_lines(r.err);
		EXPECT_EQ(std::count(err.begin(), err.end(),
				     "log_writer_main: cannot write service.log: a symbolic link, not followed"),
			  1)
			<< r.err;
		size_t refused = 0;
		for (const std::string &l : err)
			refused += l.find("events_writer: cannot write events.jsonl: a symbolic link, not followed") !=
				   std::string::npos;
		EXPECT_EQ(refused, 1u) << r.err;
		EXPECT_NE(r.err.find("Bye!"), std::string::npos);
		for (const char *link : {"service.log", "events.jsonl"})
			EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
		EXPECT_EQ(fs::exists(dir / "elsewhere.log"), !dangling);
		EXPECT_EQ(fs::exists(dir / "elsewhere.jsonl"), !dangling);
		if (!dangling) {
			EXPECT_EQ(support_read_file(dir / "elsewhere.log"), "kept\n");
			EXPECT_EQ(support_read_file(dir / "elsewhere.jsonl"), "kept\n");
		}
		size_t entries = 0;
		for (const auto &e : fs::directory_iterator(dir))
			entries += e.path().filename().string().find("-20") == std::string::npos;
		EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
			  static_cast<long>(entries))
			<< "nothing moved aside";
	}
}

/*
 * An events file naming the options file in use is an option error: the
 * service does not start, and the options file stays as it was, where it
 * was.
 */
TEST_F(E2E, EventsFileNamingTheOptionsFileIsRefused)
{
	const std::string options = "--device=1\n--mode=1\n--events-file=service.opts\n";
	write_file(dir / "service.opts", options);
	run_result r = run({"service.opts"}, scenario("events.json", {{"SIGNAL", "SIGTERM"}}));

	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.err, "ERROR: Incorrect argument! [--events-file=service.opts] names the same file as "
			 "the options file [service.opts]\n" +
				 support_usage_text());
	EXPECT_EQ(support_read_file(dir / "service.opts"), options);
	EXPECT_FALSE(fs::exists(log_path()));
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3)
		<< "the options file, the scenario and stderr.txt";
}

/* The frame count since 00:00:00:00 of "HH:MM:SS;FF" at fps, drop-frame, counted here afresh. */
static int64_t drop_frame_count(const std::string &tc, int64_t fps)
{
	const int64_t h = std::stoi(tc.substr(0, 2)), m = std::stoi(tc.substr(3, 2)),
		      s = std::stoi(tc.substr(6, 2)), f = std::stoi(tc.substr(9, 2));
	const int64_t minutes = 60 * h + m, dropped = fps / 15;
	return ((60 * minutes + s) * fps + f) - dropped * (minutes - minutes / 10);
}

/*
 * Timecode on a drop-frame input, across a minute boundary, at 29.97 and
 * at 59.94 (RP188 counting frame pairs, the field mark unfolded): every
 * frame carries a cue, each event's timecode is one frame on from the
 * last one's, its stream time one frame duration on; a request's
 * splice_timecode is its frame's plus the pre-roll to the nearest frame.
 */
TEST_F(E2E, EventsCarryTimecodeOneFramePerFrameAcrossADropFrameMinute)
{
	const struct {
		const char *mode, *start, *min_pre_roll;
		int64_t fps, scale;
		const char *first, *last;
		bool short_pre_roll_ok;
	} cases[] = {
		{"--mode=12", "00:00:59;25", "--min-pre-roll=4000", 30, 30000, "00:00:59;25", "00:01:00;08", false},
		{"--mode=15", "00:00:59;55", "--min-pre-roll=500", 60, 60000, "00:00:59;55", "00:01:00;10", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.mode);
		fs::remove(dir / "events.jsonl");
		run_result r = run({"--device=1", c.mode, c.min_pre_roll, "--events-file=events.jsonl"},
				   scenario("timecode.json", {{"START", c.start}}));
		EXPECT_EQ(r.status, 0) << r.err;
		expect_ledger_balanced();
		const std::vector<json> events = read_events(dir / "events.jsonl");
		const std::vector<json> cues = of_kind(events, "scte104");
		ASSERT_EQ(cues.size(), 12u);
		const auto frames_for = [&](int64_t ms) { return (ms * c.scale / 1001 + 500) / 1000; };
		const double frame = 1001.0 / static_cast<double>(c.scale);

		EXPECT_EQ(cues.front()["timecode"], c.first);
		EXPECT_EQ(cues.back()["timecode"], c.last);
		EXPECT_EQ(of_kind(events, "capture_started").at(0)["timecode"], c.first)
			<< "the start carries its first frame's timecode";
		/* The signal goes at frame 12, without timecode, and comes back at frame 13. */
		const json lost = of_kind(events, "signal_lost").at(0), found = of_kind(events, "signal_found").at(0);
		EXPECT_TRUE(lost["timecode"].is_null()) << lost.dump();
		EXPECT_NEAR(lost["stream_time"].get<double>(), 12 * frame, 1e-6) << lost.dump();
		EXPECT_EQ(drop_frame_count(found["timecode"], c.fps) - drop_frame_count(c.first, c.fps), 13)
			<< found.dump();
		EXPECT_NEAR(found["stream_time"].get<double>(), 13 * frame, 1e-6) << found.dump();
		for (size_t i = 0; i < cues.size(); i++) {
			const json &e = cues[i];
			SCOPED_TRACE(e.dump());
			/* Frames 3 to 11 repeat frame 0's message: the same bytes, within 16 messages. */
			if (i >= 3)
				EXPECT_EQ(e["repeat_of"], cues[0]["seq"]);
			else
				EXPECT_FALSE(e.contains("repeat_of"));
			EXPECT_NEAR(e["stream_time"].get<double>(), static_cast<double>(i) * frame, 1e-6);
			EXPECT_TRUE(e["hardware_time"].is_number());
			if (i == 3) { /* the frame without timecode */
				EXPECT_TRUE(e["timecode"].is_null());
				EXPECT_TRUE(e["timecode_source"].is_null());
				EXPECT_TRUE(e["message"]["operations"][0]["splice_timecode"].is_null());
				continue;
			}
			EXPECT_EQ(e["timecode_source"], "rp188");
			const int64_t at = drop_frame_count(e["timecode"], c.fps);
			EXPECT_EQ(at - drop_frame_count(c.first, c.fps), static_cast<int64_t>(i));
			const json &op = e["message"]["operations"][0];
			const int64_t pre_roll = op["pre_roll_time"];
			EXPECT_EQ(drop_frame_count(op["splice_timecode"], c.fps) - at, frames_for(pre_roll));
			EXPECT_EQ(op["splice_timecode"].get<std::string>()[8], ';');
			EXPECT_TRUE(op["scte35"].is_string() && op["scte35"].get<std::string>().rfind("/DA", 0) == 0);
			if (op["name"] == "splice_request_data")
				EXPECT_EQ(op["pre_roll_ok"], pre_roll >= 4000 || c.short_pre_roll_ok);
			else
				EXPECT_FALSE(op.contains("pre_roll_ok"));
		}
	}
}

/* capture_started and mode_change carry the times of the first frame of the capture they start. */
TEST_F(E2E, StartAndModeChangeCarryTheirFirstFramesTimes)
{
	run_result r = run({"--device=1", "--mode=11", "--events-file=events.jsonl"},
			   scenario("timecode_mode_change.json", {{"SIGNAL", "SIGINT"}}));
	EXPECT_EQ(r.status, 0) << r.err;
	expect_ledger_balanced();
	const std::vector<json> events = read_events(dir / "events.jsonl");
	EXPECT_EQ(joined(kinds(events, false)), "capture_started\ncapture_stopped\nmode_change\ncapture_started\n"
						"scte104\ncapture_stopped\n");
	const std::vector<json> started = of_kind(events, "capture_started");
	const json change = of_kind(events, "mode_change").at(0);
	ASSERT_EQ(started.size(), 2u);
	EXPECT_EQ(started[0]["timecode"], "01:00:00:00");
	EXPECT_EQ(started[0]["stream_time"], 0.0);
	/* Three frames at 25, then 50 frames a second: the same moment counts 6 of 50. */
	for (const json &e : {change, started[1], of_kind(events, "scte104").at(0)}) {
		EXPECT_EQ(e["timecode"], "01:00:00:06") << e.dump();
		EXPECT_EQ(e["timecode_source"], "rp188") << e.dump();
		EXPECT_EQ(e["stream_time"], 0.0) << "stream time restarts with the streams: " << e.dump();
	}
	EXPECT_EQ(change["mode"], "1080p25");
	EXPECT_EQ(started[1]["mode"], "1080p50");
	EXPECT_EQ(of_kind(events, "scte104").at(0)["message"]["operations"][0]["splice_timecode"], "01:00:04:06");
}
