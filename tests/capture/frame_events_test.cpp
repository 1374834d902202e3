/*
 * The events file's view of frames, as the capture loop hands it over: a
 * cue frame costs the capture thread no heap allocation once the pool is
 * warm, and large messages behind a stalled writer stay within the queue's
 * byte budget and give their memory back once written.  The frames are
 * the simulator's; the log and the events file are real files.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "capture/frame_events.h"
#include "capture/main_loop.h"
#include "core/app_context.h"
#include "events/events.h"
#include "log/log.h"
#include "sim/decklink_sim.h"
#include "tests/support/alloc_count.h"
#include "tests/support/support.h"
#include "tests/support/thread_hold.h"

namespace {

/* The process's resident memory in bytes. */
size_t rss_bytes()
{
	std::ifstream status("/proc/self/status");
	std::string key;
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
	return 0;
}

/* Lines of the file, read in pieces: reading it whole would weigh on the memory measured. */
size_t line_count(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	static char piece[65536];
	size_t lines = 0;
	for (ssize_t n; (n = read(fd, piece, sizeof piece)) > 0;)
		lines += static_cast<size_t>(std::count(piece, piece + n, '\n'));
	close(fd);
	return lines;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true; /* their allocators keep freed memory: no RSS to judge */
#else
constexpr bool sanitized = false;
#endif

struct service {
	support_temp_dir dir{"tw-frame-events"};
	app_context *ctx = nullptr;
	std::string log_path = dir / "service.log";
	std::string events_path = dir / "events.jsonl";

	service()
	{
		app_context_create(&ctx);
		log_set_echo(0);
		EXPECT_EQ(0, log_open(log_path.c_str(), INT32_MAX));
		EXPECT_EQ(0, events_open(events_path.c_str(), INT32_MAX));
	}
	~service()
	{
		events_close();
		log_close();
		app_context_destroy(&ctx);
	}
};

} // namespace

/*
 * Steady state: every record a cue frame needs comes from the pool with
 * room for its packets, so the capture thread's whole path (lookup, log
 * lines, the copy for the events file) allocates nothing.  What the card's
 * library allocates for its own objects is its own affair, and not counted.
 */
TEST(FrameEvents, CueFramesAllocateNothingOnTheCaptureThread)
{
	service s;
	const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	const sim_packet_spec packets[] = {
		{0x61, 0x01, 12, other, sizeof other},
		{0x41, 0x07, 13, support_splice31, 31},
		{0x41, 0x07, 14, support_splice31, 31},
	};
	sim_frame_spec desc{};
	desc.packets = packets;
	desc.count = 3;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);

	/* Warm-up: enough records come back to the pool for the frames measured. */
	const int measured = 50;
	for (int i = 0; i < 2 * measured; i++)
		main_loop_handle_frame(*s.ctx, frame);
	for (int i = 0; i < 2000 && line_count(s.events_path) < 4u * measured; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	ASSERT_EQ(4u * measured, line_count(s.events_path));

	support_alloc_attributing = true;
	const uint64_t before = support_own_allocations();
	for (int i = 0; i < measured; i++)
		main_loop_handle_frame(*s.ctx, frame);
	const uint64_t made = support_own_allocations() - before;
	support_alloc_attributing = false;
	EXPECT_EQ(0u, made) << "per frame: " << double(made) / measured;
	frame->Release();
	ASSERT_EQ(0, events_close());
	EXPECT_EQ(6u * measured, line_count(s.events_path));
}

/*
 * A 65,535-byte message in 259 packets per frame, with the writer stalled:
 * the queue takes frames up to its byte budget and drops the rest, the
 * memory stays within the budget and a small constant, and it is given
 * back once the writer has caught up.  Every message is written or
 * counted as dropped.
 */
TEST(FrameEvents, LargeMessagesBehindAStalledWriterStayWithinTheBudget)
{
	service s;
	/* multiple_operation_message, messageSize 65535: one user-defined operation, in pieces of 254 bytes. */
	std::vector<uint8_t> message(65535, 0x5A);
	const uint8_t header[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0x00, 0xFF, 0xEF};
	std::copy(header, header + 16, message.begin());
	std::vector<std::vector<uint8_t>> payloads;
	for (size_t at = 0; at < message.size(); at += 254) {
		const size_t n = std::min<size_t>(254, message.size() - at);
		const bool first = at == 0, last = at + n == message.size();
		std::vector<uint8_t> p(n + 1);
		p[0] = static_cast<uint8_t>(0x08 | (first ? 0 : 0x04) | (last ? 0 : 0x02));
		std::copy(message.begin() + at, message.begin() + at + n, p.begin() + 1);
		payloads.push_back(std::move(p));
	}
	ASSERT_EQ(259u, payloads.size());
	std::vector<sim_packet_spec> packets;
	for (const auto &p : payloads)
		packets.push_back(sim_packet_spec{0x41, 0x07, 13, p.data(), static_cast<uint32_t>(p.size())});
	sim_frame_spec desc{};
	desc.packets = packets.data();
	desc.count = packets.size();
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);

	/* One written first, so that the writer's own scratch counts in the baseline. */
	main_loop_handle_frame(*s.ctx, frame);
	for (int i = 0; i < 2000 && line_count(s.events_path) < 1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	ASSERT_EQ(1u, line_count(s.events_path));
	const size_t baseline = rss_bytes();

	const int frames = 1000;
	size_t peak = 0;
	{
		support_thread_hold hold("events_writer");
		ASSERT_TRUE(hold.held());
		for (int i = 0; i < frames; i++) {
			main_loop_handle_frame(*s.ctx, frame);
			peak = std::max(peak, rss_bytes());
		}
	}
	const size_t slack = 4 * 1024 * 1024;
	if (!sanitized) {
		EXPECT_LT(peak, baseline + EVENTS_QUEUE_BYTES + slack)
			<< "grew by " << (peak - baseline) / 1024 << " KiB";
	}
	EXPECT_GT(events_dropped_total(), 0u);
	const uint64_t written = frames - events_dropped_total();

	/* Caught up: the pool keeps little, the rest goes back. */
	for (int i = 0; i < 5000 && line_count(s.events_path) < 1 + written; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	bool given_back = false;
	for (int i = 0; i < 500 && !given_back; i++) {
		given_back = rss_bytes() < baseline + slack;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	if (!sanitized) {
		EXPECT_TRUE(given_back) << "still " << (rss_bytes() - baseline) / 1024 << " KiB above";
	}
	frame->Release();
	ASSERT_EQ(0, events_close());

	uint64_t lines = 0, reported = 0;
	std::ifstream in(s.events_path);
	for (std::string line; std::getline(in, line);) {
		nlohmann::json e = nlohmann::json::parse(line);
		if (e["event"] == "scte104") {
			lines++;
			EXPECT_EQ(259u, e["lines"].size());
			EXPECT_FALSE(e["message"].contains("error")) << e["message"]["error"].dump();
		} else if (e["event"] == "events_dropped") {
			reported += e["count"].get<uint64_t>();
		}
	}
	EXPECT_EQ(1u + frames, lines + events_dropped_total());
	EXPECT_EQ(events_dropped_total(), reported);
}
