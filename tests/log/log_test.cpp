/*
 * The log facility through its public calls only.  ctest runs every case in
 * a process of its own, so a case starts with logging closed and no
 * rotation done yet; cases that depend on that skip themselves when the
 * binary runs them all in one process.  Every case runs in a time zone
 * ahead of UTC, so a line stamped in UTC shows.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool opened_in_this_process;

int open_log(const std::string &name, int32_t interval)
{
	opened_in_this_process = true;
	return log_open(name.c_str(), interval);
}

int64_t now_seconds()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return tv.tv_sec;
}

enum stamp_form { line_stamp, rotation_suffix };

/* The local times of every second from t0 to t1, as a line shows them or as a rotation suffix. */
std::set<std::string> local_stamps(int64_t t0, int64_t t1, stamp_form form, const std::string &prefix = "")
{
	std::set<std::string> out;
	for (int64_t t = t0; t <= t1; t++) {
		time_t tt = static_cast<time_t>(t);
		struct tm tm;
		localtime_r(&tt, &tm);
		char buf[64];
		if (form == line_stamp)
			strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
		else
			strftime(buf, sizeof(buf), "-%Y%m%d_%H%M%S", &tm);
		out.insert(prefix + buf);
	}
	return out;
}

std::string read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

void write_file(const fs::path &p, const std::string &text)
{
	std::ofstream(p, std::ios::binary) << text;
}

/* Lines without their newlines; a last line without one is kept as it is. */
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t nl = text.find('\n', start);
		if (nl == std::string::npos) {
			lines.push_back(text.substr(start));
			break;
		}
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}

/* Whether s has the shape: '#' stands for a digit, '?' for any character. */
bool has_shape(const std::string &s, const std::string &shape)
{
	if (s.size() != shape.size())
		return false;
	for (size_t i = 0; i < s.size(); i++) {
		if (shape[i] == '#' ? !isdigit(static_cast<unsigned char>(s[i]))
				    : shape[i] != '?' && shape[i] != s[i])
			return false;
	}
	return true;
}

/* The message of a typed line: what follows "] ". */
std::string message_of(const std::string &line)
{
	size_t p = line.find("] ");
	return p == std::string::npos ? std::string("<no message in: ") + line + ">" : line.substr(p + 2);
}

std::vector<std::string> messages_of(const std::string &text)
{
	std::vector<std::string> out;
	for (const std::string &l : split_lines(text))
		out.push_back(message_of(l));
	return out;
}

std::map<std::string, std::string> dir_contents(const fs::path &dir)
{
	std::map<std::string, std::string> out;
	for (const auto &e : fs::directory_iterator(dir))
		out[e.path().filename().string()] = read_file(e.path());
	return out;
}

bool wait_until(const std::function<bool()> &done, int seconds = 30)
{
	for (int i = 0; i < seconds * 1000; i++) {
		if (done())
			return true;
		usleep(1000);
	}
	return done();
}

/*
 * Holds the log writer thread in a signal handler until release: a writer
 * stuck in a system call.  Sent while the writer sleeps for lines, so that it
 * holds no lock.  The writer is the thread named "log_writer", or else the
 * one thread besides the caller's.
 */
class writer_stall {
public:
	writer_stall()
	{
		EXPECT_EQ(pipe(fds), 0);
		struct sigaction sa = {};
		sa.sa_handler = hold;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGUSR1, &sa, &saved);
		pid_t tid = writer_tid();
		EXPECT_GT(tid, 0) << "no writer thread";
		if (tid > 0)
			syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
		for (int i = 0; i < 10000 && !held.load(); i++)
			usleep(1000);
		EXPECT_TRUE(held.load()) << "the writer was not held";
	}
	void release()
	{
		if (!released) {
			EXPECT_EQ(write(fds[1], "x", 1), 1);
		}
		released = true;
	}
	~writer_stall()
	{
		release();
		while (held.load())
			usleep(1000);
		sigaction(SIGUSR1, &saved, nullptr);
		close(fds[0]);
		close(fds[1]);
	}

private:
	static inline int fds[2];
	static inline std::atomic<bool> held{false};
	bool released = false;
	struct sigaction saved;

	static void hold(int)
	{
		held.store(true);
		char c;
		while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
		}
		held.store(false);
	}

	static pid_t writer_tid()
	{
		std::vector<pid_t> others;
		DIR *d = opendir("/proc/self/task");
		if (!d)
			return -1;
		while (dirent *e = readdir(d)) {
			pid_t tid = atoi(e->d_name);
			if (tid <= 0 || tid == static_cast<pid_t>(syscall(SYS_gettid)))
				continue;
			std::string comm = read_file("/proc/self/task/" + std::string(e->d_name) + "/comm");
			if (comm == "log_writer\n") {
				closedir(d);
				return tid;
			}
			others.push_back(tid);
		}
		closedir(d);
		return others.size() == 1 ? others[0] : -1;
	}
};

/*
 * Runs body in a child process, which ends with its result as the exit
 * status; the parent waits at most seconds and kills a child that is still
 * running then.  Returns the exit status, or -1 when the child was killed
 * or died of a signal.
 */
