/*
 * tarnwick-scte104 as operators run it: every captured message of the
 * shared file through stdin, arguments, files and raw payloads, joined
 * pieces, bad input, output that cannot be written, and input that
 * would grow memory without end.  Every line it prints must validate
 * against the published schema.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/schema_check.h"
#include "tests/support/support.h"

#ifndef TARNWICK_SCTE104_BIN
#error "TARNWICK_SCTE104_BIN names the command under test"
#endif
#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION is the project's version"
#endif

using json = nlohmann::json;

namespace {

/* Where the tool's standard output goes. */
enum class out_to { pipe, dev_full, closed, gone_reader };

struct tool_run {
	int status; /* exit status; -1 when it did not exit */
	std::string out;
	std::vector<json> lines;
	std::string err;
};

/* The vector 1 message (a splice request and a tier) with its descriptor. */
const char splice_and_tier[] = "08ffff002400000000000000020101000e020000123445670000012c010201010f00020234";

/*
 * Runs the tool on args with stdin read from stdin_path; the lines it
 * prints are checked against the schema.  With as_limit, its address
 * space is limited to that many bytes; with cwd, it runs there.
 */
tool_run run_tool(const std::vector<std::string> &args, const std::string &stdin_path,
		  out_to out = out_to::pipe, rlim_t as_limit = 0, const std::string &cwd = "")
{
	support_temp_dir dir("tw-tool");
	const std::string err_path = dir / "err.txt";
	int fds[2] = {-1, -1};
	if (out == out_to::pipe || out == out_to::gone_reader) {
		EXPECT_EQ(0, pipe(fds));
		/* No reader at all, before the tool can write a byte. */
		if (out == out_to::gone_reader)
			close(fds[0]);
	}
	pid_t pid = fork();
	if (pid == 0) {
		int in = open(stdin_path.c_str(), O_RDONLY);
		int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0)
			_exit(127);
		switch (out) {
		case out_to::pipe:
			close(fds[0]);
			dup2(fds[1], 1);
			break;
		case out_to::gone_reader:
			signal(SIGPIPE, SIG_IGN); /* kept across exec */
			dup2(fds[1], 1);
			break;
		case out_to::dev_full:
			dup2(open("/dev/full", O_WRONLY), 1);
			break;
		case out_to::closed:
			close(1);
			break;
		}
		if (!cwd.empty() && chdir(cwd.c_str()) != 0)
			_exit(125);
		if (as_limit != 0) {
			struct rlimit lim = {as_limit, as_limit};
			if (setrlimit(RLIMIT_AS, &lim) != 0)
				_exit(126);
		}
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(TARNWICK_SCTE104_BIN));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	tool_run r;
	if (out == out_to::pipe) {
		close(fds[1]);
		char buf[65536];
		for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
			r.out.append(buf, static_cast<size_t>(n));
		close(fds[0]);
	} else if (out == out_to::gone_reader) {
		close(fds[1]);
	}
	int ws = 0;
	waitpid(pid, &ws, 0);
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
	r.err = support_read_file(err_path);
	/* JSON lines, unless it printed its usage text or version. */
	std::istringstream lines(r.out.rfind('{', 0) == 0 ? r.out : "");
	std::vector<std::string> text;
	for (std::string line; std::getline(lines, line);) {
		text.push_back(line);
		json j = json::parse(line, nullptr, false);
		EXPECT_FALSE(j.is_discarded()) << line;
		r.lines.push_back(j);
	}
	if (!text.empty()) {
		EXPECT_EQ("", support_schema_faults_of(text, "decoder_line"));
	}
	return r;
}

/* A file holding text, in a directory that lives as long as the test. */
struct test_files {
	support_temp_dir dir{"tw-tool-in"};
	std::string put(const std::string &name, const std::string &text)
	{
		std::ofstream(dir / name, std::ios::binary) << text;
		return dir / name;
	}
};

std::string vectors_input()
{
	std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/scte104/data/scte104-vectors.json");
	const json file = json::parse(in);
	std::string input;
	for (const json &v : file["vectors"])
		input += v["bytes"].get<std::string>() + "\n";
	return input;
}

/* Built with a sanitizer, as the command under test is. */
bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	return true;
#else
	return false;
#endif
}

} // namespace

