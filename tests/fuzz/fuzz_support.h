/*
 * What the fuzz targets share: a check that stops the run where it fails,
 * and a log that takes the lines of the code under test without echoing
 * them (they are that code's output, not the fuzzer's).
 */
#ifndef TARNWICK_TESTS_FUZZ_FUZZ_SUPPORT_H
#define TARNWICK_TESTS_FUZZ_FUZZ_SUPPORT_H

#include "log/log.h"

/* A failed check is a finding: the fuzzer records the input that made it. */
static inline void must(bool ok)
{
	if (!ok)
		__builtin_trap();
}

/* Opens the log with no file and no echo. */
static inline void fuzz_quiet_log(void)
{
	log_set_echo(0);
	log_open("", 0);
}

#endif