int run_child(const std::function<int()> &body, int seconds = 20)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	int status = 0;
	for (int i = 0; i < seconds * 100; i++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		usleep(10000);
	}
	kill(pid, SIGKILL);
	waitpid(pid, &status, 0);
	return -1;
}

/* Sends fd 2 to path; returns the saved descriptor. */
int stderr_to(const std::string &path)
{
	fflush(stderr);
	int saved = dup(2);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	dup2(fd, 2);
	close(fd);
	return saved;
}

class LogTest : public ::testing::Test {
protected:
	fs::path dir;
	fs::path saved_cwd;
	int saved_stderr = -1;
	fs::path stderr_path;

	void SetUp() override
	{
		setenv("TZ", "TWT-05:30", 1);
		tzset();
		std::string tmpl = (fs::temp_directory_path() / "tw_log_XXXXXX").string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << strerror(errno);
		dir = tmpl;
		saved_cwd = fs::current_path();
	}

	void TearDown() override
	{
		log_close();
		log_set_echo(1);
		log_set_level(LOG_DEFAULT_LEVEL);
		stop_capture();
		fs::current_path(saved_cwd);
		std::error_code ec;
		fs::remove_all(dir, ec);
	}

	/* Sends fd 2 to a file outside the log's directory until stop_capture. */
	void capture_stderr()
	{
		stderr_path = dir.string() + ".stderr";
		fflush(stderr);
		saved_stderr = dup(2);
		int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		ASSERT_GE(fd, 0) << strerror(errno);
		dup2(fd, 2);
		close(fd);
	}

	std::string captured() const { return read_file(stderr_path); }

	void stop_capture()
	{
		if (saved_stderr < 0)
			return;
		fflush(stderr);
		dup2(saved_stderr, 2);
		close(saved_stderr);
		saved_stderr = -1;
		unlink(stderr_path.c_str());
	}
};

/* For cases that need the process's first rotation still ahead. */
#define SKIP_UNLESS_FRESH_PROCESS()                                                               \
	do {                                                                                      \
		if (opened_in_this_process)                                                       \
			GTEST_SKIP() << "needs a process of its own, as ctest runs it";           \
	} while (0)

TEST_F(LogTest, LineFormatsCarryLocalTimeAndKindPrefix)
{
	fs::path file = dir / "t.log";
	int64_t t0 = now_seconds();
	ASSERT_EQ(open_log(file, 86400), 0);
	const std::vector<std::pair<int, char>> kinds = {
		{LOG_INFO, ' '}, {LOG_ERR, '!'}, {LOG_DBG, '?'}, {7, ' '}, {-1, ' '}};
	for (const auto &k : kinds)
		EXPECT_EQ(log_put(k.first, "%s: kind %d", "tag", k.first), 0);
	log_put_at(3, "capture", 88, "run", "ready %s", "now");
	ASSERT_EQ(log_close(), 0);
	int64_t t1 = now_seconds();

	std::set<std::string> stamps = local_stamps(t0, t1, line_stamp);
	std::vector<std::string> lines = split_lines(read_file(file));
	ASSERT_EQ(lines.size(), kinds.size() + 1);
	for (size_t i = 0; i < kinds.size(); i++) {
		const std::string &l = lines[i];
		std::string msg = "tag: kind " + std::to_string(kinds[i].first);
		EXPECT_TRUE(has_shape(l, "? [####-##-## ##:##:##.###] " + msg)) << l;
		EXPECT_EQ(l[0], kinds[i].second) << l;
		EXPECT_TRUE(stamps.count(l.substr(3, 19))) << l << " not in the local time of the call";
	}
	const std::string &l = lines.back();
	EXPECT_TRUE(has_shape(l, "####-##-## ##:##:##.### [capture:88:run] ready now")) << l;
	EXPECT_TRUE(stamps.count(l.substr(0, 19))) << l << " not in the local time of the call";
}

TEST_F(LogTest, LongLinesAreCutAndKeepTheirNewline)
{
	/* A typed line's prefix is "P [YYYY-mm-dd HH:MM:SS.mmm] ": 28 characters. */
	const size_t typed_prefix = 28;
	struct cut_case {
		bool located;
		size_t file_len; /* located lines: length of the file name */
		size_t msg_len;
		size_t line_len; /* newline included */
	};
	/* Located prefix with a 1-character file: "YYYY-mm-dd HH:MM:SS.mmm [f:1:g] ", 32 characters. */
	const cut_case cases[] = {
		{false, 0, 10, typed_prefix + 11},
		{false, 0, LOG_TYPED_LINE_MAX - 2 - typed_prefix, LOG_TYPED_LINE_MAX - 1},
		{false, 0, LOG_TYPED_LINE_MAX - 1 - typed_prefix, LOG_TYPED_LINE_MAX},
		{false, 0, LOG_TYPED_LINE_MAX - typed_prefix, LOG_TYPED_LINE_MAX},
		{false, 0, 200000, LOG_TYPED_LINE_MAX},
		{true, 1, LOG_LOCATED_TEXT_MAX - 33, LOG_LOCATED_TEXT_MAX},
		{true, 1, LOG_LOCATED_TEXT_MAX - 32, LOG_LOCATED_TEXT_MAX + 1},
		{true, 1, LOG_LOCATED_TEXT_MAX - 31, LOG_LOCATED_TEXT_MAX + 1},
		{true, 1, 200000, LOG_LOCATED_TEXT_MAX + 1},
		{true, 130000, 5, LOG_LOCATED_TEXT_MAX + 1},
	};
	fs::path file = dir / "t.log";
	ASSERT_EQ(open_log(file, 86400), 0);
	for (const cut_case &c : cases) {
		std::string msg(c.msg_len, 'x');
		if (c.located)
			log_put_at(0, std::string(c.file_len, 'f').c_str(), 1, "g", "%s", msg.c_str());
		else
			log_put(LOG_INFO, "%s", msg.c_str());
	}
	ASSERT_EQ(log_close(), 0);

	std::string text = read_file(file);
	size_t start = 0;
	for (const cut_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "located " << c.located << ", message " << c.msg_len);
		size_t nl = text.find('\n', start);
		ASSERT_NE(nl, std::string::npos);
		std::string line = text.substr(start, nl + 1 - start);
		start = nl + 1;
		EXPECT_EQ(line.size(), c.line_len);
		size_t body = c.located && c.file_len > 1 ? line.find("[f") + 1 : line.find("] ") + 2;
		char fill = c.located && c.file_len > 1 ? 'f' : 'x';
		EXPECT_EQ(line.find_first_not_of(fill, body), line.size() - 1) << "text is not all "
									       << fill;
	}
	EXPECT_EQ(start, text.size());
}

