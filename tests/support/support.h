/*
 * What several test files share: the sample splice request, the usage
 * text, reading a file, capturing stderr and a temporary directory.
 * Failures inside a helper are reported to GoogleTest as the test's own.
 */
#ifndef TARNWICK_TESTS_SUPPORT_SUPPORT_H
#define TARNWICK_TESTS_SUPPORT_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>

/* The smallest accepted payload: one splice request, messageSize 30. */
extern const uint8_t support_splice31[31];
/* Its fields as the accepted request's log line shows them. */
extern const char support_splice31_fields[];
/* Its bytes as the scenarios and the decoder tool read them: "08 FF FF 00 1E ...". */
std::string support_splice31_hex(void);

/* The usage text exactly as the service writes it (tests/support/usage.golden). */
const std::string &support_usage_text(void);

/* The whole file, bytes unchanged; empty when it cannot be read. */
std::string support_read_file(const std::string &path);

/* Runs fn with descriptor 2 on a temporary file; returns what was written there. */
std::string support_capture_stderr(const std::function<void()> &fn);

/* A fresh directory below the system's temporary one, removed with all it holds. */
struct support_temp_dir {
	std::string path; /* empty when it could not be made (a failure is reported) */

	explicit support_temp_dir(const char *prefix = "tw-test");
	~support_temp_dir();
	std::string operator/(const std::string &name) const { return path + "/" + name; }

	support_temp_dir(const support_temp_dir &) = delete;
	support_temp_dir &operator=(const support_temp_dir &) = delete;
};

#endif
