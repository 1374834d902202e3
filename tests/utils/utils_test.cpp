#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "utils/utils_fs.h"
#include "utils/utils_str.h"

namespace {

/* A temporary directory, removed with everything in it afterwards. */
struct temp_dir : support_temp_dir {
	temp_dir() : support_temp_dir("tw-utils") {}
};

void write_file(const std::string &path, const std::string &text)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(nullptr, f) << path;
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string exe_path()
{
	char buf[PATH_MAX + 1] = {};
	EXPECT_GT(readlink("/proc/self/exe", buf, PATH_MAX), 0);
	return buf;
}

/* A heap block holding exactly the characters of text, no terminator. */
std::unique_ptr<char[]> unterminated(const std::string &text)
{
	std::unique_ptr<char[]> b(new char[text.size()]);
	memcpy(b.get(), text.data(), text.size());
	return b;
}

constexpr size_t guard = 8;

/* dst of size bytes plus a guard that must stay '#'. */
struct guarded {
	std::vector<char> buf;
	size_t size;
	guarded(const std::string &initial, size_t sz) : buf(sz + guard, '#'), size(sz)
	{
		memcpy(buf.data(), initial.data(), std::min(initial.size(), sz));
		if (initial.size() < sz)
			buf[initial.size()] = '\0';
	}
	bool guard_intact() const
	{
		return std::all_of(buf.begin() + static_cast<long>(size), buf.end(), [](char c) { return c == '#'; });
	}
	std::string text() const { return std::string(buf.data(), strnlen(buf.data(), buf.size())); }
};

} // namespace

TEST(Strlcpy, ResultIsTheLengthCopied)
{
	const struct {
		const char *src;
		size_t size;
		const char *dst;
		size_t result;
	} cases[] = {
		{"timestamp", 8, "timesta", 7}, /* the common form would return 9 */
		{"timestamp", 10, "timestamp", 9},
		{"timestamp", 100, "timestamp", 9},
		{"", 8, "", 0},
		{"abc", 1, "", 0},
		{"abc", 3, "ab", 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
		guarded d("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", c.size);
		EXPECT_EQ(c.result, strlcpy(d.buf.data(), c.src, c.size));
		EXPECT_EQ(c.dst, d.text());
		EXPECT_TRUE(d.guard_intact());
	}

	/* Size 0 writes nothing. */
	char one = 'x';
	EXPECT_EQ(0u, strlcpy(&one, "abc", 0));
	EXPECT_EQ('x', one);

	/* src is read no further than index size - 1: here it has no terminator at all. */
	auto src = unterminated("timestam");
	char dst[8];
	EXPECT_EQ(7u, strlcpy(dst, src.get(), sizeof(dst)));
	EXPECT_STREQ("timesta", dst);
}

TEST(Strlcat, ResultIsTheLengthOfTheText)
{
	const struct {
		const char *dst;
		const char *src;
		size_t size;
		const char *text;
		size_t result;
	} cases[] = {
		{"log", "file.txt", 8, "logfile", 7}, /* the common form would return 11 */
		{"abcdefg", "x", 8, "abcdefg", 7},    /* already full */
		{"", "abc", 8, "abc", 3},
		{"ab", "", 8, "ab", 2},
		{"ab", "cd", 5, "abcd", 4},
		{"ab", "cd", 4, "abc", 3},
		{"", "abc", 1, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.dst) + " + " + c.src + " in " + std::to_string(c.size));
		guarded d(c.dst, c.size);
		EXPECT_EQ(c.result, strlcat(d.buf.data(), c.src, c.size));
		EXPECT_EQ(c.text, d.text());
		EXPECT_TRUE(d.guard_intact());
	}

	/* No terminator within size (size 0 included): nothing written, size returned. */
	for (size_t size : {0u, 4u}) {
		SCOPED_TRACE(size);
		char d[4] = {'a', 'b', 'c', 'd'};
		EXPECT_EQ(size, strlcat(d, "xyz", size));
		EXPECT_EQ(0, memcmp(d, "abcd", 4));
	}

	/* src is read no further than the appended characters and the one after them. */
	auto src = unterminated("file");
	char d[8] = "log";
	EXPECT_EQ(6u, strlcat(d, src.get(), 7));
	EXPECT_STREQ("logfil", d);
}

