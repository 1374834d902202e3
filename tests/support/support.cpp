#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

const uint8_t support_splice31[31] = {
	0x08, 0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00,
	0x0E, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x07, 0x01, 0xF4, 0x02, 0x58, 0x00, 0x00, 0x01,
};
const char support_splice31_fields[] =
	"splice_insert_type=1, splice_event_id=258, unique_program_id=7, pre_roll_time=500, "
	"break_duration=600, avail_num=0, avails_expected=0, auto_return_flag=1";

std::string support_splice31_hex(void)
{
	std::string out;
	char byte[4];
	for (uint8_t b : support_splice31) {
		snprintf(byte, sizeof byte, "%s%02X", out.empty() ? "" : " ", b);
		out += byte;
	}
	return out;
}

const std::string &support_usage_text(void)
{
	static const std::string text = support_read_file(TARNWICK_SOURCE_DIR "/tests/support/usage.golden");
	return text;
}

std::string support_read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::string support_capture_stderr(const std::function<void()> &fn)
{
	std::string tmpl = testing::TempDir() + "tw_stderr_XXXXXX";
	int fd = mkstemp(tmpl.data());
	EXPECT_GE(fd, 0);
	unlink(tmpl.c_str());
	fflush(stderr);
	int saved = dup(2);
	dup2(fd, 2);
	fn();
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	std::string out;
	char buf[4096];
	ssize_t n;
	lseek(fd, 0, SEEK_SET);
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

support_temp_dir::support_temp_dir(const char *prefix)
{
	std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
	if (mkdtemp(tmpl.data()))
		path = tmpl;
	else
		ADD_FAILURE() << "mkdtemp failed for " << tmpl;
}

support_temp_dir::~support_temp_dir()
{
	/* rm copes with paths longer than PATH_MAX, which some tests build. */
	if (!path.empty())
		(void)!system(("rm -rf '" + path + "'").c_str());
}