TEST_F(LogTest, FirstLineRotatesOnlyWhenIntervalSinceEpochHasPassed)
{
	SKIP_UNLESS_FRESH_PROCESS();
	struct rotation_case {
		int32_t interval;
		bool rotates;
	};
	/* Current epoch seconds are far beyond 86400 and far below INT32_MAX. */
	for (const rotation_case c : {rotation_case{86400, true}, rotation_case{INT32_MAX, false}}) {
		SCOPED_TRACE(c.interval);
		fs::path sub = dir / std::to_string(c.interval);
		fs::create_directory(sub);
		fs::path file = sub / "t.log";
		write_file(file, "old line\n");
		int64_t t0 = now_seconds();
		ASSERT_EQ(open_log(file, c.interval), 0);
		log_put(LOG_INFO, "first");
		log_put(LOG_INFO, "second");
		ASSERT_EQ(log_close(), 0);
		int64_t t1 = now_seconds();

		auto files = dir_contents(sub);
		if (c.rotates) {
			ASSERT_EQ(files.size(), 2u);
			EXPECT_EQ(messages_of(files["t.log"]), (std::vector<std::string>{"first", "second"}));
			files.erase("t.log");
			std::string rotated = files.begin()->first;
			EXPECT_TRUE(local_stamps(t0, t1, rotation_suffix, "t.log").count(rotated)) << rotated;
			EXPECT_EQ(files.begin()->second, "old line\n");
		} else {
			ASSERT_EQ(files.size(), 1u);
			std::vector<std::string> lines = split_lines(files["t.log"]);
			ASSERT_EQ(lines.size(), 3u);
			EXPECT_EQ(lines[0], "old line");
			EXPECT_EQ(message_of(lines[2]), "second");
		}
	}
}

TEST_F(LogTest, IntervalZeroRotatesWithFirstLineOfEachNewSecond)
{
	SKIP_UNLESS_FRESH_PROCESS();
	fs::path file = dir / "t.log";
	write_file(file, "old line\n");
	int64_t t0 = now_seconds();
	ASSERT_EQ(open_log(file, 0), 0);
	/* Just after a second begins, so that a and a2 are written within it. */
	ASSERT_TRUE(wait_until([&] { return now_seconds() > t0; }));
	log_put(LOG_INFO, "a");
	log_put(LOG_INFO, "a2");
	ASSERT_TRUE(wait_until([&] { return read_file(file).find("] a2\n") != std::string::npos; }));
	int64_t written = now_seconds();
	ASSERT_TRUE(wait_until([&] { return now_seconds() > written; }));
	log_put(LOG_INFO, "b");
	ASSERT_EQ(log_close(), 0);
	int64_t t1 = now_seconds();

	auto files = dir_contents(dir);
	ASSERT_EQ(files.size(), 3u);
	EXPECT_EQ(messages_of(files["t.log"]), std::vector<std::string>{"b"});
	files.erase("t.log");
	std::set<std::string> first = local_stamps(t0, written, rotation_suffix, "t.log");
	std::set<std::string> second = local_stamps(written + 1, t1, rotation_suffix, "t.log");
	for (const auto &[name, text] : files) {
		if (first.count(name))
			EXPECT_EQ(text, "old line\n");
		else if (second.count(name))
			EXPECT_EQ(messages_of(text), (std::vector<std::string>{"a", "a2"}));
		else
			ADD_FAILURE() << "unexpected file " << name;
	}
}

TEST_F(LogTest, NegativeIntervalLosesNoLine)
{
	SKIP_UNLESS_FRESH_PROCESS();
	fs::path file = dir / "t.log";
	ASSERT_EQ(open_log(file, -5), 0);
	for (int i = 0; i < 20; i++)
		log_put(LOG_INFO, "line %d", i);
	ASSERT_EQ(log_close(), 0);

	std::vector<std::string> all;
	for (const auto &[name, text] : dir_contents(dir))
		for (const std::string &m : messages_of(text))
			all.push_back(m);
	std::sort(all.begin(), all.end());
	std::vector<std::string> expected;
	for (int i = 0; i < 20; i++)
		expected.push_back("line " + std::to_string(i));
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(all, expected);
}

