/*
 * End-to-end tests of what a fleet's machines see of the service: the
 * service manager's notifications on a real datagram socket, the metrics
 * as a real Prometheus server scrapes them, --metrics-listen's failures
 * and --version.  Each run is the real binary on the simulated card in a
 * fresh directory, with a time-out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/net.h"
#include "tests/support/schema_check.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

#ifndef TARNWICK_BIN
#error "TARNWICK_BIN names the executable under test"
#endif

namespace {

const std::string E2E_DIR = std::string(TARNWICK_SOURCE_DIR) + "/tests/e2e";
#define LOG_NAME_TEXT "tarnwick.log"
const char LOG_NAME[] = LOG_NAME_TEXT;
const char ACCEPTED[] = "main_loop: scte_104_parse: splice_insert_type=";

/* A datagram as the test's socket received it, with the time it came. */
struct datagram {
	std::string text;
	clock_type::time_point at;
};

int count_lines_with(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
		n++;
	return n;
}

std::string url_encode(const std::string &s)
{
	std::string out;
	char hex[4];
	for (unsigned char c : s) {
		if (isalnum(c) || c == '_' || c == '.' || c == '-')
			out += static_cast<char>(c);
		else {
			snprintf(hex, sizeof hex, "%%%02X", c);
			out += hex;
		}
	}
	return out;
}

/* A program found on PATH, or "" */
std::string on_path(const char *name)
{
	const char *path = getenv("PATH");
	std::string dirs = path ? path : "/usr/bin:/bin";
	for (size_t at = 0; at <= dirs.size();) {
		size_t end = dirs.find(':', at);
		if (end == std::string::npos)
			end = dirs.size();
		fs::path p = fs::path(dirs.substr(at, end - at)) / name;
		if (access(p.c_str(), X_OK) == 0)
			return p.string();
		at = end + 1;
	}
	return "";
}

class Fleet : public ::testing::Test {
protected:
	support_temp_dir dir{"tarnwick-fleet"};
	std::vector<std::string> env_extra;

	fs::path scenario(const std::string &name)
	{
		fs::path to = dir / name;
		fs::copy_file(E2E_DIR + "/scenarios/" + name, to);
		return to;
	}

	/* Starts argv[0] in the run directory; stdout and stderr to files named after tag. */
	pid_t spawn(std::vector<std::string> args, const fs::path &scenario_file,
		    const std::string &tag = "tarnwick")
	{
		std::vector<std::string> env;
		for (char **e = environ; *e != nullptr; e++)
			if (strncmp(*e, "DECKLINK_SIM_", 13) != 0 && strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 &&
			    strncmp(*e, "WATCHDOG_", 9) != 0)
				env.emplace_back(*e);
		if (!scenario_file.empty())
			env.push_back("DECKLINK_SIM_SCENARIO=" + scenario_file.string());
		env.push_back("DECKLINK_SIM_LEDGER=" + (dir / "ledger.txt"));
		env.insert(env.end(), env_extra.begin(), env_extra.end());
		std::vector<char *> argv, envp;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		for (auto &e : env)
			envp.push_back(e.data());
		envp.push_back(nullptr);
		std::string out = dir / (tag + ".out"), err = dir / (tag + ".err");
		pid_t pid = fork();
		if (pid == 0) {
			int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int null = open("/dev/null", O_RDONLY);
			if (o < 0 || e < 0 || null < 0 || chdir(dir.path.c_str()) != 0)
				_exit(126);
			dup2(null, 0);
			dup2(o, 1);
			dup2(e, 2);
			execve(argv[0], argv.data(), envp.data());
			_exit(127);
		}
		return pid;
	}

	pid_t start(const std::vector<std::string> &args, const fs::path &scenario_file)
	{
		std::vector<std::string> all{TARNWICK_BIN, "--log-file-name=" LOG_NAME_TEXT};
		all.insert(all.end(), args.begin(), args.end());
		return spawn(all, scenario_file);
	}