std::string command_output(const std::string &command)
{
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return "popen failed";
	std::string out;
	char chunk[4096];
	for (size_t n; (n = fread(chunk, 1, sizeof(chunk), p)) > 0;)
		out.append(chunk, n);
	if (pclose(p) != 0)
		out += "\n" + command + " failed";
	return out;
}

/* A dynamic symbol's name without its version ("stderr@GLIBC_2.2.5" -> "stderr"). */
std::string unversioned(const std::string &name)
{
	return name.substr(0, name.find('@'));
}

/*
 * The service's dynamic symbols are strlcpy and strlcat and nothing else:
 * the driver's library is loaded with RTLD_GLOBAL, so any other name the
 * service exported could capture the driver's own calls.
 */
TEST(Strlcpy, TheServiceExportsBothAndNothingElse)
{
	/*
	 * A library's variable that the service reads (the C library's stderr,
	 * optarg, ...; a sanitizer runtime's flags) is copied into the
	 * executable at link time, a copy relocation, and listed as defined
	 * there; it stays the library's, and every reference, the library's
	 * own included, binds to that one copy.  Those are not the service's.
	 */
	std::set<std::string> copies;
	std::istringstream relocs(command_output("readelf -rW '" TARNWICK_BIN "'"));
	for (std::string line; std::getline(relocs, line);) {
		std::istringstream fields(line);
		std::string offset, info, type, value, name;
		fields >> offset >> info >> type >> value >> name;
		if (type == "R_X86_64_COPY")
			copies.insert(unversioned(name));
	}

	const std::string out = command_output("nm -D --defined-only '" TARNWICK_BIN "'");
	/* Lines read "<address> <type> <name>"; the functions are in the text section. */
	std::vector<std::string> names;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);) {
		std::string address, type, name;
		std::istringstream(line) >> address >> type >> name;
		if (copies.count(unversioned(name)) == 0)
			names.push_back(type + " " + name);
	}
	std::sort(names.begin(), names.end());
	EXPECT_EQ((std::vector<std::string>{"T strlcat", "T strlcpy"}), names) << out;
}

TEST(StripCtl, RemovesTabLineFeedAndCarriageReturnOnly)
{
	const struct {
		const char *in;
		const char *out;
	} cases[] = {
		{"a\tb\r\n", "ab"},
		{"\t\n\r", ""},
		{"", ""},
		{"\ta\vb\fc\x01 d\x7f\n", "a\vb\fc\x01 d\x7f"},
	};
	for (const auto &c : cases) {
		std::string s = c.in;
		EXPECT_EQ(s.data(), utils_strip_ctl(s.data()));
		EXPECT_STREQ(c.out, s.c_str());
	}
}