TEST_F(LogTest, NameWithNoRoomForSuffixIsNotMovedAside)
{
	SKIP_UNLESS_FRESH_PROCESS();
	/* A 4085-character name: the 16-character suffix would be cut. */
	fs::path sub = dir;
	while (sub.string().size() < 4085 - 210)
		sub /= std::string(200, 'd');
	fs::create_directories(sub);
	fs::path file = sub / std::string(4085 - sub.string().size() - 1, 'n');
	ASSERT_EQ(file.string().size(), 4085u);
	write_file(file, "old line\n");
	ASSERT_EQ(open_log(file, 86400), 0);
	log_put(LOG_INFO, "new");
	ASSERT_EQ(log_close(), 0);

	auto files = dir_contents(sub);
	ASSERT_EQ(files.size(), 1u);
	std::vector<std::string> lines = split_lines(files.begin()->second);
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0], "old line");
	EXPECT_EQ(message_of(lines[1]), "new");
}

TEST_F(LogTest, MissingDirectoriesAreCreatedAgainForEveryLine)
{
	fs::current_path(dir);
	ASSERT_EQ(open_log("logs/a/b.log", 86400), 0);
	log_put(LOG_INFO, "one");
	ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "logs/a/b.log"); }));
	ASSERT_TRUE(wait_until([&] { return !read_file(dir / "logs/a/b.log").empty(); }));
	fs::remove_all(dir / "logs");
	log_put(LOG_INFO, "two");
	ASSERT_EQ(log_close(), 0);
	EXPECT_EQ(messages_of(read_file(dir / "logs/a/b.log")), std::vector<std::string>{"two"});
}

TEST_F(LogTest, EchoAndEmptyNameDecideWhereLinesGo)
{
	struct dest_case {
		const char *name;
		int echo;
	};
	for (const dest_case c : {dest_case{"", 1}, dest_case{"t.log", 0}, dest_case{"t.log", 1}}) {
		SCOPED_TRACE(testing::Message() << "name '" << c.name << "', echo " << c.echo);
		fs::path work = dir / (std::string("w") + c.name + std::to_string(c.echo));
		fs::create_directory(work);
		fs::current_path(work);
		capture_stderr();
		EXPECT_EQ(log_set_echo(c.echo), c.echo);
		ASSERT_EQ(open_log(c.name, INT32_MAX), 0);
		log_put(LOG_ERR, "%s: failed", "main_loop");
		log_put(LOG_INFO, "Bye!");
		ASSERT_EQ(log_close(), 0);
		std::string err = captured();
		stop_capture();

		const std::vector<std::string> expected = {"main_loop: failed", "Bye!"};
		EXPECT_EQ(messages_of(err), c.echo ? expected : std::vector<std::string>{});
		auto files = dir_contents(work);
		if (c.name[0] == '\0') {
			EXPECT_TRUE(files.empty());
		} else {
			ASSERT_EQ(files.size(), 1u);
			EXPECT_EQ(messages_of(files["t.log"]), expected);
			if (c.echo) {
				EXPECT_EQ(files["t.log"], err);
			}
		}
	}
}

/*
 * Under systemd, stderr is a stream socket to the journal, named in
 * JOURNAL_STREAM: there each echoed line (and the writer's own notes) starts
 * with its syslog priority.  Anywhere else, a pipe or a socket whose
 * JOURNAL_STREAM is absent, wrong or for another descriptor, the echo is the
 * file's text byte for byte; the file never has the priorities.
 */
