/*
 * Test helper: routes the log into a file of a fresh temporary directory
 * and hands back what was written, one entry per line, as the prefix
 * character, a blank and the message ("! tag: text"), the timestamp
 * checked and removed.
 */
#ifndef TARNWICK_TESTS_SUPPORT_LOG_CAPTURE_H
#define TARNWICK_TESTS_SUPPORT_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "tests/support/support.h"

struct log_capture {
	support_temp_dir dir{"tw-logcap"};
	std::string path;
	bool open = false;

	log_capture()
	{
		if (dir.path.empty())
			return;
		path = dir / "log";
		log_set_echo(0);
		/* An interval beyond the epoch time: the file is never rotated away. */
		const int r = log_open(path.c_str(), INT32_MAX);
		EXPECT_EQ(0, r) << "log_open";
		open = r == 0;
	}

	/* Closes the log, which drains it, and returns its lines. */
	std::vector<std::string> lines()
	{
		std::vector<std::string> out;
		if (open) {
			EXPECT_EQ(0, log_close());
			open = false;
		}
		/* Each '9' stands for a digit, '?' for the prefix character. */
		static const std::string stamp = "? [9999-99-99 99:99:99.999] ";
		std::ifstream in(path);
		for (std::string line; std::getline(in, line);) {
			bool ok = line.size() >= stamp.size();
			for (size_t i = 1; ok && i < stamp.size(); i++)
				ok = stamp[i] == '9' ? line[i] >= '0' && line[i] <= '9' : line[i] == stamp[i];
			if (ok)
				out.push_back(line.substr(0, 1) + " " + line.substr(stamp.size()));
			else
				ADD_FAILURE() << "not a log line: " << line;
		}
		return out;
	}

	~log_capture()
	{
		/* The directory goes afterwards, with the file in it. */
		if (open)
			log_close();
	}

	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;
};

#endif