TEST(SanitizePath, SubstitutionTable)
{
	const struct {
		const char *in;
		const char *out;
	} cases[] = {
		{"a/b", "/a/b"},
		{"/x/../y", "/x/y"},
		{"../../etc", "/etc"}, /* the search starts again from the start after each replacement */
		{"/a/./b//c", "/a/b/c"},
		{"/a/.//../b", "/a/b"},
		{"//srv///x/", "/srv/x/"},
		{"/a/.../b", "/a/.../b"},
		{"/a/b/..", "/a/b/.."},
		{"", "/"},
		{"\\a\"b<c>d&e", "/abcde"},
		/* Pairs are applied in order, once: a removal never brings back an earlier pair. */
		{"/a/<./b", "/a/./b"},
		{"/a/&/b", "/a/b"}, /* "//" comes last */
		{"////////", "/"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char buf[4096];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(buf, utils_sanitize_path(c.in, buf));
		EXPECT_STREQ(c.out, buf);
	}
}

TEST(SanitizePath, LongSourceIsCutAndANullBufferIsAllocated)
{
	const struct {
		std::string in;
		std::string out;
	} cases[] = {
		{std::string(5000, 'a'), "/" + std::string(4094, 'a')},
		{"/" + std::string(4999, 'b'), "/" + std::string(4093, 'b')},
		{std::string(5000, '/'), "/"},
	};
	for (const auto &c : cases) {
		/* A null buffer: a new 4096-byte block that the caller frees (ASan checks the size). */
		char *got = utils_sanitize_path(c.in.c_str(), nullptr);
		ASSERT_NE(nullptr, got);
		EXPECT_EQ(c.out, got);
		free(got);
	}
}

TEST(TimevalDiff, MicrosecondsFromBToA)
{
	const struct {
		timeval a, b;
		int64_t us;
	} cases[] = {
		{{5, 0}, {3, 0}, 2000000},
		{{3, 999999}, {4, 0}, -1},
		{{1, 2500000}, {0, -500000}, 4000000}, /* not normalised */
		{{int64_t{1} << 40, 7}, {0, 0}, (int64_t{1} << 40) * 1000000 + 7},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.us, utils_timeval_diff_us(&c.a, &c.b));
}

TEST(MkdirP, CreatesMissingParents)
{
	temp_dir t;
	log_capture log;

	std::string empty;
	EXPECT_EQ(0, utils_mkdir_p(empty.data(), 0755));

	write_file(t / "file", "x");
	std::string file = t / "file";
	EXPECT_EQ(0, utils_mkdir_p(file.data(), 0755)); /* something of that name exists */

	ASSERT_EQ(0, mkdir((t / "a").c_str(), 0755));
	std::string abc = t / "a/b/c";
	EXPECT_EQ(0, utils_mkdir_p(abc.data(), 0755));
	EXPECT_EQ(t / "a/b/c", abc); /* restored */
	EXPECT_TRUE(is_dir(t / "a/b/c"));

	std::string trailing = t / "d/e/";
	EXPECT_EQ(0, utils_mkdir_p(trailing.data(), 0755));
	EXPECT_TRUE(is_dir(t / "d/e"));

	std::string under_file = t / "file/x/y";
	EXPECT_EQ(-ENOTDIR, utils_mkdir_p(under_file.data(), 0755));
	EXPECT_EQ(t / "file/x/y", under_file);

	EXPECT_TRUE(log.lines().empty());
}

TEST(RmdirR, RemovesTheTreeButNotWhatALinkPointsTo)
{
	temp_dir t;
	const std::string top = t / "top", outside = t / "outside";
	ASSERT_EQ(0, mkdir(top.c_str(), 0755));
	ASSERT_EQ(0, mkdir((top + "/sub").c_str(), 0755));
	ASSERT_EQ(0, mkdir((top + "/sub/empty").c_str(), 0755));
	ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
	write_file(top + "/f", "1");
	write_file(top + "/.hidden", "2");
	write_file(top + "/sub/g", "3");
	write_file(outside + "/keep", "4");
	ASSERT_EQ(0, symlink(outside.c_str(), (top + "/link").c_str()));

	log_capture log;
	EXPECT_EQ(0, utils_rmdir_r(top.c_str()));
	std::vector<std::string> lines = log.lines();

	EXPECT_FALSE(exists(top));
	EXPECT_TRUE(exists(outside + "/keep"));
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ("! utils_rmdir_r: rmdir(" + top + ")", lines.back());
	/* Entries come in the directory's order; a directory's own line follows its contents. */
	auto pos = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
	EXPECT_LT(pos("! utils_rmdir_r: remove(" + top + "/sub/g)"), pos("! utils_rmdir_r: rmdir(" + top + "/sub)"));
	std::sort(lines.begin(), lines.end());
	const std::vector<std::string> want = {
		"! utils_rmdir_r: remove(" + top + "/.hidden)",
		"! utils_rmdir_r: remove(" + top + "/f)",
		"! utils_rmdir_r: remove(" + top + "/link)",
		"! utils_rmdir_r: remove(" + top + "/sub/g)",
		"! utils_rmdir_r: rmdir(" + top + ")",
		"! utils_rmdir_r: rmdir(" + top + "/sub)",
		"! utils_rmdir_r: rmdir(" + top + "/sub/empty)",
	};
	EXPECT_EQ(want, lines);
}

/* Nothing to open: a missing directory, or a link, which is not followed. */
TEST(RmdirR, MissingDirectoryOrALinkToOne)
{
	temp_dir t;
	ASSERT_EQ(0, mkdir((t / "outside").c_str(), 0755));
	write_file(t / "outside/keep", "1");
	ASSERT_EQ(0, symlink((t / "outside").c_str(), (t / "link").c_str()));

	log_capture log;
	EXPECT_EQ(-ENOENT, utils_rmdir_r((t / "none").c_str()));
	EXPECT_EQ(-ENOTDIR, utils_rmdir_r((t / "link").c_str()));
	EXPECT_TRUE(exists(t / "outside/keep"));
	EXPECT_EQ((std::vector<std::string>{
			  "! utils_rmdir_r: opendir(" + t / "none" + ") failed, errno=-2 (No such file or directory)",
			  "! utils_rmdir_r: opendir(" + t / "link" +
				  ") failed, errno=-20 (Not a directory)",
		  }),
		log.lines());
}

/*
 * A tree deeper than a 4096-byte path: the entry whose path would be cut is
 * reported and left alone, so every directory above it stays and the
 * result is the final rmdir's -ENOTEMPTY.
 */
TEST(RmdirR, NeverActsOnACutPath)
{
	temp_dir t;
	const std::string top = t / "top";
	const std::string part(250, 'x');
	ASSERT_EQ(0, mkdir(top.c_str(), 0755));
	/* Levels are made through descriptors: their paths outgrow what mkdir accepts. */
	int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(fd, 0);
	std::string path = top;
	int fitting = 0; /* levels whose path fits in 4095 characters; the last one does not */
	while (path.size() < 4096) {
		ASSERT_EQ(0, mkdirat(fd, part.c_str(), 0755));
		int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
		close(fd);
		ASSERT_GE(next, 0);
		fd = next;
		path += "/" + part;
		if (path.size() < 4096)
			fitting++;
	}
	write_file(top + "/f", "1");

	log_capture log;
	EXPECT_EQ(-ENOTEMPTY, utils_rmdir_r(top.c_str()));
	const std::vector<std::string> lines = log.lines();

	/* The deepest level still exists, and so do all above it. */
	struct stat st;
	EXPECT_EQ(0, fstat(fd, &st));
	EXPECT_EQ(2u, st.st_nlink); /* 0 once removed */
	close(fd);
	EXPECT_FALSE(exists(top + "/f"));

	int skipped = 0, failed = 0;
	for (const std::string &l : lines) {
		if (l.rfind("! utils_rmdir_r: path of ", 0) == 0)
			skipped++;
		if (l.find(") failed, errno=-39 (Directory not empty)") != std::string::npos)
			failed++;
		EXPECT_EQ(std::string::npos, l.find("stat(")) << "a cut path was acted on";
	}
	EXPECT_EQ(1, skipped);
	EXPECT_EQ(fitting + 1, failed); /* every fitting level and top */
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ("! utils_rmdir_r: rmdir(" + top + ") failed, errno=-39 (Directory not empty)", lines.back());
}

TEST(LoadFile, ResultsAndMessages)
{
	temp_dir t;
	write_file(t / "empty", "");
	write_file(t / "text", "abc");

	log_capture log;
	uint8_t *data = nullptr;
	int32_t size = -1;

	ASSERT_EQ(0, utils_load_file((t / "text").c_str(), &data, &size));
	ASSERT_NE(nullptr, data);
	EXPECT_EQ(3, size);
	EXPECT_EQ(0, memcmp(data, "abc", 4)); /* one terminating zero byte more */
	free(data);

	data = nullptr;
	ASSERT_EQ(0, utils_load_file((t / "empty").c_str(), &data, &size));
	ASSERT_NE(nullptr, data);
	EXPECT_EQ(0, size);
	EXPECT_EQ(0, data[0]);
	free(data);

	/* Not a regular file: -ENOENT and no message. */
	data = nullptr;
	EXPECT_EQ(-ENOENT, utils_load_file(t.path.c_str(), &data, &size));
	EXPECT_EQ(-ENOENT, utils_load_file("/dev/null", &data, &size));
	EXPECT_EQ(-ENOENT, utils_load_file((t / "missing").c_str(), &data, &size));

	/* A file whose size does not fit the 32-bit size (sparse: no disk space used): nothing stored. */
	size = -1;
	const std::string big = t / "big";
	int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(0, ftruncate(fd, off_t{INT32_MAX} + 1));
	close(fd);
	EXPECT_EQ(-EFBIG, utils_load_file(big.c_str(), &data, &size));
	EXPECT_EQ(nullptr, data);
	EXPECT_EQ(-1, size);

	EXPECT_EQ((std::vector<std::string>{
			  "! utils_load_file: stat(" + t / "missing" + ") failed, r=2: No such file or directory",
			  "! utils_load_file: '" + big + "' is too large (2147483648 bytes)",
		  }),
		log.lines());
}

TEST(DiskSpace, ReportsTheFileSystemOrLeavesTheOutputs)
{
	uint64_t avail = 0, total = 0;
	EXPECT_EQ(0, utils_disk_space("/tmp", &avail, &total));
	EXPECT_GT(total, 0u);
	EXPECT_LE(avail, total);

	avail = total = 7;
	EXPECT_EQ(-ENOENT, utils_disk_space("/nonexistent/x", &avail, &total));
	EXPECT_EQ(7u, avail);
	EXPECT_EQ(7u, total);
}

TEST(FindNearExe, FirstExistingCandidateOrTheName)
{
	temp_dir t;
	write_file(t / "x.conf", "");
	const std::string exe = exe_path();
	const std::string dir = exe.substr(0, exe.rfind('/') + 1);
	/* Up to the root from the executable's directory, then down into the temporary one. */
	std::string up;
	for (size_t i = 0; i < 64; i++)
		up += "../";
	const std::string sub = up + t.path.substr(1);
	const std::string found = dir + sub + "/x.conf";

	char buf[8192];
	EXPECT_STREQ("x.conf", utils_find_near_exe(buf, sizeof(buf), "x.conf", nullptr));
	EXPECT_STREQ("x.conf", utils_find_near_exe(buf, sizeof(buf), "x.conf", "nowhere", ".", nullptr));
	EXPECT_EQ(buf, utils_find_near_exe(buf, sizeof(buf), "x.conf", "nowhere", sub.c_str(), nullptr));
	EXPECT_EQ(found, buf);

	/*
	 * Too long for size: skipped, not cut, even though its cut text names an
	 * existing directory ("<dir>././.").  The shorter next candidate is found.
	 */
	std::string dots;
	for (size_t i = 0; i < 200; i++)
		dots += "./";
	const std::string long_sub = dots + sub;
	const int size = static_cast<int>(found.size()) + 20;
	ASSERT_LT(size, static_cast<int>((dir + long_sub + "/x.conf").size()));
	EXPECT_STREQ(found.c_str(), utils_find_near_exe(buf, size, "x.conf", long_sub.c_str(), sub.c_str(), nullptr));
	EXPECT_STREQ("x.conf", utils_find_near_exe(buf, size, "x.conf", long_sub.c_str(), nullptr));

	/* No candidate fits and neither does the whole name: the name is cut like any strlcpy. */
	EXPECT_STREQ("x.c", utils_find_near_exe(buf, 4, "x.conf", sub.c_str(), nullptr));
	memset(buf, '#', 4);
	utils_find_near_exe(buf, 0, "x.conf", sub.c_str(), nullptr);
	EXPECT_EQ(0, memcmp(buf, "####", 4));
}
