/*
 * The command line and options files through opts_parse, opts_from_file
 * and opts_print_usage.  Every message goes to stderr, so each parse runs
 * with fd 2 pointed at a temporary file and its text is compared whole.
 * In the tables, "@name" stands for the file name in the case's own
 * temporary directory, in arguments, file contents and expected texts.
 */
#include "app/opts.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

/* The tables name only the fields a case changes; the rest keep their defaults. */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string &usage()
{
	return support_usage_text();
}

std::string incorrect(const std::string &element)
{
	return "ERROR: Incorrect argument! [" + element + "]\n" + usage();
}

std::string failed_open(const std::string &path)
{
	return "opts_from_file: failed to open [" + path + "]\n";
}

std::string again(const std::string &path)
{
	return "opts_from_file: [" + path + "] is already being read, not read again\n";
}

std::string repeat(const std::string &s, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += s;
	return out;
}

/* The option fields of a record, comparable as a whole. */
struct fields {
	int32_t port = 14000;
	int32_t device = 0;
	int32_t mode = 0;
	std::string log_file_name = "Tarnwick.bmd.git.h.log";
	int32_t log_rotate_interval = 86400;
	int32_t demonize = 0;
	int32_t nodemonize = 0;
	int32_t realtime_io = 0;
	int32_t cpu_affinity = 0;
	int32_t realtime_cpu = 0;
	int32_t debug = 0;
	std::string file_path;

	bool operator==(const fields &) const = default;
};

void PrintTo(const fields &f, std::ostream *os)
{
	auto text = [](const std::string &s) {
		return s.size() <= 64 ? "\"" + s + "\"" : "\"" + s.substr(0, 32) + "...\" (" + std::to_string(s.size()) + " chars)";
	};
	*os << "{port " << f.port << ", device " << f.device << ", mode " << f.mode << ", log-file-name "
	    << text(f.log_file_name) << ", log-rotate-interval " << f.log_rotate_interval << ", demonize "
	    << f.demonize << ", nodemonize " << f.nodemonize << ", realtime-io " << f.realtime_io
	    << ", cpu-affinity " << f.cpu_affinity << ", realtime-cpu " << f.realtime_cpu << ", debug "
	    << f.debug << ", file " << text(f.file_path) << "}";
}

fields fields_of(const app_context &c)
{
	return {c.opt_port, c.opt_device, c.opt_mode, c.opt_log_file_name, c.opt_log_rotate_interval,
		c.opt_demonize, c.opt_nodemonize, c.opt_realtime_io, c.opt_cpu_affinity, c.opt_realtime_cpu,
		c.opt_debug, c.opt_file_path};
}

struct outcome {
	int32_t rc;
	std::string err;
};

