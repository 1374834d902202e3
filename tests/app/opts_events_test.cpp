/*
 * The events-file option under the command-line and options-file rules:
 * prefixes, the later occurrence wins, and an options file's reset of the
 * defaults leaves it alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/app_context.h"
#include "app/opts.h"

namespace {

/* Parses args into a fresh record; returns its events file. */
std::string events_file_after(const std::vector<std::string> &args)
{
	app_context *ctx = nullptr;
	EXPECT_EQ(0, app_context_create(&ctx));
	std::vector<std::string> store{"tarnwick"};
	store.insert(store.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &s : store)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	EXPECT_EQ(0, opts_parse(ctx, static_cast<int>(store.size()), argv.data()));
	std::string out = ctx->opt_events_file;
	app_context_destroy(&ctx);
	return out;
}

std::string options_file(const std::string &text)
{
	std::string path = testing::TempDir() + "opts_events_XXXXXX";
	int fd = mkstemp(path.data());
	EXPECT_GE(fd, 0);
	close(fd);
	std::ofstream(path) << text;
	return path;
}

} // namespace

TEST(OptsEventsFile, CommandLineAndOptionsFiles)
{
	const std::string resets = options_file("--port=2\n--log-file-name=x.log\n");
	const std::string sets = options_file("--events-file=/var/log/b.jsonl\n");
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
