/*
 * The events writer: order, rotation by the log's rule, the bounded
 * queue that drops and counts instead of waiting, batches, and the files
 * it refuses or cannot write.  Each case runs in a process of its own, so
 * the time of the last rotation starts at 0.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "events/events.h"
#include "log/log.h"
#include "tests/support/support.h"
#include "tests/support/thread_hold.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

/* A temporary directory for one case, as a path the tests can join names to. */
struct temp_dir {
	support_temp_dir dir{"tw-events"};
	fs::path path{dir.path};
};

std::vector<json> lines_of(const fs::path &p)
{
	std::vector<json> out;
	std::ifstream in(p);
	for (std::string line; std::getline(in, line);)
		out.push_back(json::parse(line));
	return out;
}

void put_numbered(int n)
{
	nlohmann::ordered_json e = events_new("test");
	e["n"] = n;
	events_put(std::move(e));
}

} // namespace

TEST(Events, ClosedCallsDoNothing)
{
	EXPECT_FALSE(events_enabled());
	put_numbered(1);
	events_capture_stopped();
	events_frame_dropped();
	EXPECT_EQ(-1, events_close());
	EXPECT_EQ(-EINVAL, events_open("", 0));
}

/*
 * The first write moves an earlier file aside under the rotation's local
 * time; the new file gets the events, in order, with their common fields.
 * (An hour's interval: with 0, a batch written after the next second
 * would rotate again, which a slow run, under a sanitizer, can reach.)
 */
TEST(Events, FirstWriteRotatesAndKeepsOrder)
{
	temp_dir d;
	const fs::path file = d.path / "sub" / "events.jsonl";
	fs::create_directories(file.parent_path());
	std::ofstream(file) << "earlier run\n";

	events_set_device("Card (1)");
	events_set_mode(nullptr);
	ASSERT_EQ(0, events_open(file.c_str(), 3600));
	EXPECT_EQ(-EBUSY, events_open(file.c_str(), 3600));
	const time_t before = time(nullptr);
	for (int i = 0; i < 100; i++)
		put_numbered(i);
	ASSERT_EQ(0, events_close());
	const time_t after = time(nullptr);

	std::vector<json> lines = lines_of(file);
	ASSERT_EQ(100u, lines.size());
	for (int i = 0; i < 100; i++) {
		EXPECT_EQ(i, lines[i]["n"]);
		EXPECT_EQ("test", lines[i]["event"]);
		EXPECT_EQ("Card (1)", lines[i]["device"]);
		EXPECT_TRUE(lines[i]["mode"].is_null());
	}
	int rotated = 0;
	for (const auto &entry : fs::directory_iterator(file.parent_path())) {
		std::string name = entry.path().filename();
		if (name == "events.jsonl")
			continue;
		bool in_time = false;
		for (time_t t = before; t <= after; t++) {
			char suffix[32];
			struct tm tm;
			localtime_r(&t, &tm);
			strftime(suffix, sizeof suffix, "events.jsonl-%Y%m%d_%H%M%S", &tm);
			in_time = in_time || name == suffix;
		}
		EXPECT_TRUE(in_time) << name;
		std::ifstream in(entry.path());
		std::stringstream ss;
		ss << in.rdbuf();
		EXPECT_EQ("earlier run\n", ss.str());
		rotated++;
	}
	EXPECT_EQ(1, rotated);
}

/* An interval beyond the epoch time: the earlier file is appended to, not moved. */
TEST(Events, LongIntervalAppends)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	std::ofstream(file) << "{\"earlier\":1}\n";
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	events_set_mode("1080i50");
	events_put(events_new("capture_started"));
	ASSERT_EQ(0, events_close());
	std::vector<json> lines = lines_of(file);
	ASSERT_EQ(2u, lines.size());
	EXPECT_EQ("capture_started", lines[1]["event"]);
	EXPECT_EQ("1080i50", lines[1]["mode"]);
	EXPECT_EQ(1, std::distance(fs::directory_iterator(d.path), fs::directory_iterator()));
}

/*
 * Producers faster than the writer: whatever the queue cannot take is
 * counted, reported in events_dropped events, and nothing is lost
 * unaccounted; dropped frames are reported the same way.
 */
TEST(Events, FullQueueDropsAndCounts)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	const int puts = 20 * EVENTS_QUEUE_LIMIT;
	for (int i = 0; i < puts; i++)
		put_numbered(i);
	for (int i = 0; i < 7; i++)
		events_frame_dropped();
	ASSERT_EQ(0, events_close());

	uint64_t written = 0, reported = 0, frames = 0;
	int last = -1;
	for (const json &e : lines_of(file)) {
		if (e["event"] == "test") {
			EXPECT_LT(last, e["n"].get<int>());
			last = e["n"];
			written++;
		} else if (e["event"] == "events_dropped") {
			reported += e["count"].get<uint64_t>();
		} else if (e["event"] == "frames_dropped") {
			frames += e["count"].get<uint64_t>();
		}
	}
	EXPECT_EQ(static_cast<uint64_t>(puts), written + events_dropped_total());
	EXPECT_EQ(events_dropped_total(), reported);
	EXPECT_EQ(7u, frames);
}

