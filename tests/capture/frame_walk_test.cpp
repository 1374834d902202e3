/*
 * One walk of a frame's ancillary packets serves the log's lookup and the
 * events file: the simulated card's trace of the capture loop's calls on
 * one frame, with the events file closed and open.  Closed, the calls are
 * the lookup's alone, which stops at the first SCTE-104 packet.  Open, the
 * lookup's calls come in the same order and the walk only goes on past
 * that packet, before the iterator is released, for the packets after it:
 * the card is asked for the packets interface and its iterator once, and
 * the frame's times for the events are read after the walk, never between
 * the lookup's calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/main_loop.h"
#include "capture/vanc.h"
#include "core/app_context.h"
#include "events/events.h"
#include "sim/decklink_sim.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> out;
	size_t at = 0;
	for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
		out.push_back(text.substr(at, nl - at));
	return out;
}

/*
 * The card's calls and the log's lines while the capture loop handles
 * frame: the walk over the packets, and the frame's time reads.
 */
struct handled {
	std::vector<std::string> calls, times, lines;
	bool times_after_walk = true; /* no time read before the walk's last call */
};

handled handle(app_context &ctx, IDeckLinkVideoInputFrame *frame)
{
	handled h;
	log_capture log;
	decklink_sim_trace_start();
	main_loop_handle_frame(ctx, frame);
	static char text[16384];
	decklink_sim_trace_stop(text, sizeof text);
	for (const std::string &call : split_lines(text)) {
		if (call.rfind("frame Get", 0) == 0) {
			h.times.push_back(call);
		} else {
			h.times_after_walk = h.times_after_walk && h.times.empty();
			h.calls.push_back(call);
		}
	}
	h.lines = log.lines();
	return h;
}

/* The calls vanc_data alone makes on frame. */
std::vector<std::string> lookup_calls(IDeckLinkVideoInputFrame *frame)
{
	uint8_t buf[APP_VANC_PAYLOAD_SIZE];
	uint16_t line = 0;
	uint32_t size = 0;
	log_capture log;
	decklink_sim_trace_start();
	vanc_data(frame, VANC_SCTE104_DID, VANC_SCTE104_SDID, &line, buf, sizeof buf, &size);
	static char text[16384];
	decklink_sim_trace_stop(text, sizeof text);
	return split_lines(text);
}

std::vector<std::string> packet_calls(int n, bool match, bool released = true)
{
	const std::string p = "packet " + std::to_string(n);
	std::vector<std::string> v = {"iterator Next: " + p, p + " GetDID", p + " GetSDID",
				      p + " GetLineNumber"};
	if (match)
		v.push_back(p + " GetBytes");
	if (released)
		v.push_back(p + " Release");
	return v;
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
	std::vector<std::string> out;
	for (const auto &part : parts)
		out.insert(out.end(), part.begin(), part.end());
	return out;
}

struct walk_case {
	const char *name;
	std::vector<sim_packet_spec> packets;
	std::vector<std::string> lookup; /* the calls with the events file closed */
	std::vector<std::string> after;  /* what the open events file adds before "iterator Release" */
	bool times;                      /* the open events file reads the frame's times */
};

} // namespace

TEST(FrameWalk, OneWalkKeepsTheLookupsCallsInTheirOrder)
{
	const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	const std::vector<std::string> open = {"frame QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets)",
					       "ancillary GetPacketIterator"};
	const std::vector<std::string> close = {"iterator Release", "ancillary Release"};
	const std::vector<walk_case> cases = {
		{"an other packet, two SCTE-104 ones, an other",
		 {{0x61, 0x01, 12, other, 8}, {0x41, 0x07, 13, support_splice31, 31},
		  {0x41, 0x07, 14, support_splice31, 31}, {0x62, 0x02, 15, other, 8}},
		 joined({open, packet_calls(1, false), packet_calls(2, true), close}),
		 joined({packet_calls(3, true), packet_calls(4, false), {"iterator Next: end"}}), true},
		{"no SCTE-104 packet: both walk to the end",
		 {{0x61, 0x01, 12, other, 8}},
		 joined({open, packet_calls(1, false), {"iterator Next: end"}, close}),
		 {}, false},
	};

	support_temp_dir dir{"tw-frame-walk"};
	app_context *ctx = nullptr;
	ASSERT_EQ(0, app_context_create(&ctx));
	for (const walk_case &c : cases) {
		SCOPED_TRACE(c.name);
		sim_frame_spec desc{};
		desc.packets = c.packets.data();
		desc.count = c.packets.size();
		IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
		ASSERT_NE(nullptr, frame);

		EXPECT_EQ(c.lookup, lookup_calls(frame));
		const handled closed = handle(*ctx, frame);
		EXPECT_EQ(c.lookup, closed.calls);
		EXPECT_TRUE(closed.times.empty());

		ASSERT_EQ(0, events_open((dir / "events.jsonl").c_str(), INT32_MAX));
		const handled opened = handle(*ctx, frame);
		ASSERT_EQ(0, events_close());
		std::vector<std::string> want = c.lookup;
		want.insert(want.end() - static_cast<long>(close.size()), c.after.begin(), c.after.end());
		EXPECT_EQ(want, opened.calls);
		EXPECT_EQ(c.times, !opened.times.empty());
		EXPECT_TRUE(opened.times_after_walk);
		EXPECT_EQ(closed.lines, opened.lines);

		frame->Release();
	}
	app_context_destroy(&ctx);
	char report[4096];
	EXPECT_EQ(0, decklink_sim_ledger_check(report, sizeof report)) << report;
}