TEST_F(LogTest, EchoCarriesPrioritiesOnlyWhenStderrIsTheJournal)
{
	enum stream_env { matching, other_inode, malformed, unset };
	struct journal_case {
		const char *name;
		bool socket;
		stream_env env;
		bool prefixed;
	};
	const journal_case cases[] = {
		{"journal socket", true, matching, true},
		{"pipe named in JOURNAL_STREAM", false, matching, true},
		{"socket of another stream", true, other_inode, false},
		{"malformed JOURNAL_STREAM", true, malformed, false},
		{"socket without JOURNAL_STREAM", true, unset, false},
		{"pipe without JOURNAL_STREAM", false, unset, false},
	};
	for (const journal_case &c : cases) {
		SCOPED_TRACE(c.name);
		int fds[2];
		ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
		/* The reader at fds[0]; a pipe's is its read end. */
		int saved = dup(2);
		dup2(fds[1], 2);
		struct stat st;
		ASSERT_EQ(fstat(c.env == other_inode ? fds[0] : 2, &st), 0);
		std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
		if (c.env == malformed)
			stream += "x";
		if (c.env == unset)
			unsetenv("JOURNAL_STREAM");
		else
			setenv("JOURNAL_STREAM", stream.c_str(), 1);

		fs::path log_path = dir / (std::string("t") + std::to_string(&c - cases) + ".log");
		ASSERT_EQ(open_log(log_path.string(), INT32_MAX), 0);
		log_put(LOG_ERR, "main_loop: scte_104_parse failed");
		log_put(LOG_DBG, "vanc_data: VANC DID=0x41, SDID=0x07, LINE=13");
		log_put(LOG_INFO, "Bye!");
		ASSERT_EQ(log_close(), 0);
		/* A note of the writer's own: the file cannot be made under a regular file. */
		fs::path blocked = dir / "plain" / "t.log";
		write_file(dir / "plain", "");
		ASSERT_EQ(open_log(blocked.string(), INT32_MAX), 0);
		log_put(LOG_INFO, "lost");
		ASSERT_EQ(log_close(), 0);
		unsetenv("JOURNAL_STREAM");
		dup2(saved, 2);
		close(saved);
		close(fds[1]);
		std::string got;
		char buf[4096];
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof buf)) > 0)
			got.append(buf, static_cast<size_t>(n));
		close(fds[0]);
		fs::remove(dir / "plain");

		std::string file = read_file(log_path);
		std::vector<std::string> lines = split_lines(file);
		ASSERT_EQ(lines.size(), 3u) << file;
		EXPECT_EQ(lines[0].substr(0, 3), "! [");
		std::string note = "log_writer_main: cannot write " + blocked.string() + ": Not a directory\n";
		if (c.prefixed) {
			EXPECT_EQ(got, "<3>" + lines[0] + "\n<7>" + lines[1] + "\n<6>" + lines[2] + "\n<3>" +
					       note + "<6>" + split_lines(got).back().substr(3) + "\n");
		} else {
			EXPECT_EQ(got.substr(0, file.size()), file);
			EXPECT_EQ(got.substr(file.size(), note.size()), note);
		}
		EXPECT_EQ(split_lines(got).size(), 5u) << got;
	}
}

TEST_F(LogTest, FullQueueDropsNewLinesButWritesAllWaitingOnesInOrder)
{
	/*
	 * The writer is held while the queue fills; the echo is off, so stderr
	 * receives only the overflow message, once for the whole streak.  The
	 * writer then logs how many lines it lost.
	 */
	const int extra = 5;
	fs::path file = dir / "t.log";
	capture_stderr();
	log_set_echo(0);
	ASSERT_EQ(open_log(file, INT32_MAX), 0);
	log_put(LOG_INFO, "first");
	ASSERT_TRUE(wait_until([&] { return read_file(file).find("] first\n") != std::string::npos; }));
	usleep(50000);
	{
		writer_stall stall;
		for (int i = 0; i < LOG_QUEUE_LIMIT + extra; i++)
			log_put(LOG_INFO, "line %06d", i);
		EXPECT_EQ(captured(), LOG_OVERFLOW_MESSAGE);
		stall.release();
		ASSERT_TRUE(wait_until([&] { return read_file(file).find("dropped\n") != std::string::npos; }));
	}
	log_put(LOG_INFO, "after");
	ASSERT_EQ(log_close(), 0);
	EXPECT_EQ(captured(), LOG_OVERFLOW_MESSAGE);

	std::vector<std::string> lines = split_lines(read_file(file));
	const size_t expected_lines = LOG_QUEUE_LIMIT + 3; /* first, the queue, the count, after */
	ASSERT_EQ(lines.size(), expected_lines);
	EXPECT_EQ(message_of(lines.front()), "first");
	EXPECT_EQ(lines[expected_lines - 2].substr(0, 3), "! [");
	EXPECT_EQ(message_of(lines[expected_lines - 2]),
		"log_writer_main: message queue OVERFLOW: " + std::to_string(extra) + " lines dropped");
	EXPECT_EQ(message_of(lines.back()), "after");
	char want[32];
	for (int i = 0; i < LOG_QUEUE_LIMIT; i++) {
		snprintf(want, sizeof(want), "line %06d", i);
		ASSERT_EQ(message_of(lines[static_cast<size_t>(i) + 1]), want);
	}
}