/*
 * A FIFO at the path is refused, never opened blocking: the log says so
 * once, and once the path is free again it says how many events were lost.
 */
TEST(Events, UnwritablePathIsReportedOnceThenRecovery)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	const fs::path log = d.path / "service.log";
	ASSERT_EQ(0, mkfifo(file.c_str(), 0644));
	log_set_echo(0);
	ASSERT_EQ(0, log_open(log.c_str(), INT32_MAX));
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	const std::string failed = "events_writer: cannot write " + file.string() + ": not a regular file";
	put_numbered(1);
	put_numbered(2);
	for (int i = 0; i < 500 && support_read_file(log).find(failed) == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	put_numbered(3);
	for (int i = 0; i < 50; i++) /* a few more batches against the FIFO: no second report */
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	fs::remove(file);
	put_numbered(4);
	ASSERT_EQ(0, events_close());
	ASSERT_EQ(0, log_close());

	const std::string text = support_read_file(log);
	EXPECT_EQ(text.find(failed), text.rfind(failed)) << text;
	EXPECT_NE(text.find("! ["), std::string::npos) << text;
	std::vector<json> lines = lines_of(file);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(4, lines.back()["n"]);
	const size_t lost = 4 - lines.size();
	EXPECT_NE(text.find("events_writer: writing " + file.string() + " again, " + std::to_string(lost) +
			    " events lost"),
		  std::string::npos)
		<< text;
}

