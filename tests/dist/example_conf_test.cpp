// The example options file that the package installs must parse as it stands,
// and every option it shows commented out must parse once uncommented.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/app_context.h"
#include "app/opts.h"

namespace {

const std::string example_path = TARNWICK_SOURCE_DIR "/dist/example.conf";

struct parsed {
	int32_t result;
	std::string err;
	app_context *ctx;
};

parsed parse_file(const std::string &path)
{
	parsed p{};
	EXPECT_EQ(0, app_context_create(&p.ctx));
	/* As the unit runs instance 3. */
	std::string arg0 = "tarnwick", arg1 = "--nodemonize", arg2 = "--device=3", arg3 = path;
	char *argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
	testing::internal::CaptureStderr();
	p.result = opts_parse(p.ctx, 4, argv);
	p.err = testing::internal::GetCapturedStderr();
	return p;
}

TEST(ExampleConf, ParsesWithoutMessagesAndSelectsACapture)
{
	parsed p = parse_file(example_path);
	EXPECT_EQ(0, p.result);
	EXPECT_EQ("", p.err);
	// A file whose parse failed is not recorded: this proves the nested parse took it.
	EXPECT_STREQ(example_path.c_str(), p.ctx->opt_file_path);
	// The instance's device stands: a copy for instance 2 must not watch device 1.
	EXPECT_EQ(3, p.ctx->opt_device);
	// Mode 0 matches nothing: the example would never capture.
	EXPECT_GT(p.ctx->opt_mode, 0);
	// The unit runs in the instance's log directory: the log name must be relative.
	EXPECT_NE('\0', p.ctx->opt_log_file_name[0]);
	EXPECT_NE('/', p.ctx->opt_log_file_name[0]);
	EXPECT_GT(p.ctx->opt_log_rotate_interval, 0);
	EXPECT_EQ(1, p.ctx->opt_nodemonize);
	EXPECT_EQ(0, p.ctx->opt_demonize);
	app_context_destroy(&p.ctx);
}

TEST(ExampleConf, CommentedOutOptionsParseOnceUncommented)
{
	std::ifstream in(example_path);
	ASSERT_TRUE(in) << example_path;
	std::ostringstream out;
	int uncommented = 0;
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("#--", 0) == 0) {
			line.erase(0, 1);
			uncommented++;
		}
		out << line << '\n';
	}
	ASSERT_GT(uncommented, 0);

	char path[] = "/tmp/tarnwick-example-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	std::string text = out.str();
	ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
	close(fd);

	parsed p = parse_file(path);
	unlink(path);
	EXPECT_EQ(0, p.result);
	EXPECT_EQ("", p.err);
	EXPECT_STREQ(path, p.ctx->opt_file_path);
	EXPECT_EQ(1, p.ctx->opt_demonize);
	EXPECT_EQ(1, p.ctx->opt_realtime_io);
	EXPECT_EQ(1, p.ctx->opt_debug);
	app_context_destroy(&p.ctx);
}

} // namespace