TEST_F(LogTest, NothingAtTheLogPathOrOnStderrHoldsUpShutdown)
{
	/*
	 * Each case runs in a child process that must end by itself: a FIFO
	 * that nobody reads at the log path, stderr a pipe that nobody reads
	 * with the echo on, and a writer stuck in a system call.
	 */
	const std::string err_path = dir.string() + "/child.stderr";
	struct shutdown_case {
		const char *name;
		std::function<int()> child;
		std::function<void()> check;
	};
	fs::path fifo = dir / "fifo.log";
	fs::path file = dir / "t.log";
	const int piped_lines = 5000; /* far beyond a pipe's 64 KiB */
	const shutdown_case cases[] = {
		{"FIFO at the log path",
			[&] {
				stderr_to(err_path);
				log_set_echo(0);
				if (log_open(fifo.c_str(), INT32_MAX) != 0)
					return 2;
				for (int i = 0; i < 3; i++) {
					log_put(LOG_INFO, "line %d", i);
					usleep(20000);
				}
				return log_close() == 0 ? 0 : 3;
			},
			[&] {
				EXPECT_EQ(read_file(err_path), "log_writer_main: cannot write " +
								      fifo.string() +
								      ": not a regular file\n");
				struct stat st;
				EXPECT_EQ(stat(fifo.c_str(), &st), 0);
				EXPECT_TRUE(S_ISFIFO(st.st_mode));
			}},
		{"stderr a pipe nobody reads",
			[&] {
				int p[2];
				if (pipe(p) != 0)
					return 2;
				dup2(p[1], 2);
				log_set_echo(1);
				if (log_open(file.c_str(), INT32_MAX) != 0)
					return 3;
				for (int i = 0; i < piped_lines; i++)
					log_put(LOG_INFO, "%s: line %05d %s", "bench", i, std::string(80, 'x').c_str());
				return log_close() == 0 ? 0 : 4;
			},
			[&] {
				std::vector<std::string> got = messages_of(read_file(file));
				ASSERT_EQ(got.size(), static_cast<size_t>(piped_lines));
				EXPECT_EQ(got.back(), "bench: line 04999 " + std::string(80, 'x'));
			}},
		{"writer stuck",
			[&] {
				stderr_to(err_path);
				log_set_echo(0);
				if (log_open(file.c_str(), INT32_MAX) != 0)
					return 2;
				usleep(50000);
				writer_stall stall;
				for (int i = 0; i < 3; i++)
					log_put(LOG_INFO, "line %d", i);
				int rc = log_close();
				/* Until the writer has finished, logging stays closed. */
				int reopen = log_open(file.c_str(), INT32_MAX);
				stall.release();
				if (rc != -ETIMEDOUT || reopen != -EBUSY)
					return 3;
				for (int i = 0; i < 1000 && log_open(file.c_str(), INT32_MAX) != 0; i++)
					usleep(10000);
				return log_close() == 0 ? 0 : 4;
			},
			[&] {
				EXPECT_EQ(read_file(err_path), "log_close: the log writer did not finish within "
							       "2 s: 3 lines not written\n");
			}},
	};
	for (const shutdown_case &c : cases) {
		SCOPED_TRACE(c.name);
		unlink(file.c_str());
		unlink(err_path.c_str());
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST, true);
		EXPECT_EQ(run_child(c.child), 0) << "did not end by itself";
		c.check();
	}
}

TEST_F(LogTest, FailingWriteIsReportedAndLeavesWholeLines)
{
	/*
	 * A file size limit stops a batch in the middle of a line: that part
	 * is cut off, the failure is reported once, and the first line written
	 * again reports how many were lost.
	 */
	fs::path file = dir / "t.log";
	const std::string err_path = dir.string() + "/child.stderr";
	const std::string pad(40, 'p');
	int rc = run_child([&] {
		stderr_to(err_path);
		log_set_echo(0);
		if (log_open(file.c_str(), INT32_MAX) != 0)
			return 2;
		for (int i = 0; i < 10; i++)
			log_put(LOG_INFO, "before %d %s", i, pad.c_str());
		if (!wait_until([&] { return split_lines(read_file(file)).size() == 10; }, 10))
			return 3;
		struct rlimit lim;
		getrlimit(RLIMIT_FSIZE, &lim);
		rlim_t hard = lim.rlim_max;
		lim.rlim_cur = static_cast<rlim_t>(fs::file_size(file)) + 100;
		setrlimit(RLIMIT_FSIZE, &lim);
		{
			/* All 20 in one batch. */
			usleep(50000);
			writer_stall stall;
			for (int i = 0; i < 20; i++)
				log_put(LOG_INFO, "full %d %s", i, pad.c_str());
		}
		if (!wait_until([&] { return !read_file(err_path).empty(); }, 10))
			return 4;
		lim.rlim_cur = hard;
		setrlimit(RLIMIT_FSIZE, &lim);
		log_put(LOG_INFO, "after");
		return log_close() == 0 ? 0 : 5;
	});
	ASSERT_EQ(rc, 0);

	std::string text = read_file(file);
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.back(), '\n');
	std::vector<std::string> got = messages_of(text);
	size_t i = 0;
	for (; i < 10 && i < got.size(); i++)
		EXPECT_EQ(got[i], "before " + std::to_string(i) + " " + pad);
	size_t full = 0;
	for (; i < got.size() && got[i] == "full " + std::to_string(full) + " " + pad; i++)
		full++;
	EXPECT_EQ(full, 1u) << "100 bytes take one line of " << 29 + 8 + pad.size();
	const std::string lost = "log_writer_main: writing " + file.string() + " again, " +
				 std::to_string(20 - full) + " lines lost";
	ASSERT_EQ(got.size(), i + 2) << text;
	EXPECT_EQ(got[i], lost);
	EXPECT_EQ(got[i + 1], "after");
	EXPECT_EQ(read_file(err_path),
		"log_writer_main: cannot write " + file.string() + ": File too large\n" + lost + "\n");
}

TEST_F(LogTest, DirectoryAtTheLogPathIsNeitherMovedNorWritten)
{
	SKIP_UNLESS_FRESH_PROCESS();
	fs::path file = dir / "t.log";
	fs::create_directory(file);
	write_file(file / "inside", "kept\n");
	capture_stderr();
	log_set_echo(0);
	ASSERT_EQ(open_log(file, 86400), 0);
	log_put(LOG_INFO, "one");
	usleep(20000);
	log_put(LOG_INFO, "two");
	ASSERT_EQ(log_close(), 0);

	EXPECT_EQ(captured(), "log_writer_main: cannot write " + file.string() + ": not a regular file\n");
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename().string());
	EXPECT_EQ(names, std::vector<std::string>{"t.log"});
	EXPECT_TRUE(fs::is_directory(file));
	EXPECT_EQ(read_file(file / "inside"), "kept\n");
}

