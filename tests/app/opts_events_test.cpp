/*
 * The events-file option under the command-line and options-file rules:
 * prefixes, the later occurrence wins, an options file's reset of the
 * defaults leaves it alone, and the files it may not name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/support/opts_parse.h"
#include "tests/support/support.h"

namespace {

/* Parses args into a fresh record; returns its events file. */
std::string events_file_after(const std::vector<std::string> &args)
{
	std::string out;
	EXPECT_EQ(0, support_opts_parse(args, [&](const app_context *ctx) { out = ctx->opt_events_file; }).rc);
	return out;
}

} // namespace

TEST(OptsEventsFile, CommandLineAndOptionsFiles)
{
	const std::string resets = support_options_file("--port=2\n--log-file-name=x.log\n");
	const std::string sets = support_options_file("--events-file=/var/log/b.jsonl\n");
	struct row {
		const char *name;
		std::vector<std::string> args;
		const char *want;
	} rows[] = {
		{"none by default", {}, ""},
		{"full name", {"--events-file=a.jsonl"}, "a.jsonl"},
		{"prefix, value as the next element", {"--ev", "a.jsonl"}, "a.jsonl"},
		{"the later wins", {"--events-file=a", "--events-file=b"}, "b"},
		{"an empty value: none", {"--events-file=a", "--events-file="}, ""},
		{"an options file's reset of the defaults keeps it", {"--events-file=a", resets}, "a"},
		{"an options file sets it after the command line", {sets, "--events-file=a"}, "/var/log/b.jsonl"},
	};
	for (const row &r : rows)
		EXPECT_EQ(r.want, events_file_after(r.args)) << r.name;
	unlink(resets.c_str());
	unlink(sets.c_str());
}


/*
 * The events file may be neither the log file nor an options file read in
 * the run, by any name, and the log may not be an options file read in the
 * run; that is an option error naming both, checked once every options
 * file is read.  A name too long for its field is refused
 * as the log's is.
 */
TEST(OptsEventsFile, RefusesTheServicesOwnFilesAndOverlongNames)
{
	support_temp_dir d("opts-events");
	const std::string dir = d.path;
	const std::string log = dir + "/service.log";
	std::ofstream(dir + "/other.log") << "";
	ASSERT_EQ(0, link((dir + "/other.log").c_str(), (dir + "/hard.log").c_str()));
	std::ofstream(dir + "/self.opts") << "--events-file=" + dir + "/self.opts\n";
	std::ofstream(dir + "/log.opts") << "--log-file-name=" + dir + "/log.opts\n";
	std::ofstream(dir + "/log-outer.opts") << "--device=1\n" + dir + "/log-inner.opts\n";
	std::ofstream(dir + "/log-inner.opts") << "--log-file-name=" + dir + "/log-outer.opts\n";
	std::ofstream(dir + "/outer.opts") << "--device=1\n" + dir + "/inner.opts\n";
	std::ofstream(dir + "/inner.opts") << "--mode=2\n";
	const std::string same_log = " names the same file as [--log-file-name=";
	const std::string same_opts = " names the same file as the options file [";
	const std::string long_name = "--events-file=" + std::string(4096, 'e');
	struct row {
		const char *name;
		std::vector<std::string> args;
		std::string err; /* the first line; empty: accepted */
	} rows[] = {
		{"the log's name", {"--log-file-name=" + log, "--events-file=" + log},
		 "[--events-file=" + log + "]" + same_log + log + "]"},
		{"the log's name spelt otherwise, neither there yet",
		 {"--log-file-name=" + log, "--events-file=" + dir + "//./x/../service.log"},
		 "[--events-file=" + dir + "//./x/../service.log]" + same_log + log + "]"},
		{"a hard link to the log", {"--log-file-name=" + dir + "/other.log", "--events-file=" + dir + "/hard.log"},
		 "[--events-file=" + dir + "/hard.log]" + same_log + dir + "/other.log]"},
		{"the default log name", {"--events-file=Tarnwick.bmd.git.h.log"},
		 "[--events-file=Tarnwick.bmd.git.h.log]" + same_log + "Tarnwick.bmd.git.h.log]"},
		{"the options file that sets it", {dir + "/self.opts"},
		 "[--events-file=" + dir + "/self.opts]" + same_opts + dir + "/self.opts]"},
		{"an options file read further in", {"--events-file=" + dir + "/inner.opts", dir + "/outer.opts"},
		 "[--events-file=" + dir + "/inner.opts]" + same_opts + dir + "/inner.opts]"},
		{"too long", {long_name}, "[" + long_name + "]"},
		{"the log in the options file that names it", {dir + "/log.opts"},
		 "[--log-file-name=" + dir + "/log.opts]" + same_opts + dir + "/log.opts]"},
		{"the log in the options file that names the one setting it", {dir + "/log-outer.opts"},
		 "[--log-file-name=" + dir + "/log-outer.opts]" + same_opts + dir + "/log-outer.opts]"},
		{"a file of its own", {"--log-file-name=" + log, "--events-file=" + dir + "/events.jsonl", dir + "/outer.opts"}, ""},
		{"no log file: the log's default name is free", {"--log-file-name=", "--events-file=Tarnwick.bmd.git.h.log"}, ""},
	};
	for (const row &r : rows) {
		support_parse_result got = support_opts_parse(r.args);
		if (r.err.empty()) {
			EXPECT_EQ(0, got.rc) << r.name;
			EXPECT_EQ("", got.err) << r.name;
		} else {
			EXPECT_EQ(-1, got.rc) << r.name;
			EXPECT_EQ("ERROR: Incorrect argument! " + r.err + "\n" + support_usage_text(), got.err) << r.name;
		}
	}
}