class opts : public testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = testing::TempDir() + "opts_XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
		dir = tmpl;
		ASSERT_EQ(0, app_context_create(&ctx));
	}

	void TearDown() override
	{
		app_context_destroy(&ctx);
		fs::remove_all(dir);
	}

	/* A fresh record and an empty directory for the next case of a table. */
	void reset()
	{
		app_context_destroy(&ctx);
		ASSERT_EQ(0, app_context_create(&ctx));
		fs::remove_all(dir);
		fs::create_directory(dir);
	}

	std::string expand(const std::string &s) const
	{
		std::string out;
		for (size_t i = 0; i < s.size(); i++) {
			if (s[i] == '@' && i + 1 < s.size() && (isalnum(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.'))
				out += dir + "/";
			else
				out += s[i];
		}
		return out;
	}

	void write(const std::string &name, const std::string &content) const
	{
		std::ofstream(dir + "/" + name, std::ios::binary) << expand(content);
	}

	/* opts_parse on "tarnwick" followed by args. */
	outcome parse(const std::vector<std::string> &args)
	{
		std::vector<std::string> storage{"tarnwick"};
		for (const auto &a : args)
			storage.push_back(expand(a));
		std::vector<char *> argv;
		for (auto &s : storage)
			argv.push_back(s.data());
		argv.push_back(nullptr);
		outcome out{};
		out.err = support_capture_stderr(
			[&] { out.rc = opts_parse(ctx, static_cast<int>(storage.size()), argv.data()); });
		return out;
	}

	app_context *ctx = nullptr;
	std::string dir;
};

TEST_F(opts, UsageTextMatchesGolden)
{
	int rc = -1;
	std::string err = support_capture_stderr([&] { rc = opts_print_usage(); });
	EXPECT_EQ(0, rc);
	EXPECT_EQ(usage(), err);
	EXPECT_EQ(12, std::count(usage().begin(), usage().end(), '\n'));
}

struct command_case {
	const char *name;
	std::vector<std::string> args;
	int32_t rc;
	fields want;
	std::string err;
};

TEST_F(opts, CommandLine)
{
	const std::string long_name(5000, 'a');
	const std::string huge(100000, '9');
	const std::vector<command_case> cases = {
		{"no arguments: the defaults", {}, 0, {}, ""},
		{"full names, values after '=' and as the next element",
			{"--port=15000", "--device", "2", "--mode=3", "--log-file-name", "x.log", "--log-rotate-interval=60",
				"--demonize", "--nodemonize", "--realtime-io", "--cpu-affinity=4", "--realtime-cpu", "5",
				"--debug"},
			0,
			{.port = 15000, .device = 2, .mode = 3, .log_file_name = "x.log", .log_rotate_interval = 60,
				.demonize = 1, .nodemonize = 1, .realtime_io = 1, .cpu_affinity = 4, .realtime_cpu = 5,
				.debug = 1},
			""},
		{"unambiguous prefixes",
			{"--po=1", "--dev=2", "--mo", "3", "--log-f=y.log", "--log-r=7", "--dem", "--nod", "--realtime-i",
				"--cpu=8", "--realtime-c=9", "--deb"},
			0,
			{.port = 1, .device = 2, .mode = 3, .log_file_name = "y.log", .log_rotate_interval = 7,
				.demonize = 1, .nodemonize = 1, .realtime_io = 1, .cpu_affinity = 8, .realtime_cpu = 9,
				.debug = 1},
			""},
		{"later occurrences override, debug counts",
			{"--debug", "--device=3", "--debug", "--device=5", "--log-file-name=a", "--log-file-name="}, 0,
			{.device = 5, .log_file_name = "", .debug = 2}, ""},
		{"numbers read by strtol rules",
			{"--port=12ab", "--mode=abc", "--log-rotate-interval=  +30", "--cpu-affinity=-3x"}, 0,
			{.port = 12, .log_rotate_interval = 30, .cpu_affinity = -3}, ""},
		{"the 32-bit range is accepted to its ends", {"--device=2147483647", "--mode=-2147483648"}, 0,
			{.device = 2147483647, .mode = INT32_MIN}, ""},
		{"a number beyond 32 bits is an option error", {"--mode=2", "--device=4294967297", "--mode=3"}, -1,
			{.mode = 2}, incorrect("--device=4294967297")},
		{"a number below the 32-bit range", {"--mode=-2147483649"}, -1, {}, incorrect("--mode=-2147483649")},
		{"a number beyond any range, with junk after it", {"--port=" + huge + "x"}, -1, {},
			incorrect("--port=" + huge + "x")},
		{"an out-of-range value given as the next element names that element",
			{"--cpu-affinity", "99999999999"}, -1, {}, incorrect("99999999999")},
		{"a log file name of 4095 characters is kept whole", {"--log-file-name=" + long_name.substr(0, 4095)},
			0, {.log_file_name = long_name.substr(0, 4095)}, ""},
		{"a longer log file name is an option error", {"--log-file-name=x.log", "--log-file-name=" + long_name},
			-1, {.log_file_name = "x.log"}, incorrect("--log-file-name=" + long_name)},
		{"a longer log file name as the next element", {"--log-file-name", long_name.substr(0, 4096)}, -1, {},
			incorrect(long_name.substr(0, 4096))},
		{"a bad short option names the element that holds it", {"--device=1", "-xy"}, -1, {.device = 1},
			incorrect("-xy")},
		{"... also behind a positional argument and a separate value",
			{"/nonexistent/a.conf", "--mode", "2", "-xh"}, -1, {.mode = 2}, incorrect("-xh")},
		{"a value given to an option without one", {"--port=1", "--demonize=1", "--port=2"}, -1,
			{.port = 1}, incorrect("--demonize=1")},
		{"-d has no short form", {"--mode=1", "-d"}, -1, {.mode = 1}, incorrect("-d")},
		{"an unknown option", {"--bogus", "--port=1"}, -1, {}, incorrect("--bogus")},
		{"ambiguous prefixes", {"--de"}, -1, {}, incorrect("--de")},
		{"ambiguous between two options of one family", {"--realtime"}, -1, {}, incorrect("--realtime")},
		{"a missing argument", {"--mode=2", "--port"}, -1, {.mode = 2}, incorrect("--port")},
		{"help takes no value", {"--help=1"}, -1, {}, incorrect("--help=1")},
		{"-h", {"-h"}, -1, {}, usage()},
		{"help by a prefix, options before it applied", {"--port=5", "--he", "--port=6"}, -1, {.port = 5},
			usage()},
		{"an error leaves the positional arguments unread", {"/nonexistent/a.conf", "--help"}, -1, {},
			usage()},
		{"positional arguments are read after all options, in order",
			{"/nonexistent/a.conf", "--port=1", "/nonexistent/b.conf"}, 0, {.port = 1},
			failed_open("/nonexistent/a.conf") + failed_open("/nonexistent/b.conf")},
		{"-- ends the options", {"--", "--port=1"}, 0, {}, failed_open("--port=1")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		outcome got = parse(c.args);
		EXPECT_EQ(c.rc, got.rc);
		EXPECT_EQ(c.want, fields_of(*ctx));
		EXPECT_EQ(c.err, got.err);
	}
}

TEST_F(opts, EveryParseResetsOnlyTheThreeDefaults)
{
	ASSERT_EQ(0, parse({"--port=1", "--device=2", "--mode=3", "--log-file-name=x.log", "--log-rotate-interval=4",
				   "--demonize", "--debug"})
			     .rc);
	strcpy(ctx->opt_file_path, "kept");
	outcome got = parse({});
	EXPECT_EQ(0, got.rc);
	EXPECT_EQ((fields{.device = 2, .mode = 3, .demonize = 1, .debug = 1, .file_path = "kept"}), fields_of(*ctx));
}

struct file_case {
	const char *name;
	std::vector<std::pair<std::string, std::string>> files;
	std::vector<std::string> args;
	fields want;
	std::string err;
};

TEST_F(opts, OptionsFiles)
{
	const std::string debug_lines = repeat("--debug\n", 4095);
	std::vector<std::pair<std::string, std::string>> chain;
	for (int i = 0; i < 18; i++)
		chain.push_back({"f" + std::to_string(i), "--debug\n@f" + std::to_string(i + 1) + "\n"});
	const std::vector<file_case> cases = {
		{"a file overrides the command line after it", {{"a", "--port=2\n"}}, {"--port=1", "@a"},
			{.port = 2, .file_path = "@a"}, ""},
		{"a file overrides the command line before it", {{"a", "--port=2\n"}}, {"@a", "--port=1"},
			{.port = 2, .file_path = "@a"}, ""},
		{"two files in order", {{"a", "--port=1\n--device=1\n"}, {"b", "--port=2\n"}}, {"@a", "@b"},
			{.port = 2, .device = 1, .file_path = "@b"}, ""},
		{"a file with arguments resets the defaults", {{"a", "--device=4\n"}},
			{"--log-file-name=x.log", "--port=9", "--log-rotate-interval=5", "@a"},
			{.device = 4, .file_path = "@a"}, ""},
		{"a file of comments and blank lines changes only the file path",
			{{"a", "# settings\n\n \t \r\n   # --port=1\n"}}, {"--log-file-name=x.log", "--port=9", "@a"},
			{.port = 9, .log_file_name = "x.log", .file_path = "@a"}, ""},
		{"blanks around a line, '#' first and later, no final newline",
			{{"a", " \t--port=3 \t\r\n\t# --device=9\n--log-file-name=my log#1.txt  \n--mode=2"}}, {"@a"},
			{.port = 3, .mode = 2, .log_file_name = "my log#1.txt", .file_path = "@a"}, ""},
		/* a byte-order mark, as editors save it, before an option, a comment, or a lone one */
		{"a byte-order mark at the start is skipped", {{"a", "\xEF\xBB\xBF--port=3\n--mode=2\n"}}, {"@a"},
			{.port = 3, .mode = 2, .file_path = "@a"}, ""},
		{"a byte-order mark before a comment and blanks", {{"a", "\xEF\xBB\xBF  # studio\n--port=3\n"}},
			{"@a"}, {.port = 3, .file_path = "@a"}, ""},
		{"a file of a byte-order mark alone changes only the file path", {{"a", "\xEF\xBB\xBF"}},
			{"--port=9", "@a"}, {.port = 9, .file_path = "@a"}, ""},
		{"an option and its value on two lines", {{"a", "--port\n  77\n--log-file-name\nx y.log\n"}}, {"@a"},
			{.port = 77, .log_file_name = "x y.log", .file_path = "@a"}, ""},
		{"an option and its value on one line is an error, the file is not recorded",
			{{"good", "--mode=1\n"}, {"bad", "--device=2\n--port 12\n--mode=3\n"}}, {"@good", "@bad"},
			{.device = 2, .mode = 1, .file_path = "@good"}, incorrect("--port 12")},
		{"a nested file is read after the file's own options",
			{{"outer", "@inner\n--port=5\n--mode=1\n"}, {"inner", "--port=6\n--device=2\n"}}, {"@outer"},
			{.port = 6, .device = 2, .mode = 1, .file_path = "@outer"}, ""},
		{"files that cannot be opened or read are reported and skipped", {{"good", "--port=4\n"}},
			{"@missing", "@good", "@."}, {.port = 4, .file_path = "@good"},
			failed_open("@missing") + "opts_from_file: failed to read [@.]\n"},
		{"a file naming itself is not read again", {{"self", "--debug\n@self\n"}}, {"@self"},
			{.debug = 1, .file_path = "@self"}, again("@self")},
		{"a file naming itself three times", {{"self", "--debug\n@self\n@self\n@self\n"}}, {"@self"},
			{.debug = 1, .file_path = "@self"}, again("@self") + again("@self") + again("@self")},
		{"a file naming itself by another path", {{"self", "--debug\n@./self\n"}}, {"@self"},
			{.debug = 1, .file_path = "@self"}, again("@./self")},
		{"files naming each other", {{"a", "--debug\n@b\n"}, {"b", "--debug\n@a\n"}}, {"@a"},
			{.debug = 2, .file_path = "@a"}, again("@a")},
		{"a file named twice side by side is read twice", {{"a", "@b\n@b\n"}, {"b", "--debug\n"}}, {"@a"},
			{.debug = 2, .file_path = "@a"}, ""},
		{"a chain of distinct files ends at depth 16", chain, {"@f0"}, {.debug = 16, .file_path = "@f0"},
			"opts_from_file: [@f16] nested too deeply (limit 16), not read\n"},
		{"4095 arguments fill the vector", {{"a", debug_lines}}, {"@a"}, {.debug = 4095, .file_path = "@a"},
			""},
		{"arguments beyond 4095 are reported and ignored", {{"a", debug_lines + "--port=5\n--debug\n"}},
			{"@a"}, {.debug = 4095, .file_path = "@a"},
			"opts_from_file: [@a] has more than 4095 arguments; the rest are ignored\n"},
		{"a line longer than the buffer is one line, reported and skipped",
			{{"a", "--mode=1\n--log-file-name=" + std::string(5000, 'a') + "\n--device=2\n"}}, {"@a"},
			{.device = 2, .mode = 1}, "opts_from_file: [@a] line 2 is longer than 4095 characters, skipped\n"},
		{"a long comment stays a comment", {{"a", "#" + std::string(4094, 'x') + "--mode=3\n--port=1\n"}},
			{"@a"}, {.port = 1, .file_path = "@a"}, ""},
		{"a line of 4095 characters is taken whole, blanks around it aside",
			{{"a", " \t--log-file-name=" + std::string(4079, 'a') + std::string(100, ' ') + "\r\n"}}, {"@a"},
			{.log_file_name = std::string(4079, 'a'), .file_path = "@a"}, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset();
		for (const auto &[name, content] : c.files)
			write(name, content);
		outcome got = parse(c.args);
		fields want = c.want;
		want.file_path = expand(want.file_path);
		EXPECT_EQ(0, got.rc);
		EXPECT_EQ(want, fields_of(*ctx));
		EXPECT_EQ(expand(c.err), got.err);
	}
}

TEST_F(opts, FromFileRecordsOnlyAnErrorFreeRead)
{
	write("good", "--port=3\n");
	write("help", "--mode=2\n-h\n");
	std::string err = support_capture_stderr([&] {
		opts_from_file(ctx, expand("@good").c_str());
		opts_from_file(ctx, expand("@help").c_str());
		opts_from_file(ctx, expand("@missing").c_str());
	});
	EXPECT_EQ(usage() + failed_open(expand("@missing")), err);
	EXPECT_EQ((fields{.mode = 2, .file_path = expand("@good")}), fields_of(*ctx));
}


/*
 * Only regular files are read: a device, a FIFO without a writer or a
 * directory is refused at once, without blocking, and reading goes on.
 */
TEST_F(opts, OnlyRegularFilesAreRead)
{
	write("good", "--port=4\n");
	ASSERT_EQ(0, mkfifo(expand("@fifo").c_str(), 0600));
	outcome got = parse({"/dev/zero", "@fifo", "/dev/null", "@.", "@good"});
	EXPECT_EQ(0, got.rc);
	EXPECT_EQ((fields{.port = 4, .file_path = expand("@good")}), fields_of(*ctx));
	EXPECT_EQ(expand("opts_from_file: failed to read [/dev/zero]\n"
			 "opts_from_file: failed to read [@fifo]\n"
			 "opts_from_file: failed to read [/dev/null]\n"
			 "opts_from_file: failed to read [@.]\n"),
		  got.err);
}

/*
 * One parse reads at most 256 options files, however they name each other;
 * the first file refused is named once.  Each parse has a budget of its own.
 */
TEST_F(opts, FilesPerParseAreBounded)
{
	constexpr int budget = 256;
	auto refused = [](const std::string &path) {
		return "opts_from_file: [" + path + "] not read: more than 256 options files in one parse\n";
	};
	struct tree_case {
		const char *name;
		int levels;  /* files t0 .. t<levels-1>, each naming the next one */
		int breadth; /* how often */
	};
	for (const tree_case &c : {tree_case{"one file naming another 300 times", 2, 300},
				   tree_case{"three names per file, 12 files deep", 12, 3}}) {
		SCOPED_TRACE(c.name);
		reset();
		for (int i = 0; i < c.levels; i++) {
			std::string text = "--debug\n";
			if (i + 1 < c.levels)
				text += repeat("@t" + std::to_string(i + 1) + "\n", c.breadth);
			write("t" + std::to_string(i), text);
		}
		/* The files in the order of reading, up to the first one refused. */
		int reads = 0;
		std::string first_refused;
		std::function<void(int)> visit = [&](int level) {
			if (reads == budget) {
				if (first_refused.empty())
					first_refused = "@t" + std::to_string(level);
				return;
			}
			reads++;
			for (int k = 0; level + 1 < c.levels && k < c.breadth; k++)
				visit(level + 1);
		};
		visit(0);
		ASSERT_EQ(budget, reads);

		outcome got = parse({"@t0"});
		EXPECT_EQ(0, got.rc);
		EXPECT_EQ((fields{.debug = budget, .file_path = expand("@t0")}), fields_of(*ctx));
		EXPECT_EQ(expand(refused(first_refused)), got.err);

		/* The next parse starts with the whole budget again. */
		write("one", "--debug\n");
		ctx->opt_debug = 0;
		outcome next = parse({"@one"});
		EXPECT_EQ("", next.err);
		EXPECT_EQ(1, ctx->opt_debug);
	}
}

} // namespace