namespace {

size_t line_count(const fs::path &p)
{
	const std::string text = support_read_file(p);
	return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

/*
 * Everything queued while the writer was held is one batch: one wake-up
 * and one write of whole lines, however many events it holds.
 */
TEST(Events, OneWritePerBatch)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	put_numbered(0);
	for (int i = 0; i < 500 && line_count(file) < 1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	ASSERT_EQ(1u, line_count(file));
	{
		const pid_t writer = support_thread_id("events_writer");
		support_thread_hold hold("events_writer");
		ASSERT_TRUE(hold.held());
		for (int i = 1; i <= 2000; i++)
			put_numbered(i);
		const uint64_t before = support_thread_writes(writer);
		hold.release();
		for (int i = 0; i < 1000 && line_count(file) < 2001; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		EXPECT_EQ(1u, support_thread_writes(writer) - before);
	}
	ASSERT_EQ(0, events_close());
	std::vector<json> lines = lines_of(file);
	ASSERT_EQ(2001u, lines.size());
	for (int i = 0; i <= 2000; i++)
		EXPECT_EQ(i, lines[i]["n"]);
}

/*
 * Under a file size limit the writer is not killed by SIGXFSZ: the limit
 * is a write failure reported once, the file keeps whole lines, and the
 * events that never got in are counted in the log at the close.
 */
TEST(Events, FileSizeLimitIsAWriteFailureCountedAtTheClose)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	const fs::path log = d.path / "service.log";
	log_set_echo(0);
	ASSERT_EQ(0, log_open(log.c_str(), INT32_MAX));
	struct rlimit before;
	ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
	/* The soft limit only, so that it can be raised again without privilege. */
	struct rlimit limit = {4000, before.rlim_max};
	ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
	/* The limit is the process's: the next test must not inherit it. */
	struct restore {
		struct rlimit was;
		~restore() { setrlimit(RLIMIT_FSIZE, &was); }
	} restore_limit{before};
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	const int puts = 200;
	for (int i = 0; i < puts; i++) {
		put_numbered(i);
		if (i % 20 == 0) /* several batches: the failure is still reported once */
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	ASSERT_EQ(0, events_close());
	ASSERT_EQ(0, log_close());

	const std::string events = support_read_file(file);
	ASSERT_FALSE(events.empty());
	EXPECT_LE(events.size(), 4000u);
	EXPECT_EQ('\n', events.back());
	const size_t written = lines_of(file).size();
	const std::string text = support_read_file(log);
	const std::string failed = "events_writer: cannot write " + file.string() + ": File too large";
	EXPECT_NE(text.find(failed), std::string::npos) << text;
	EXPECT_EQ(text.find(failed), text.rfind(failed)) << text;
	EXPECT_NE(text.find("! [") , std::string::npos);
	EXPECT_NE(text.find("events_writer: closing " + file.string() + ", " + std::to_string(puts - written) +
			    " events lost"),
		  std::string::npos)
		<< text;
}

/*
 * A symbolic link at the events path, dangling or to a file, is neither
 * followed nor moved aside by the first rotation: the log says so once
 * and nothing is written anywhere.
 */
TEST(Events, SymbolicLinkAtThePathIsNeitherFollowedNorMoved)
{
	for (bool dangling : {true, false}) {
		SCOPED_TRACE(dangling ? "dangling" : "to a file");
		temp_dir d;
		const fs::path target = d.path / "elsewhere.txt";
		const fs::path file = d.path / "events.jsonl";
		const fs::path log = d.path / "service.log";
		if (!dangling)
			std::ofstream(target) << "kept\n";
		fs::create_symlink(target, file);
		log_set_echo(0);
		ASSERT_EQ(0, log_open(log.c_str(), INT32_MAX));
		ASSERT_EQ(0, events_open(file.c_str(), 0));
		put_numbered(1);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		put_numbered(2);
		ASSERT_EQ(0, events_close());
		ASSERT_EQ(0, log_close());

		const std::string text = support_read_file(log);
		const std::string refused =
			"events_writer: cannot write " + file.string() + ": a symbolic link, not followed";
		EXPECT_NE(text.find(refused), std::string::npos) << text;
		EXPECT_EQ(text.find(refused), text.rfind(refused)) << text;
		EXPECT_TRUE(fs::is_symlink(file));
		EXPECT_EQ(target, fs::read_symlink(file));
		EXPECT_EQ(!dangling, fs::exists(target));
		if (!dangling) {
			EXPECT_EQ("kept\n", support_read_file(target));
		}
		/* The link, its target where there is one, and the log: nothing moved aside. */
		EXPECT_EQ(dangling ? 2 : 3, std::distance(fs::directory_iterator(d.path), fs::directory_iterator()));
	}
}

/*
 * A line is exactly what the JSON library writes for the event: escapes,
 * other UTF-8, invalid bytes replaced, numbers of every kind, nesting.
 */
TEST(Events, LinesAreTheLibrarysCompactJson)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	const std::string device = "Cam\xc3\xa9ra \"1\"\t\\ \xff end";
	events_set_device(device.c_str());
	events_set_mode("1080i50");
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	nlohmann::ordered_json e = events_new("test");
	e["negative"] = -5;
	e["big"] = UINT64_MAX;
	e["float"] = 1.5;
	e["text"] = "line\nbreak \x01 \xe2\x82\xac";
	e["nested"] = nlohmann::ordered_json::array({true, nullptr, {{"k\"ey", "v"}}, nlohmann::ordered_json::object()});
	const nlohmann::ordered_json own = e;
	events_put(std::move(e));
	ASSERT_EQ(0, events_close());

	const std::string text = support_read_file(file);
	ASSERT_FALSE(text.empty());
	const std::string line = text.substr(0, text.size() - 1);
	nlohmann::ordered_json want;
	want["event"] = "test";
	want["seq"] = 1;
	want["time"] = nlohmann::ordered_json::parse(line)["time"];
	want["instance"] = nullptr;
	want["host"] = nullptr;
	want["device"] = device;
	want["mode"] = "1080i50";
	for (auto it = own.begin(); it != own.end(); ++it)
		if (it.key() != "event")
			want[it.key()] = it.value();
	EXPECT_EQ(want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n", text);

}

/*
 * Where an event came from: seq numbers the lines written from 1 in file
 * order, whichever thread queued them; instance and host on every line;
 * service_started and capture_failed with their own fields.
 */
TEST(Events, LinesSayWhereTheyCameFromAndAreNumbered)
{
	temp_dir d;
	const fs::path file = d.path / "events.jsonl";
	events_set_origin("studio-a", "cap12");
	events_set_device(nullptr); /* not known yet, whatever a test before set */
	events_set_mode(nullptr);
	ASSERT_EQ(0, events_open(file.c_str(), INT32_MAX));
	nlohmann::ordered_json options;
	options["device"] = 3;
	events_service_started("9.9.9", 4242, std::move(options));
	std::thread other([] {
		for (int i = 0; i < 500; i++)
			put_numbered(i);
	});
	for (int i = 0; i < 500; i++)
		events_put(events_new("signal_lost"));
	other.join();
	events_capture_failed("start_streams", "StartStreams failed");
	ASSERT_EQ(0, events_close());

	std::vector<json> lines = lines_of(file);
	ASSERT_EQ(1002u, lines.size());
	for (size_t i = 0; i < lines.size(); i++) {
		EXPECT_EQ(i + 1, lines[i]["seq"]);
		EXPECT_EQ("studio-a", lines[i]["instance"]);
		EXPECT_EQ("cap12", lines[i]["host"]);
	}
	/* The common fields first, in this order. */
	std::string first;
	std::ifstream in(file);
	std::getline(in, first);
	EXPECT_EQ(R"({"event":"service_started","seq":1,"time":"T","instance":"studio-a","host":"cap12","device":null,"mode":null,"version":"9.9.9","pid":4242,"options":{"device":3}})",
		  std::regex_replace(first, std::regex(R"("time":"[^"]*")"), R"("time":"T")"));
	EXPECT_EQ("capture_failed", lines.back()["event"]);
	EXPECT_EQ("start_streams", lines.back()["step"]);
	EXPECT_EQ("StartStreams failed", lines.back()["reason"]);
}

