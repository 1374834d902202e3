/*
 * Schema checks of JSON lines.  See tests/support/schema_check.h.
 */
#include "tests/support/schema_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/support.h"

std::string support_schema_faults(const std::string &path, const char *def)
{
	const std::string src = TARNWICK_SOURCE_DIR;
	std::string cmd = "/usr/bin/python3 '" + src + "/tests/support/validate_events.py' '" + src +
			  "/dist/events.schema.json' ";
	if (def != nullptr)
		cmd += std::string("--def ") + def + " ";
	cmd += "'" + path + "' 2>&1";
	std::string report;
	FILE *p = popen(cmd.c_str(), "r");
	if (p == nullptr)
		return "cannot run the validator: " + cmd;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
		report.append(buf, n);
	const int status = pclose(p);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		if (report.empty())
			report = "validator failed (status " + std::to_string(status) + "): " + cmd;
	} else if (!report.empty()) {
		report = "validator passed but said: " + report;
	}
	return report;
}

std::string support_schema_faults_of(const std::vector<std::string> &lines, const char *def)
{
	support_temp_dir dir("tw-schema");
	const std::string path = dir / "lines.jsonl";
	{
		std::ofstream out(path);
		for (const std::string &line : lines)
			out << line << '\n';
	}
	return support_schema_faults(path, def);
}