	/* The exit status (128 + n for signal n); kills the process after limit. */
	static int wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60))
	{
		int ws = 0;
		auto deadline = clock_type::now() + limit;
		while (waitpid(pid, &ws, WNOHANG) != pid) {
			if (clock_type::now() > deadline) {
				kill(pid, SIGKILL);
				waitpid(pid, &ws, 0);
				ADD_FAILURE() << "pid " << pid << " did not end; killed";
				return -1;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	}

	std::string log() const { return support_read_file(dir / LOG_NAME); }

	/* Waits until the log holds what, up to limit; true when it does. */
	bool wait_log(const std::string &what, int times = 1,
		      std::chrono::seconds limit = std::chrono::seconds(30))
	{
		auto deadline = clock_type::now() + limit;
		while (count_lines_with(log(), what) < times) {
			if (clock_type::now() > deadline)
				return false;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return true;
	}

	void expect_ledger_balanced()
	{
		std::string ledger = support_read_file(dir / "ledger.txt");
		EXPECT_EQ(ledger.substr(0, ledger.find('\n')), "ledger: balanced") << ledger;
	}

	void TearDown() override
	{
		if (HasFailure())
			fprintf(stderr, "log of the failed run:\n%s\n", log().c_str());
	}
};

/* The service manager's end: a bound datagram socket and what arrives on it. */
struct manager_socket {
	int fd = -1;
	std::string path;
	std::vector<datagram> got;

	explicit manager_socket(const std::string &p) : path(p)
	{
		fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un a{};
		a.sun_family = AF_UNIX;
		strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
		EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0) << strerror(errno);
	}
	~manager_socket() { close(fd); }

	/* Receives for up to ms milliseconds, or until done() says so. */
	template <typename F> void receive(int ms, F done)
	{
		auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
		char buf[4096];
		while (clock_type::now() < deadline && !done()) {
			struct pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 5) <= 0)
				continue;
			ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
			if (n > 0)
				got.push_back({std::string(buf, static_cast<size_t>(n)), clock_type::now()});
		}
	}
	void receive(int ms)
	{
		receive(ms, [] { return false; });
	}
	int count(const std::string &prefix, size_t from = 0) const
	{
		int n = 0;
		for (size_t i = from; i < got.size(); i++)
			n += got[i].text.rfind(prefix, 0) == 0;
		return n;
	}
	/* Index of the first datagram from from on that starts with prefix; got.size() when none. */
	size_t find(const std::string &prefix, size_t from = 0) const
	{
		for (size_t i = from; i < got.size(); i++)
			if (got[i].text.rfind(prefix, 0) == 0)
				return i;
		return got.size();
	}
	/* The longest time between two pings in [from, to), in ms. */
	long longest_ping_gap(size_t from, size_t to) const
	{
		long longest = 0;
		const datagram *last = nullptr;
		for (size_t i = from; i < to && i < got.size(); i++) {
			if (got[i].text != "WATCHDOG=1")
				continue;
			if (last != nullptr)
				longest = std::max<long>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
									  got[i].at - last->at).count());
			last = &got[i];
		}
		return longest;
	}
};

} // namespace

/* ---- The service manager's notifications. ---- */

TEST_F(Fleet, NotifiesReadyStatusWatchdogThroughSignalLossAndStopping)
{
	manager_socket sock(dir / "notify");
	env_extra = {"NOTIFY_SOCKET=" + sock.path, "WATCHDOG_USEC=1000000"};
	pid_t pid = start({"--device=1", "--mode=6"}, scenario("notify.json"));

	/* Through the lost signal (3 s) and back. */
	sock.receive(20000, [&] {
		size_t lost = sock.find("STATUS=1080i50, signal lost");
		return sock.find("STATUS=1080i50, signal present", lost) < sock.got.size();
	});
	kill(pid, SIGTERM);
	sock.receive(10000, [&] { return sock.count("STOPPING=1") > 0; });
	EXPECT_EQ(wait_for(pid), 0);
	sock.receive(100);

	ASSERT_FALSE(sock.got.empty());
	EXPECT_EQ(sock.got[0].text.rfind("READY=1\nSTATUS=1080i50, signal present, 0 of 0 SCTE-104 messages accepted", 0), 0u)
		<< sock.got[0].text;
	EXPECT_EQ(sock.count("READY=1"), 1);
	EXPECT_EQ(count_lines_with(log(), "main_loop: StartStreams(1080i50) OK"), 1);
	size_t accepted = sock.find("STATUS=1080i50, signal present, 1 of 1 SCTE-104 messages accepted, last at ");
	size_t lost = sock.find("STATUS=1080i50, signal lost, 1 of 1", accepted);
	size_t back = sock.find("STATUS=1080i50, signal present", lost);
	ASSERT_LT(back, sock.got.size()) << "no status line for the cue, the loss and the return";

	/* Half of WATCHDOG_USEC at most between pings, the lost signal included. */
	EXPECT_GE(sock.count("WATCHDOG=1"), 8);
	EXPECT_GE(sock.count("WATCHDOG=1", lost) - sock.count("WATCHDOG=1", back), 5);
	EXPECT_LE(sock.longest_ping_gap(0, sock.got.size()), 500);

	EXPECT_EQ(sock.got.back().text, "STOPPING=1\nSTATUS=stopping");
	EXPECT_EQ(sock.count("STOPPING=1"), 1);
	expect_ledger_balanced();
}

