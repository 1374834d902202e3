/*
 * --min-pre-roll under the command-line and options-file rules: its
 * default, prefixes, the later occurrence wins, an options file's reset of
 * the defaults leaves it alone, a number outside 32 bits is an error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/app_context.h"
#include "app/opts.h"

namespace {

struct parsed {
	int32_t rc;
	int32_t min_pre_roll;
};

parsed parse(const std::vector<std::string> &args)
{
	app_context *ctx = nullptr;
	EXPECT_EQ(0, app_context_create(&ctx));
	std::vector<std::string> store{"tarnwick"};
	store.insert(store.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &s : store)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	testing::internal::CaptureStderr();
	parsed out{opts_parse(ctx, static_cast<int>(store.size()), argv.data()), ctx->opt_min_pre_roll};
	testing::internal::GetCapturedStderr();
	app_context_destroy(&ctx);
	return out;
}

std::string options_file(const std::string &text)
{
	std::string path = testing::TempDir() + "opts_pre_roll_XXXXXX";
	int fd = mkstemp(path.data());
	EXPECT_GE(fd, 0);
	close(fd);
	std::ofstream(path) << text;
	return path;
}

} // namespace

TEST(OptsMinPreRoll, CommandLineAndOptionsFiles)
{
	const std::string resets = options_file("--port=2\n--log-file-name=x.log\n");
	const std::string sets = options_file("--min-pre-roll=8000\n");
	const struct {
		const char *name;
		std::vector<std::string> args;
		int32_t rc, want;
	} rows[] = {
		{"4000 by default", {}, 0, 4000},
		{"full name", {"--min-pre-roll=2000"}, 0, 2000},
		{"prefix, value as the next element", {"--mi", "0"}, 0, 0},
		{"the later wins", {"--min-pre-roll=1", "--min-pre-roll=2"}, 0, 2},
		{"an options file's reset of the defaults keeps it", {"--min-pre-roll=5", resets}, 0, 5},
		{"an options file sets it after the command line", {sets, "--min-pre-roll=5"}, 0, 8000},
		{"strtol's reading", {"--min-pre-roll=12ab"}, 0, 12},
		{"outside 32 bits", {"--min-pre-roll=2147483648"}, -1, 4000},
		{"--m is now ambiguous", {"--m=3"}, -1, 4000},
	};
	for (const auto &r : rows) {
		const parsed p = parse(r.args);
		EXPECT_EQ(r.rc, p.rc) << r.name;
		EXPECT_EQ(r.want, p.min_pre_roll) << r.name;
	}
	unlink(resets.c_str());
	unlink(sets.c_str());
}
