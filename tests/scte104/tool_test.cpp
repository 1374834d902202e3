/*
 * tarnwick-scte104 as operators run it: every captured message of the
 * shared file through stdin, and a line that is not hex.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/support.h"

#ifndef TARNWICK_SCTE104_BIN
#error "TARNWICK_SCTE104_BIN names the command under test"
#endif

using json = nlohmann::json;

namespace {

struct tool_run {
	int status;
	std::vector<json> lines;
	std::string err;
};

tool_run run_tool(const std::string &input, const std::string &args = "")
{
	/* Cases run as processes of their own, at once: each its own files. */
	const std::string dir = testing::TempDir() + std::to_string(getpid()) + "-";
	{
		std::ofstream(dir + "tool_in.txt") << input;
	}
	std::string cmd = std::string(TARNWICK_SCTE104_BIN) + " " + args + " <" + dir + "tool_in.txt 2>" +
			  dir + "tool_err.txt";
	tool_run r;
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	char buf[4096];
	for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, n);
	int ws = p ? pclose(p) : -1;
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
	std::istringstream in(out);
	for (std::string line; std::getline(in, line);)
		r.lines.push_back(json::parse(line));
	r.err = support_read_file(dir + "tool_err.txt");
	return r;
}

} // namespace

TEST(Scte104Tool, DecodesEveryCapturedMessage)
{
	std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/scte104/data/scte104-vectors.json");
	const json file = json::parse(in);
	std::string input;
	for (const json &v : file["vectors"])
		input += v["bytes"].get<std::string>() + "\n";

	tool_run r = run_tool(input);
	EXPECT_EQ(0, r.status) << r.err;
	EXPECT_EQ("", r.err);
	ASSERT_EQ(file["vectors"].size(), r.lines.size());
	std::set<std::string> names;
	for (size_t i = 0; i < r.lines.size(); i++) {
		const json &l = r.lines[i];
		EXPECT_EQ(file["vectors"][i]["bytes"], l["payload"]);
		EXPECT_TRUE(l["check"].is_string());
		EXPECT_TRUE(l["message"]["kind"].is_string()) << l.dump();
		for (const json &op : l["message"].value("operations", json::array())) {
			names.insert(op["name"]);
			/* A section for each splice (but type 0), time_signal and splice_null request. */
			const int id = op["opID"];
			const bool maps = (id == 0x0101 && op["splice_insert_type"] != 0) || id == 0x0102 ||
					  id == 0x0104;
			EXPECT_EQ(maps, op.contains("scte35")) << op.dump();
			if (maps) {
				EXPECT_TRUE(op["scte35"].is_string()) << op.dump();
			}
		}
	}
	EXPECT_EQ("/DAgAAAAAAAA/yNADwUAABI0f//+ACky4EVnAQIAAFBqZ0s=",
		  r.lines[1]["message"]["operations"][0]["scte35"]);
	/* Every decoded operation the real messages carry, by name. */
	for (const char *name : {"splice_request_data", "splice_null_request_data", "time_signal_request_data",
				 "insert_descriptor_request_data", "insert_DTMF_descriptor_request_data",
				 "insert_avail_descriptor_request_data",
				 "insert_segmentation_descriptor_request_data",
				 "proprietary_command_request_data", "insert_tier_data", "insert_time_descriptor",
				 "user_defined"})
		EXPECT_EQ(1u, names.count(name)) << name;
}

TEST(Scte104Tool, NotHexExitsOneAndDecodesTheRest)
{
	tool_run r = run_tool(support_splice31_hex() + "\n"
			      "\n"
			      "08fg\n"
			      "0x0800\n"
			      "080\n");
	EXPECT_EQ(1, r.status);
	ASSERT_EQ(2u, r.lines.size());
	EXPECT_EQ("accepted", r.lines[0]["check"]);
	EXPECT_EQ(258, r.lines[0]["message"]["operations"][0]["splice_event_id"]);
	EXPECT_EQ("0800", r.lines[1]["payload"]);
	EXPECT_EQ("tarnwick-scte104: line 3 is not hex: 08fg\n"
		  "tarnwick-scte104: line 5 is not hex: 080\n",
		  r.err);

	tool_run args = run_tool("", "0800 zz");
	EXPECT_EQ(1, args.status);
	EXPECT_EQ(1u, args.lines.size());
}