/* A run that never captures: no READY=1, and an events file that says why. */
struct never_ready {
	const char *name;
	const char *device, *mode;
	const char *log_line, *step, *reason;
};

static void PrintTo(const never_ready &c, std::ostream *os) { *os << c.name; }

class NeverReady : public Fleet, public ::testing::WithParamInterface<never_ready> {};

TEST_P(NeverReady, NoReadyAndTheEventsSayWhy)
{
	const never_ready &c = GetParam();
	manager_socket sock(dir / "notify");
	env_extra = {"NOTIFY_SOCKET=" + sock.path, "WATCHDOG_USEC=1000000"};
	EXPECT_EQ(wait_for(start({c.device, c.mode, "--events-file=events.jsonl", "--instance=studio-a"},
				 scenario("notify.json"))), 0);
	sock.receive(100);
	EXPECT_EQ(count_lines_with(log(), c.log_line), 1);
	EXPECT_EQ(sock.count("READY=1"), 0);
	EXPECT_EQ(sock.count("WATCHDOG=1"), 0);
	expect_ledger_balanced();

	EXPECT_EQ("", support_schema_faults(dir / "events.jsonl", "event"));
	std::vector<json> events;
	std::istringstream in(support_read_file(dir / "events.jsonl"));
	for (std::string line; std::getline(in, line);)
		events.push_back(json::parse(line));
	ASSERT_EQ(events.size(), 2u);
	const json &started = events[0];
	EXPECT_EQ(started["event"], "service_started");
	EXPECT_EQ(started["seq"], 1);
	EXPECT_EQ(started["instance"], "studio-a");
	char host[256] = "";
	gethostname(host, sizeof host - 1);
	EXPECT_EQ(started["host"], host);
	EXPECT_EQ(started["version"], TARNWICK_VERSION);
	EXPECT_GT(started["pid"].get<long>(), 1);
	EXPECT_EQ(started["options"]["log-file-name"], LOG_NAME_TEXT);
	EXPECT_EQ(started["options"]["events-file"], "events.jsonl");
	EXPECT_EQ(started["options"]["instance"], "studio-a");
	EXPECT_EQ(started["options"]["device"], std::stoi(std::string(c.device).substr(9)));
	const json &failed = events[1];
	EXPECT_EQ(failed["event"], "capture_failed");
	EXPECT_EQ(failed["seq"], 2);
	EXPECT_EQ(failed["step"], c.step);
	EXPECT_EQ(failed["reason"], c.reason);
}

INSTANTIATE_TEST_SUITE_P(
	Fleet, NeverReady,
	::testing::Values(never_ready{"device_missing", "--device=2", "--mode=6",
				      "main_loop: decklink device #2 failed", "device",
				      "decklink device #2 failed"},
			  never_ready{"mode_missing", "--device=1", "--mode=66",
				      "main_loop: output mode [#66] not found", "mode",
				      "output mode [#66] not found"}),
	[](const auto &p) { return std::string(p.param.name); });

