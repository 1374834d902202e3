/*
 * A frame's timecode and times read from the simulated card: RP188 in HD,
 * VITC in SD, high frame rate first above 30, pairs unfolded with the
 * field mark, none silently; every timecode object released.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "capture/frame_times.h"
#include "sim/decklink_sim.h"

namespace {

TEST(FrameTimes, TimecodeOfTheModesKindAndTheFrameTimes)
{
	const struct {
		const char *what;
		int64_t duration, scale;
		long height;
		const char *timecode;
		uint32_t formats;
		const char *fields; /* frame_time_to_json of the read */
	} cases[] = {
		{"HD: RP188", 1000, 25000, 1080, "10:00:00:12", DECKLINK_SIM_TC_RP188_LTC,
		 R"({"timecode":"10:00:00:12","timecode_source":"rp188","stream_time":0.2,"hardware_time":1000.2})"},
		{"SD: VITC", 1001, 30000, 486, "00:00:59;29", DECKLINK_SIM_TC_VITC,
		 R"({"timecode":"00:00:59;29","timecode_source":"vitc","stream_time":0.166833,"hardware_time":1000.166833})"},
		{"SD reads no RP188", 1001, 30000, 486, "00:00:59;29", DECKLINK_SIM_TC_RP188_VITC1,
		 R"({"timecode":null,"timecode_source":null,"stream_time":0.166833,"hardware_time":1000.166833})"},
		{"HD does not read VITC", 1000, 25000, 1080, "10:00:00:12", DECKLINK_SIM_TC_VITC,
		 R"({"timecode":null,"timecode_source":null,"stream_time":0.2,"hardware_time":1000.2})"},
		{"59.94: pairs unfolded", 1001, 60000, 720, "00:01:00;05", DECKLINK_SIM_TC_RP188_VITC2,
		 R"({"timecode":"00:01:00;05","timecode_source":"rp188","stream_time":0.083417,"hardware_time":1000.083417})"},
		{"59.94: high frame rate first", 1001, 60000, 1080, "00:01:00;05",
		 DECKLINK_SIM_TC_RP188_HFR | DECKLINK_SIM_TC_RP188_LTC,
		 R"({"timecode":"00:01:00;05","timecode_source":"rp188_hfr","stream_time":0.083417,"hardware_time":1000.083417})"},
		{"no timecode", 1000, 50000, 1080, nullptr, 0,
		 R"({"timecode":null,"timecode_source":null,"stream_time":0.1,"hardware_time":1000.1})"},
	};
	for (const auto &c : cases) {
		sim_frame_spec desc{};
		desc.timecode = c.timecode;
		desc.timecode_formats = c.formats;
		desc.duration = c.duration;
		desc.scale = c.scale;
		desc.frame_number = 5;
		IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
		frame_times_set_mode(c.duration, c.scale, c.height);
		frame_time t;
		frame_times_read(frame, &t);
		frame->Release();
		nlohmann::ordered_json j;
		frame_time_to_json(t, j);
		EXPECT_EQ(c.fields, j.dump()) << c.what;
		EXPECT_EQ(c.duration, t.duration) << c.what;
		EXPECT_EQ(c.scale, t.scale) << c.what;
	}
	frame_time t;
	frame_times_read(nullptr, &t);
	EXPECT_EQ(FRAME_TC_NONE, t.source);
	EXPECT_FALSE(t.has_stream_time || t.has_hardware_time);
	char report[512];
	EXPECT_EQ(0, decklink_sim_ledger_check(report, sizeof report)) << report;
}

} // namespace
