/*
 * Checks JSON lines against the published schema, dist/events.schema.json,
 * with the validator tests/support/validate_events.py (Debian's
 * python3-jsonschema, run by /usr/bin/python3).
 */
#ifndef TARNWICK_TESTS_SUPPORT_SCHEMA_CHECK_H
#define TARNWICK_TESTS_SUPPORT_SCHEMA_CHECK_H

#include <string>
#include <vector>

/*
 * The validator's report on each line of the file at path, against the
 * schema's $defs entry def ("event", "decoder_line", "message") or, with
 * def null, its root: empty when every line is valid.
 */
std::string support_schema_faults(const std::string &path, const char *def);

/* The same for lines in memory, one JSON value each. */
std::string support_schema_faults_of(const std::vector<std::string> &lines, const char *def);

#endif