/*
 * A symbolic link at the log's name, dangling or to a file, is neither
 * followed (nothing is created or written where it points) nor moved aside
 * by the first rotation: one line says so, and the link stays as it was.
 */
TEST_F(LogTest, SymbolicLinkAtTheLogPathIsNeitherFollowedNorMoved)
{
	SKIP_UNLESS_FRESH_PROCESS();
	const fs::path target = dir / "elsewhere.txt";
	const fs::path file = dir / "t.log";
	for (bool dangling : {true, false}) {
		SCOPED_TRACE(dangling ? "dangling" : "to a file");
		fs::remove(target);
		fs::remove(file);
		if (!dangling)
			write_file(target, "kept\n");
		fs::create_symlink(target, file);
		capture_stderr();
		log_set_echo(0);
		ASSERT_EQ(open_log(file, 0), 0);
		log_put(LOG_INFO, "one");
		usleep(20000);
		log_put(LOG_INFO, "two");
		ASSERT_EQ(log_close(), 0);
		EXPECT_EQ(captured(), "log_writer_main: cannot write " + file.string() +
					      ": a symbolic link, not followed\n");
		stop_capture();
		EXPECT_TRUE(fs::is_symlink(file));
		EXPECT_EQ(fs::read_symlink(file), target);
		EXPECT_EQ(fs::exists(target), !dangling);
		if (!dangling) {
			EXPECT_EQ(read_file(target), "kept\n");
		}
		size_t entries = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
		EXPECT_EQ(entries, dangling ? 1u : 2u) << "nothing moved aside";
	}
}

TEST_F(LogTest, FourRunsWithinOneSecondKeepEveryFile)
{
	/* Each run is a process of its own, whose first line rotates. */
	SKIP_UNLESS_FRESH_PROCESS();
	fs::path file = dir / "t.log";
	write_file(file, "old line\n");
	int64_t t0 = now_seconds();
	ASSERT_TRUE(wait_until([&] { return now_seconds() > t0; }));
	for (int run = 0; run < 4; run++) {
		ASSERT_EQ(run_child([&] {
			log_set_echo(0);
			if (log_open(file.c_str(), 86400) != 0)
				return 2;
			log_put(LOG_INFO, "run %d", run);
			return log_close() == 0 ? 0 : 3;
		}), 0);
	}
	int64_t t1 = now_seconds();

	auto files = dir_contents(dir);
	ASSERT_EQ(files.size(), 5u);
	EXPECT_EQ(messages_of(files["t.log"]), std::vector<std::string>{"run 3"});
	files.erase("t.log");
	/* Oldest first: the same second's names differ by their counters. */
	std::vector<std::string> texts;
	for (const auto &[name, text] : files) {
		std::string stamp = name.substr(0, name.find('.', 6));
		EXPECT_TRUE(local_stamps(t0, t1, rotation_suffix, "t.log").count(stamp)) << name;
		texts.push_back(text);
	}
	if (t1 == t0 + 1) {
		auto it = files.begin();
		std::string first = it->first;
		for (const char *counter : {"", ".1", ".2", ".3"}) {
			EXPECT_EQ(it->first, first + counter);
			++it;
		}
	}
	ASSERT_EQ(texts.size(), 4u);
	EXPECT_EQ(texts[0], "old line\n");
	for (int run = 0; run < 3; run++)
		EXPECT_EQ(messages_of(texts[static_cast<size_t>(run) + 1]),
			std::vector<std::string>{"run " + std::to_string(run)});
}

TEST_F(LogTest, EightThreadsWhileRotatingEverySecondLoseNoLine)
{
	/*
	 * About 2.5 s of lines, at least two rotations under way, at some
	 * 150000 lines a second in all: more than a writer that opens the file
	 * for every line keeps up with, which would overflow the queue.
	 */
	const int threads = 8;
	const int per_thread = 48000;
	fs::path file = dir / "t.log";
	log_set_echo(0);
	ASSERT_EQ(open_log(file, 0), 0);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t] {
			auto start = std::chrono::steady_clock::now();
			for (int i = 0; i < per_thread; i++) {
				log_put(LOG_INFO, "t%d %d", t, i);
				/* Paced by the clock, so that a slow machine makes no longer run. */
				if (i % 20 == 19)
					std::this_thread::sleep_until(start + std::chrono::microseconds(i * 52));
			}
		});
	for (std::thread &th : pool)
		th.join();
	ASSERT_EQ(log_close(), 0);

	/* Rotated names sort oldest first; the current file comes last. */
	auto files = dir_contents(dir);
	EXPECT_GE(files.size(), 3u);
	std::string all;
	for (const auto &[name, text] : files)
		if (name != "t.log")
			all += text;
	all += files["t.log"];
	std::vector<int> next(threads, 0);
	for (const std::string &m : messages_of(all)) {
		int t = -1, n = -1;
		ASSERT_EQ(sscanf(m.c_str(), "t%d %d", &t, &n), 2) << m;
		ASSERT_TRUE(t >= 0 && t < threads) << m;
		ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t << " lost or reordered a line";
		next[static_cast<size_t>(t)]++;
	}
	EXPECT_EQ(next, std::vector<int>(threads, per_thread));
}

