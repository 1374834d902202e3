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

#include "tests/support/opts_parse.h"

namespace {

struct parsed {
	int32_t rc;
	int32_t min_pre_roll;
};

parsed parse(const std::vector<std::string> &args)
{
	parsed out{};
	out.rc = support_opts_parse(args, [&](const app_context *ctx) { out.min_pre_roll = ctx->opt_min_pre_roll; }).rc;
	return out;
}

} // namespace

TEST(OptsMinPreRoll, CommandLineAndOptionsFiles)
{
	const std::string resets = support_options_file("--port=2\n--log-file-name=x.log\n");
	const std::string sets = support_options_file("--min-pre-roll=8000\n");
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