TEST(Scte104Tool, DecodesEveryCapturedMessage)
{
	test_files files;
	const std::string input = vectors_input();
	tool_run r = run_tool({}, files.put("in.txt", input));
	EXPECT_EQ(0, r.status) << r.err;
	EXPECT_EQ("", r.err);
	const json vectors = json::parse(std::ifstream(std::string(TARNWICK_SOURCE_DIR) +
						       "/tests/scte104/data/scte104-vectors.json"))["vectors"];
	ASSERT_EQ(vectors.size(), r.lines.size());
	std::set<std::string> names;
	for (size_t i = 0; i < r.lines.size(); i++) {
		const json &l = r.lines[i];
		EXPECT_EQ(vectors[i]["bytes"], l["payload"]);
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
	test_files files;
	const std::string long_bad = std::string(30, 'a') + "\x1b[2J" + std::string(100, 'b');
	tool_run r = run_tool({}, files.put("in.txt", support_splice31_hex() + "\n"
							      "\n"
							      "08fg\n"
							      "0x0800\n"
							      "080\n"
							      "08\\ff\t\x01\xc3\xa9\n" +
							      long_bad + "\n"));
	EXPECT_EQ(1, r.status);
	ASSERT_EQ(2u, r.lines.size());
	EXPECT_EQ("accepted", r.lines[0]["check"]);
	EXPECT_EQ(258, r.lines[0]["message"]["operations"][0]["splice_event_id"]);
	EXPECT_EQ("0800", r.lines[1]["payload"]);
	/* The echo: a short prefix, every byte but printable ASCII escaped. */
	EXPECT_EQ("tarnwick-scte104: line 3 is not hex: 08fg\n"
		  "tarnwick-scte104: line 5 is not hex: 080\n"
		  "tarnwick-scte104: line 6 is not hex: 08\\\\ff\\x09\\x01\\xc3\\xa9\n"
		  "tarnwick-scte104: line 7 is not hex: " +
			  std::string(30, 'a') + "\\x1b[2Jbbbbbb... (134 bytes)\n",
		  r.err);
}

/*
 * Inputs in the order given: hex arguments, files of hex lines, "-" for
 * standard input, "--" ending the options, raw payloads with --binary.
 */
TEST(Scte104Tool, ArgumentsFilesStdinAndBinaryPayloads)
{
	test_files files;
	const std::string hex_file = files.put("cues.txt", "0800\n  0x08 ff ff 00 0c 00 00 00 00 00 00 00 00\n");
	const std::string raw = files.put("cue.bin", std::string("\x08\xff\xff\x00\x0c\0\0\0\0\0\0\0\0", 13));
	const std::string stdin_file = files.put("stdin.txt", "09ff\n");
	files.put("-v", "0a\n");
	const std::string big = files.put("big.bin", std::string((1 << 20) + 1, '\x08'));

	tool_run r = run_tool({"0801", hex_file, "--binary", raw, "-", "--binary=" + raw, "--", "-v", "-",
			       "zz\x1b"},
			      stdin_file, out_to::pipe, 0, files.dir.path);
	EXPECT_EQ(1, r.status);
	std::vector<std::string> payloads;
	for (const json &l : r.lines)
		payloads.push_back(l["payload"]);
	/* stdin is read once: the second "-" finds it at its end. */
	EXPECT_EQ((std::vector<std::string>{"0801", "0800", "08ffff000c0000000000000000", "08ffff000c0000000000000000",
					    "09ff", "08ffff000c0000000000000000", "0a"}),
		  payloads);
	EXPECT_EQ("tarnwick-scte104: argument 10 is not hex, nor a file: zz\\x1b\n", r.err);
	ASSERT_GE(r.lines.size(), 5u);
	EXPECT_EQ(1, r.lines[4]["message"]["payload_descriptor"][0]["duplicate_msg"]);

	/* Too large a raw payload, a folder, and a missing file: each reported, the rest decoded. */
	tool_run faults = run_tool({"--binary", big, files.dir.path, "--binary", files.dir / "none", "0800"},
				   "/dev/null");
	EXPECT_EQ(1, faults.status);
	ASSERT_EQ(1u, faults.lines.size());
	EXPECT_EQ("tarnwick-scte104: " + big + " is larger than 1048576 bytes: skipped\n"
		  "tarnwick-scte104: cannot read " + files.dir.path + ": Is a directory\n"
		  "tarnwick-scte104: cannot open " + files.dir / "none" + ": No such file or directory\n",
		  faults.err);
}

/* --join: the payloads as the packets of one frame, consecutive pieces joined into one message. */
TEST(Scte104Tool, JoinDecodesPiecesAsOneMessage)
{
	const std::string message = std::string(splice_and_tier).substr(2);
	const std::string first = "0a" + message.substr(0, 38), last = "0c" + message.substr(38);
	tool_run r = run_tool({"--join", first, last, "08ffff000c0000000000000000"}, "/dev/null");
	EXPECT_EQ(0, r.status) << r.err;
	ASSERT_EQ(2u, r.lines.size());
	EXPECT_EQ(json::array({first, last}), r.lines[0]["payloads"]);
	EXPECT_EQ("size=20 < 31", r.lines[0]["check"]);
	const json &m = r.lines[0]["message"];
	EXPECT_FALSE(m.contains("error")) << m.dump();
	EXPECT_EQ(2u, m["payload_descriptor"].size());
	EXPECT_EQ(0x234, m["operations"][1]["tier"]);
	EXPECT_EQ(json::array({"08ffff000c0000000000000000"}), r.lines[1]["payloads"]);

	/* Without --join each piece is a message of its own, the first incomplete. */
	tool_run apart = run_tool({first, last}, "/dev/null");
	ASSERT_EQ(2u, apart.lines.size());
	EXPECT_EQ("messageSize", apart.lines[0]["message"]["error"]["field"]);
}

TEST(Scte104Tool, OptionsAndUsageErrors)
{
	tool_run version = run_tool({"--version"}, "/dev/null");
	EXPECT_EQ(0, version.status);
	EXPECT_EQ(std::string("tarnwick-scte104 ") + TARNWICK_VERSION + "\n", version.out);

	tool_run help = run_tool({"0800", "--help"}, "/dev/null");
	EXPECT_EQ(0, help.status);
	EXPECT_EQ(0u, help.out.find("Usage: tarnwick-scte104 ")) << help.out;

	struct usage_case {
		std::vector<std::string> args;
		const char *message;
	};
	for (const usage_case &c : {usage_case{{"0800", "--frob"}, "unknown option --frob"},
				    usage_case{{"-x\x07"}, "unknown option -x\\x07"},
				    usage_case{{"--binary"}, "option --binary needs a FILE"},
				    usage_case{{"--binary="}, "option --binary needs a FILE"}}) {
		SCOPED_TRACE(c.message);
		tool_run r = run_tool(c.args, "/dev/null");
		EXPECT_EQ(2, r.status);
		EXPECT_EQ("", r.out);
		EXPECT_EQ(0u, r.err.find(std::string("tarnwick-scte104: ") + c.message + "\nUsage: ")) << r.err;
	}
}

/* Output that cannot be written is an error, whenever it shows: at the first line or later on. */
TEST(Scte104Tool, FailedWritesExitTwo)
{
	test_files files;
	std::string many;
	for (int i = 0; i < 200; i++)
		many += vectors_input();
	const std::string input = files.put("many.txt", many);
	struct write_case {
		const char *name;
		out_to out;
		std::vector<std::string> args;
		const char *reason;
	};
	for (const write_case &c : {write_case{"/dev/full, one line", out_to::dev_full, {splice_and_tier},
					       "No space left on device"},
				    write_case{"/dev/full, many lines", out_to::dev_full, {}, "No space left on device"},
				    write_case{"stdout closed", out_to::closed, {splice_and_tier}, "Bad file descriptor"},
				    write_case{"reader gone, SIGPIPE ignored", out_to::gone_reader, {splice_and_tier},
					       "Broken pipe"},
				    write_case{"reader gone, many lines", out_to::gone_reader, {}, "Broken pipe"}}) {
		SCOPED_TRACE(c.name);
		tool_run r = run_tool(c.args, input, c.out);
		EXPECT_EQ(2, r.status);
		EXPECT_EQ(std::string("tarnwick-scte104: cannot write standard output: ") + c.reason + "\n", r.err);
	}
}

/*
 * Input never grows memory: under a 1 GiB address space, /dev/zero ends
 * with a message, and a line longer than the limit is reported and
 * skipped while the lines after it are decoded.
 */
TEST(Scte104Tool, InputIsBounded)
{
	/* A sanitizer reserves terabytes of address space: there the limit is left out. */
	const rlim_t gib = sanitized() ? 0 : rlim_t{1} << 30;
	tool_run zero = run_tool({}, "/dev/zero", out_to::pipe, gib);
	EXPECT_EQ(1, zero.status);
	EXPECT_EQ("tarnwick-scte104: line 1 holds a NUL byte: standard input is not text, the rest of it is skipped\n",
		  zero.err);

	test_files files;
	const std::string input = files.put("long.txt", "0800\n" + std::string(3 << 20, '0') + "\n0801\n");
	tool_run r = run_tool({"-", input}, input, out_to::pipe, gib);
	EXPECT_EQ(1, r.status);
	ASSERT_EQ(4u, r.lines.size());
	EXPECT_EQ("0801", r.lines[3]["payload"]);
	EXPECT_EQ("tarnwick-scte104: line 2 is longer than 1048576 characters: skipped\n"
		  "tarnwick-scte104: " + input + " line 2 is longer than 1048576 characters: skipped\n",
		  r.err);
}
