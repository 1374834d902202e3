/*
 * The VANC lookup over a table of packet layouts.  Each case runs on the
 * in-process fakes, which also show the order of the releases and poison
 * a packet's data once it is released, and on the simulator's frames;
 * every run ends with a balanced ledger.
 */
#include "capture/vanc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/capture/fake_decklink.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

struct backend {
	const char *name;
	IDeckLinkVideoInputFrame *(*make)(const sim_frame_spec &desc, bool null_data);
	std::string (*unbalanced)(void); /* "" when every reference came back */
	bool fakes;                      /* shows the releases and null data */
};

const backend fake_backend = {
	"fakes",
	[](const sim_frame_spec &desc, bool null_data) -> IDeckLinkVideoInputFrame * {
		fake_frame_extra extra;
		extra.null_data = null_data;
		return fake_make_frame("frame", desc, extra);
	},
	[] {
		std::string report = fake_ledger_report();
		fake_reset();
		return report;
	},
	true,
};

const backend sim_backend = {
	"simulator",
	[](const sim_frame_spec &desc, bool) { return decklink_sim_make_frame(&desc); },
	[] {
		char report[4096];
		return decklink_sim_ledger_check(report, sizeof report) == 0 ? std::string()
										: std::string(report);
	},
	false,
};

const uint8_t *const payload31 = support_splice31;
const uint8_t payload8[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

struct vanc_case {
	const char *name = "";
	std::vector<sim_packet_spec> packets{};
	uint16_t did = VANC_SCTE104_DID, sdid = VANC_SCTE104_SDID;
	uint32_t buf_size = 64;
	bool no_ancillary = false, fail_iterator = false, fail_bytes = false, null_data = false;
	int result = 0;
	std::vector<std::string> lines{};
	uint16_t line = 0;
	std::vector<uint8_t> payload{};                      /* with result 0 */
	std::optional<std::vector<std::string>> releases{}; /* fakes only */
};

std::vector<vanc_case> cases()
{
	const std::vector<uint8_t> p31(payload31, payload31 + 31);
	const std::string dbg = "? vanc_data: VANC ";
	const std::vector<std::string> all = {"packet1", "packet2", "iterator", "ancillary"};
	std::vector<vanc_case> v;
	auto add = [&v](vanc_case c) { v.push_back(std::move(c)); };

	add({.name = "an other packet, then the SCTE-104 one",
	     .packets = {{0x61, 0x01, 9, payload8, 8}, {0x41, 0x07, 13, payload31, 31}},
	     .result = 0,
	     .lines = {dbg + "DID=0x61, SDID=0x01, LINE=9", dbg + "DID=0x41, SDID=0x07, LINE=13"},
	     .line = 13,
	     .payload = p31,
	     .releases = all});
	add({.name = "two matches: the first counts, the second is not examined",
	     .packets = {{0x41, 0x07, 10, payload31, 31}, {0x41, 0x07, 11, payload8, 8}},
	     .result = 0,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=10"},
	     .line = 10,
	     .payload = p31,
	     .releases = std::vector<std::string>{"packet1", "iterator", "ancillary"}});
	add({.name = "SDID differs",
	     .packets = {{0x41, 0x08, 13, payload31, 31}},
	     .result = -ENOENT,
	     .lines = {dbg + "DID=0x41, SDID=0x08, LINE=13"},
	     .releases = std::vector<std::string>{"packet1", "iterator", "ancillary"}});
	add({.name = "no packets",
	     .result = -ENOENT,
	     .releases = std::vector<std::string>{"iterator", "ancillary"}});
	add({.name = "a DID above 8 bits matches nothing",
	     .packets = {{0x41, 0x07, 13, payload31, 31}},
	     .did = 0x141,
	     .result = -ENOENT,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=13"}});
	add({.name = "the line is cut to 16 bits",
	     .packets = {{0x41, 0x07, 0x1000D, payload8, 8}},
	     .result = 0,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=65549"},
	     .line = 13,
	     .payload = std::vector<uint8_t>(payload8, payload8 + 8)});
	add({.name = "no ancillary packets interface",
	     .packets = {{0x41, 0x07, 13, payload31, 31}},
	     .no_ancillary = true,
	     .result = -EBADE,
	     .lines = {"! vanc_data: QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets) failed"},
	     .releases = std::vector<std::string>{}});
	add({.name = "no packet iterator",
	     .packets = {{0x41, 0x07, 13, payload31, 31}},
	     .fail_iterator = true,
	     .result = -EBADF,
	     .lines = {"! vanc_data: GetPacketIterator) failed (vanc_iter=(nil), hr=80000008)"},
	     .releases = std::vector<std::string>{"ancillary"}});
	add({.name = "GetBytes fails: found with no payload",
	     .packets = {{0x41, 0x07, 13, payload31, 31}},
	     .fail_bytes = true,
	     .result = 0,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=13"},
	     .line = 13,
	     .payload = {}});
	add({.name = "a size without data: found with no payload",
	     .packets = {{0x41, 0x07, 13, payload31, 31}},
	     .null_data = true,
	     .result = 0,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=13"},
	     .line = 13,
	     .payload = {}});
	add({.name = "a packet that just fits",
	     .packets = {{0x41, 0x07, 13, payload31, 31}},
	     .buf_size = 31,
	     .result = 0,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=13"},
	     .line = 13,
	     .payload = p31});
	add({.name = "a first match larger than the buffer ends the search",
	     .packets = {{0x41, 0x07, 13, payload31, 31}, {0x41, 0x07, 14, payload8, 8}},
	     .buf_size = 30,
	     .result = -EMSGSIZE,
	     .lines = {dbg + "DID=0x41, SDID=0x07, LINE=13",
		       "! vanc_data: packet at line 13 too large (31 bytes > 30)"},
	     .releases = std::vector<std::string>{"packet1", "iterator", "ancillary"}});
	return v;
}

/* The frame a case describes: its packets and the faults it injects. */
template <class C> sim_frame_spec frame_desc(const C &c)
{
	sim_frame_spec desc{};
	desc.packets = c.packets.data();
	desc.count = c.packets.size();
	desc.no_ancillary = c.no_ancillary;
	desc.fail_packet_iterator = c.fail_iterator;
	desc.fail_get_bytes = c.fail_bytes;
	return desc;
}

void run(const backend &b, const vanc_case &c)
{
	SCOPED_TRACE(std::string(b.name) + ": " + c.name);
	IDeckLinkVideoInputFrame *frame = b.make(frame_desc(c), c.null_data);
	ASSERT_NE(nullptr, frame);

	std::vector<uint8_t> buf(c.buf_size + 16, 0xAA);
	uint16_t line = 0xBEEF;
	uint32_t size = 0xDEADBEEF;
	int r;
	std::vector<std::string> lines;
	{
		log_capture log;
		r = vanc_data(frame, c.did, c.sdid, &line, buf.data(), c.buf_size, &size);
		lines = log.lines();
	}
	EXPECT_EQ(c.result, r);
	EXPECT_EQ(c.lines, lines);
	if (c.result == 0) {
		EXPECT_EQ(c.line, line);
		EXPECT_EQ(c.payload.size(), size);
		EXPECT_EQ(c.payload, std::vector<uint8_t>(buf.begin(), buf.begin() + c.payload.size()));
	} else {
		EXPECT_EQ(0xBEEF, line);
		EXPECT_EQ(0xDEADBEEFu, size);
	}
	for (size_t i = c.payload.size(); i < buf.size(); i++)
		ASSERT_EQ(0xAA, buf[i]) << "byte " << i << " written";
	if (b.fakes && c.releases) {
		EXPECT_EQ(*c.releases, fake_releases());
	}
	frame->Release();
	EXPECT_EQ("", b.unbalanced());
}

TEST(vanc_data, FindsTheFirstMatchingPacketOnFakes)
{
	for (const vanc_case &c : cases())
		run(fake_backend, c);
}

TEST(vanc_data, FindsTheFirstMatchingPacketOnTheSimulator)
{
	for (const vanc_case &c : cases()) {
		if (!c.null_data)
			run(sim_backend, c);
	}
}

/*
 * vanc_scan with a sink: the same result, output and log lines as
 * vanc_data for every case, and the sink gets every matching packet of the
 * frame in order, the lookup's own included, every object released.
 */
void run_scan(const backend &b, const vanc_case &c)
{
	SCOPED_TRACE(std::string(b.name) + ": " + c.name);
	IDeckLinkVideoInputFrame *frame = b.make(frame_desc(c), c.null_data);
	ASSERT_NE(nullptr, frame);
	std::vector<uint8_t> buf(c.buf_size, 0xAA);
	uint16_t line = 0xBEEF;
	uint32_t size = 0xDEADBEEF;
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> got;
	const vanc_sink sink = {
		[](void *arg, uint16_t l, const uint8_t *data, uint32_t n) {
			static_cast<decltype(got) *>(arg)->emplace_back(l, std::vector<uint8_t>(data, data + n));
		},
		&got};
	int r;
	std::vector<std::string> lines;
	{
		log_capture log;
		r = vanc_scan(frame, c.did, c.sdid, &line, buf.data(), c.buf_size, &size, &sink);
		lines = log.lines();
	}
	EXPECT_EQ(c.result, r);
	EXPECT_EQ(c.lines, lines);
	if (c.result == 0) {
		EXPECT_EQ(c.line, line);
		EXPECT_EQ(c.payload, std::vector<uint8_t>(buf.begin(), buf.begin() + size));
	}
	decltype(got) want;
	if (!c.no_ancillary && !c.fail_iterator)
		for (const sim_packet_spec &p : c.packets)
			if (p.did == c.did && p.sdid == c.sdid)
				want.emplace_back(static_cast<uint16_t>(p.line & 0xFFFF),
						  c.fail_bytes || c.null_data
							  ? std::vector<uint8_t>{}
							  : std::vector<uint8_t>(p.bytes, p.bytes + p.size));
	EXPECT_EQ(want, got);
	frame->Release();
	EXPECT_EQ("", b.unbalanced());
}

TEST(vanc_scan, LooksUpAsVancDataAndHandsEveryMatchToTheSink)
{
	for (const vanc_case &c : cases()) {
		run_scan(fake_backend, c);
		if (!c.null_data)
			run_scan(sim_backend, c);
	}
}

} // namespace