TEST_F(Fleet, PingsStopWhenACardCallHangs)
{
	manager_socket sock(dir / "notify");
	env_extra = {"NOTIFY_SOCKET=" + sock.path, "WATCHDOG_USEC=1000000"};
	pid_t pid = start({"--device=1", "--mode=6"}, scenario("hang.json"));

	/* 2 s of frames, then the capture loop's call never returns. */
	sock.receive(20000, [&] { return sock.count("WATCHDOG=1") >= 4; });
	ASSERT_GE(sock.count("WATCHDOG=1"), 4);
	auto quiet_since = [&] {
		auto last = sock.got.back().at;
		return clock_type::now() - last > std::chrono::seconds(3);
	};
	sock.receive(20000, quiet_since);
	EXPECT_TRUE(quiet_since()) << "the pings went on";
	kill(pid, SIGTERM); /* taken, but the loop never gets to it */
	sock.receive(1000);
	EXPECT_EQ(sock.count("STOPPING=1"), 0);
	kill(pid, SIGKILL);
	EXPECT_EQ(wait_for(pid), 128 + SIGKILL);
	EXPECT_EQ(sock.count("READY=1"), 1);
}

/* ---- Metrics. ---- */

struct listen_failure {
	const char *name;
	bool in_file;          /* the option stands in an options file */
	const char *value;     /* ${PORT}: a port the test holds */
	int status;
	const char *expect;    /* in stderr for status 255, else in the log; ${PORT} too */
};

static void PrintTo(const listen_failure &c, std::ostream *os) { *os << c.name; }

class MetricsListenFailure : public Fleet, public ::testing::WithParamInterface<listen_failure> {};