TEST_F(LogTest, ThresholdOfLocatedLines)
{
	struct level_case {
		int set_level; /* INT_MIN: keep the threshold */
		int level;
		bool written;
	};
	const level_case cases[] = {
		{INT_MIN, LOG_DEFAULT_LEVEL, true},
		{INT_MIN, LOG_DEFAULT_LEVEL + 1, false},
		{INT_MIN, -5, true},
		{-1, 0, false},
		{-1, -1, true},
		{INT_MAX, INT_MAX, true},
	};
	fs::path file = dir / "t.log";
	ASSERT_EQ(open_log(file, 86400), 0);
	std::vector<std::string> expected;
	for (const level_case &c : cases) {
		if (c.set_level != INT_MIN)
			log_set_level(c.set_level);
		log_put_at(c.level, "f", 1, "g", "level %d", c.level);
		if (c.written)
			expected.push_back("level " + std::to_string(c.level));
	}
	ASSERT_EQ(log_close(), 0);
	EXPECT_EQ(messages_of(read_file(file)), expected);
}

TEST_F(LogTest, CloseWritesEverythingQueuedFromSeveralThreads)
{
	const int threads = 4;
	const int per_thread = 3000;
	fs::path file = dir / "t.log";
	ASSERT_EQ(open_log(file, 86400), 0);
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t] {
			for (int i = 0; i < per_thread; i++) {
				if (i % 2)
					log_put(LOG_DBG, "t%d %d", t, i);
				else
					log_put_at(0, "f", 1, "g", "t%d %d", t, i);
			}
		});
	for (std::thread &th : pool)
		th.join();
	log_put(LOG_INFO, "Bye!");
	ASSERT_EQ(log_close(), 0);

	std::vector<std::string> got = messages_of(read_file(file));
	ASSERT_EQ(got.size(), static_cast<size_t>(threads * per_thread + 1));
	EXPECT_EQ(got.back(), "Bye!");
	std::vector<int> next(threads, 0);
	for (size_t i = 0; i + 1 < got.size(); i++) {
		int t = -1, n = -1;
		ASSERT_EQ(sscanf(got[i].c_str(), "t%d %d", &t, &n), 2) << got[i];
		ASSERT_TRUE(t >= 0 && t < threads) << got[i];
		ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t << " out of order";
		next[static_cast<size_t>(t)]++;
	}
}

TEST_F(LogTest, CloseWhileOtherThreadsStillLogIsSafe)
{
	/* Lines that race log_close land in the file, are dropped, or go to stderr: each at most once. */
	const int per_thread = 2000;
	fs::path file = dir / "t.log";
	capture_stderr();
	log_set_echo(0);
	ASSERT_EQ(open_log(file, INT32_MAX), 0);
	std::vector<std::thread> pool;
	for (int t = 0; t < 2; t++)
		pool.emplace_back([t] {
			for (int i = 0; i < per_thread; i++)
				log_put(LOG_INFO, "t%d %d", t, i);
		});
	ASSERT_TRUE(wait_until([&] { return fs::exists(file); }));
	EXPECT_EQ(log_close(), 0);
	for (std::thread &th : pool)
		th.join();
	std::string err = captured();
	stop_capture();

	std::vector<std::set<int>> seen(2);
	std::vector<int> last(2, -1);
	for (const std::string &m : messages_of(read_file(file))) {
		int t = -1, n = -1;
		ASSERT_EQ(sscanf(m.c_str(), "t%d %d", &t, &n), 2) << m;
		ASSERT_GT(n, last[static_cast<size_t>(t)]) << "thread " << t << " out of order";
		last[static_cast<size_t>(t)] = n;
		seen[static_cast<size_t>(t)].insert(n);
	}
	for (const std::string &m : messages_of(err)) {
		int t = -1, n = -1;
		ASSERT_EQ(sscanf(m.c_str(), "t%d %d", &t, &n), 2) << m;
		EXPECT_TRUE(seen[static_cast<size_t>(t)].insert(n).second) << m << " written twice";
	}
}

TEST_F(LogTest, LinesOutsideOpenLogGoToStderr)
{
	capture_stderr();
	log_set_echo(0);
	log_put(LOG_ERR, "%s: early", "opts_parse");
	EXPECT_EQ(log_close(), -1);
	ASSERT_EQ(open_log((dir / "t.log").string(), 86400), 0);
	log_put(LOG_INFO, "inside");
	EXPECT_EQ(log_close(), 0);
	EXPECT_EQ(log_close(), -1);
	log_put_at(0, "f", 1, "g", "late");
	std::string err = captured();
	stop_capture();

	std::vector<std::string> lines = split_lines(err);
	ASSERT_EQ(lines.size(), 2u) << err;
	EXPECT_EQ(lines[0].substr(0, 3), "! [");
	EXPECT_EQ(message_of(lines[0]), "opts_parse: early");
	EXPECT_NE(lines[1].find(" [f:1:g] late"), std::string::npos) << lines[1];
	EXPECT_EQ(messages_of(read_file(dir / "t.log")), std::vector<std::string>{"inside"});
}

} // namespace
