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

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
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

TEST_F(LogTest, FullQueueDropsNewLinesButWritesAllWaitingOnesInOrder)
{
	/*
	 * A FIFO as the log file stalls the writer in its open of the first
	 * line until the test reads the FIFO.  The first line's echo shows
	 * that the writer has taken it; the echo is then switched off, so
	 * stderr receives only the overflow messages.
	 */
	const int extra = 5;
	fs::path fifo = dir / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
	capture_stderr();
	ASSERT_EQ(open_log(fifo, INT32_MAX), 0);
	log_put(LOG_INFO, "first");
	ASSERT_TRUE(wait_until([&] { return captured().find("] first\n") != std::string::npos; }));
	log_set_echo(0);
	for (int i = 0; i < LOG_QUEUE_LIMIT + extra; i++)
		log_put(LOG_INFO, "line %06d", i);

	std::string expected_err = captured().substr(0, captured().find('\n') + 1);
	for (int i = 0; i < extra; i++)
		expected_err += LOG_OVERFLOW_MESSAGE;
	EXPECT_EQ(captured(), expected_err);

	/* Read and write open: the FIFO keeps a writer, so no end of file between the log's opens. */
	int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0) << strerror(errno);
	std::string data;
	size_t lines = 0;
	bool after_sent = false;
	const size_t expected_lines = LOG_QUEUE_LIMIT + 2; /* first, the queue, after */
	struct pollfd pfd = {fd, POLLIN, 0};
	while (lines < expected_lines && poll(&pfd, 1, 30000) > 0) {
		char buf[65536];
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n <= 0)
			continue;
		for (ssize_t i = 0; i < n; i++)
			lines += buf[i] == '\n';
		data.append(buf, static_cast<size_t>(n));
		if (!after_sent && lines >= LOG_QUEUE_LIMIT / 2) {
			/* The queue has room again. */
			log_put(LOG_INFO, "after");
			after_sent = true;
		}
	}
	ASSERT_EQ(log_close(), 0);
	close(fd);
	EXPECT_EQ(captured(), expected_err);

	std::vector<std::string> got = messages_of(data);
	ASSERT_EQ(got.size(), expected_lines);
	EXPECT_EQ(got.front(), "first");
	EXPECT_EQ(got.back(), "after");
	char want[32];
	for (int i = 0; i < LOG_QUEUE_LIMIT; i++) {
		snprintf(want, sizeof(want), "line %06d", i);
		ASSERT_EQ(got[static_cast<size_t>(i) + 1], want);
	}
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