TEST_P(MetricsListenFailure, IsAnOptionErrorOrOneLogLine)
{
	const listen_failure &c = GetParam();
	int held = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(held, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
	ASSERT_EQ(listen(held, 1), 0);
	socklen_t len = sizeof a;
	getsockname(held, reinterpret_cast<struct sockaddr *>(&a), &len);
	auto fill = [&](std::string s) {
		for (size_t at; (at = s.find("${PORT}")) != std::string::npos;)
			s.replace(at, 7, std::to_string(ntohs(a.sin_port)));
		return s;
	};
	std::string option = "--metrics-listen=" + fill(c.value);
	std::vector<std::string> args{"--device=1", "--mode=6"};
	if (c.in_file) {
		std::ofstream(dir / "1.conf") << "--log-file-name=" LOG_NAME_TEXT "\n" << option << "\n";
		args.push_back("1.conf");
	} else {
		args.push_back(option);
	}
	EXPECT_EQ(wait_for(start(args, scenario("short.json"))), c.status);
	close(held);
	if (c.status == 255) {
		EXPECT_NE(support_read_file(dir / "tarnwick.err").find(fill(c.expect)), std::string::npos);
		EXPECT_FALSE(fs::exists(dir / LOG_NAME));
		return;
	}
	std::string text = log();
	EXPECT_EQ(count_lines_with(text, "] main: no metrics: "), 1);
	EXPECT_NE(text.find(fill(c.expect)), std::string::npos);
	EXPECT_EQ(count_lines_with(text, "main_loop: StartStreams(1080i50) OK"), 1);
	expect_ledger_balanced();
}

INSTANTIATE_TEST_SUITE_P(
	Fleet, MetricsListenFailure,
	::testing::Values(
		listen_failure{"not_an_address", false, "localhost:9100", 255,
			       "ERROR: Incorrect argument! [--metrics-listen=localhost:9100]"},
		listen_failure{"port_in_use", false, "127.0.0.1:${PORT}", 0,
			       "main: no metrics: cannot listen on [127.0.0.1:${PORT}]: Address already in use"},
		listen_failure{"bad_in_options_file", true, "99999", 0,
			       "main: no metrics: cannot listen on [99999]: not ADDR:PORT, [IPv6-ADDR]:PORT or PORT"}),
	[](const auto &p) { return std::string(p.param.name); });

TEST_F(Fleet, RealPrometheusScrapesTheAcceptedCount)
{
	std::string prometheus = on_path("prometheus"), promtool = on_path("promtool");
	if (prometheus.empty() || promtool.empty())
		GTEST_SKIP() << "prometheus or promtool not installed (Debian package prometheus)";
	const int port = support_free_port();
	pid_t pid = start({"--device=1", "--mode=6", "--metrics-listen=" + std::to_string(port)},
			  scenario("metrics.json"));

	/* The service's own page: every counter there, and promtool's lint passes. */
	std::string page;
	for (auto deadline = clock_type::now() + std::chrono::seconds(20);
	     page.empty() && clock_type::now() < deadline;)
		page = support_http_body(support_http_get(port, "/metrics")),
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_FALSE(page.empty()) << "nothing served on port " << port;
	for (const char *name : {"tarnwick_splice_requests_accepted_total ", "tarnwick_frames_captured_total ",
				 "tarnwick_log_lines_dropped_total ", "tarnwick_events_dropped_total ",
				 "tarnwick_scte104_operations_total{name=\"splice_request_data\"} "})
		EXPECT_NE(page.find(std::string("\n") + name), std::string::npos) << name;
	{
		std::ofstream(dir / "page.txt") << page;
		std::string cmd = promtool + " check metrics < " + (dir / "page.txt") + " > " +
				  (dir / "promtool.out") + " 2>&1";
		EXPECT_EQ(system(cmd.c_str()), 0) << support_read_file(dir / "promtool.out");
	}

	/* A real server, scraping every second, with the shipped rules loaded. */
	const int prom_port = support_free_port();
	std::ofstream(dir / "prometheus.yml")
		<< "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
		<< "rule_files:\n  - " << TARNWICK_SOURCE_DIR << "/dist/prometheus/tarnwick-rules.yml\n"
		<< "scrape_configs:\n  - job_name: tarnwick\n    static_configs:\n"
		<< "      - targets: ['127.0.0.1:" << port << "']\n";
	pid_t prom = spawn({prometheus, "--config.file=" + (dir / "prometheus.yml"),
			    "--storage.tsdb.path=" + (dir / "data"),
			    "--web.listen-address=127.0.0.1:" + std::to_string(prom_port), "--log.level=warn"},
			   {}, "prometheus");
	auto query = [&](const std::string &q) -> json {
		std::string body = support_http_body(support_http_get(prom_port, "/api/v1/query?query=" + url_encode(q)));
		json j = json::parse(body, nullptr, false);
		if (j.is_discarded() || j.value("status", "") != "success" || j["data"]["result"].empty())
			return nullptr;
		return j["data"]["result"][0]["value"];
	};

	/* Every cue delivered and logged; then a scrape taken after that. */
	ASSERT_TRUE(wait_log(ACCEPTED, 4));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	const double logged_at = static_cast<double>(time(nullptr)) + 1;
	json scraped;
	for (auto deadline = clock_type::now() + std::chrono::seconds(40); clock_type::now() < deadline;
	     std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
		json ts = query("timestamp(tarnwick_splice_requests_accepted_total{job=\"tarnwick\"})");
		if (!ts.is_null() && std::stod(ts[1].get<std::string>()) > logged_at) {
			scraped = query("tarnwick_splice_requests_accepted_total{job=\"tarnwick\"}");
			break;
		}
	}
	json up = query("up{job=\"tarnwick\"}");
	json rejected = query("tarnwick_splice_requests_rejected_total");
	json tier = query("tarnwick_scte104_operations_total{name=\"insert_tier_data\"}");
	kill(pid, SIGTERM);
	EXPECT_EQ(wait_for(pid), 0);
	kill(prom, SIGTERM);
	EXPECT_EQ(wait_for(prom), 0) << support_read_file(dir / "prometheus.err");

	ASSERT_FALSE(scraped.is_null()) << "no scrape after the cues: " << support_read_file(dir / "prometheus.err");
	EXPECT_EQ(std::stoi(scraped[1].get<std::string>()), count_lines_with(log(), ACCEPTED));
	EXPECT_EQ(count_lines_with(log(), ACCEPTED), 4);
	ASSERT_FALSE(up.is_null());
	EXPECT_EQ(up[1], "1");
	ASSERT_FALSE(rejected.is_null());
	EXPECT_EQ(rejected[1], "1");
	ASSERT_FALSE(tier.is_null());
	EXPECT_EQ(tier[1], "1");
	expect_ledger_balanced();
}

/* ---- --version. ---- */

TEST_F(Fleet, VersionPrintsThePackageVersion)
{
	EXPECT_EQ(wait_for(spawn({TARNWICK_BIN, "--version"}, {})), 0);
	EXPECT_EQ(support_read_file(dir / "tarnwick.out"), "tarnwick " TARNWICK_VERSION "\n");
	EXPECT_EQ(support_read_file(dir / "tarnwick.err"), "");
	EXPECT_FALSE(fs::exists(dir / "Tarnwick.bmd.git.h.log"));
}
