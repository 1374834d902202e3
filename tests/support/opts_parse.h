/*
 * One parse of a command line into a fresh process record, for the tests
 * of the options: its result, what it wrote to stderr and whatever the
 * caller reads from the record before it is released; and a temporary
 * options file.  Header only: the tests that use it link the options
 * module themselves.
 */
#ifndef TARNWICK_TESTS_SUPPORT_OPTS_PARSE_H
#define TARNWICK_TESTS_SUPPORT_OPTS_PARSE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/opts.h"
#include "core/app_context.h"
#include "tests/support/support.h"

struct support_parse_result {
	int32_t rc;      /* opts_parse's result */
	std::string err; /* what it wrote to stderr */
};

/*
 * Parses "tarnwick" followed by args into a new record, hands the record
 * to inspect (when given) and releases it.
 */
inline support_parse_result support_opts_parse(const std::vector<std::string> &args,
					       const std::function<void(const app_context *)> &inspect = {})
{
	app_context *ctx = nullptr;
	EXPECT_EQ(0, app_context_create(&ctx));
	std::vector<std::string> store{"tarnwick"};
	store.insert(store.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (std::string &s : store)
		argv.push_back(s.data());
	argv.push_back(nullptr);
	support_parse_result r{};
	r.err = support_capture_stderr(
		[&] { r.rc = opts_parse(ctx, static_cast<int>(store.size()), argv.data()); });
	if (inspect)
		inspect(ctx);
	app_context_destroy(&ctx);
	return r;
}

/* A new temporary file holding text; the caller unlinks it. */
inline std::string support_options_file(const std::string &text)
{
	std::string path = testing::TempDir() + "opts_file_XXXXXX";
	int fd = mkstemp(path.data());
	EXPECT_GE(fd, 0);
	if (fd >= 0)
		close(fd);
	std::ofstream(path) << text;
	return path;
}

#endif
