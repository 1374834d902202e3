/*
 * A cue's splice timecode and pre-roll check by request kind, and the
 * window of repeats.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scte104/cue_timing.h"

namespace {

std::vector<uint8_t> from_hex(const std::string &hex)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
	return out;
}

scte104_message decoded(const std::string &hex)
{
	const std::vector<uint8_t> b = from_hex(hex);
	scte104_message m;
	scte104_decode_payload(b.data(), static_cast<uint32_t>(b.size()), &m);
	return m;
}

/* A splice request of type t with pre_roll_time pre (ms), then a time_signal with 2000 ms. */
std::string splice_and_signal(int t, int pre)
{
	char type[3], pre_roll[5];
	snprintf(type, sizeof type, "%02x", t);
	snprintf(pre_roll, sizeof pre_roll, "%04x", pre);
	return std::string("08ffff0024" "00000000000000" "02") + "0101000e" + type + "00001234" + "4567" + pre_roll +
	       "0000010200" + "0104000207d0";
}

frame_time at(const char *tc, int64_t duration, int64_t scale)
{
	frame_time t{};
	t.duration = duration;
	t.scale = scale;
	if (tc) {
		bool drop = false;
		timecode_parse(tc, &t.tc, &drop);
		t.drop = drop;
		t.source = FRAME_TC_RP188;
	}
	return t;
}

TEST(CueTiming, SpliceTimecodeAndPreRollByRequest)
{
	const struct {
		int type, pre_roll;
		const char *tc;
		int32_t min_pre_roll;
		const char *splice_timecode; /* "-": absent; "null": null */
		const char *pre_roll_ok;     /* "-": absent */
		const char *signal_timecode;
	} cases[] = {
		{1, 4000, "00:00:59;00", 4000, "00:01:03;02", "true", "00:01:01;02"},
		{1, 3999, "00:00:59;00", 4000, "00:01:03;02", "false", "00:01:01;02"},
		{3, 500, "00:00:59;28", 4000, "00:01:00;15", "false", "00:01:02;00"},
		{3, 0, "00:00:59;28", 0, "00:00:59;28", "true", "00:01:02;00"},
		{2, 4000, "00:00:59;00", 4000, "-", "-", "00:01:01;02"},
		{4, 4000, "00:00:59;00", 4000, "-", "-", "00:01:01;02"},
		{5, 4000, "00:00:59;00", 4000, "-", "-", "00:01:01;02"},
		{1, 4000, nullptr, 4000, "null", "true", "null"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.pre_roll));
		const scte104_message m = decoded(splice_and_signal(c.type, c.pre_roll));
		ASSERT_EQ(2u, m.ops.size());
		ASSERT_EQ(c.pre_roll, m.ops[0].f.splice.pre_roll_time);
		nlohmann::ordered_json j = scte104_to_json(m);
		cue_timing_annotate(m, at(c.tc, 1001, 30000), c.min_pre_roll, j);
		const nlohmann::ordered_json &splice = j["operations"][0], &signal = j["operations"][1];
		auto text = [](const nlohmann::ordered_json &o, const char *key) -> std::string {
			if (!o.contains(key))
				return "-";
			return o[key].is_string() ? o[key].get<std::string>() : o[key].dump();
		};
		EXPECT_EQ(c.splice_timecode, text(splice, "splice_timecode"));
		EXPECT_EQ(c.pre_roll_ok, text(splice, "pre_roll_ok"));
		EXPECT_EQ(c.signal_timecode, text(signal, "splice_timecode"));
		EXPECT_EQ("-", text(signal, "pre_roll_ok"));
		EXPECT_TRUE(splice["scte35"].is_string());
		EXPECT_TRUE(signal["scte35"].is_string());
	}
}

TEST(CueTiming, RepeatsNameTheFirstOfTheLastSixteen)
{
	const std::string a = "08ffff001e00000000000000010101000e010000010200070fa00258000001";
	const std::string a_dup = "09" + a.substr(2); /* duplicate_msg set, same message */
	const std::string b = "08ffff001e00000000000000020101000e010000010200070fa00258000001";
	cue_repeats r;
	uint64_t first = 99;
	EXPECT_EQ(CUE_NEW, cue_repeat_check(r, decoded(a), 1, &first));
	EXPECT_EQ(99u, first);
	EXPECT_EQ(CUE_REPEAT, cue_repeat_check(r, decoded(a), 2, &first));
	EXPECT_EQ(1u, first);
	EXPECT_EQ(CUE_REPEAT, cue_repeat_check(r, decoded(a_dup), 3, &first)) << "the descriptor is not compared";
	EXPECT_EQ(1u, first);
	EXPECT_EQ(CUE_DUPLICATE, cue_repeat_check(r, decoded("09" + b.substr(2).replace(14, 2, "07")), 4, &first));
	EXPECT_EQ(CUE_NEW, cue_repeat_check(r, decoded(b), 5, &first));
	/* 16 other messages push a out of the window; its repeats kept it in until then. */
	for (uint64_t seq = 6; seq < 22; seq++) {
		std::string other = b;
		char n[3];
		snprintf(n, sizeof n, "%02x", static_cast<unsigned>(seq));
		other.replace(14, 2, n);
		cue_repeat_check(r, decoded(other), seq, &first);
	}
	EXPECT_EQ(CUE_NEW, cue_repeat_check(r, decoded(a), 22, &first));
	EXPECT_EQ(CUE_REPEAT, cue_repeat_check(r, decoded(a), 23, &first));
	EXPECT_EQ(22u, first);
}

TEST(CueTiming, FrameTimeFields)
{
	frame_time t = at("00:00:59;29", 1001, 60000);
	t.has_stream_time = true;
	t.stream_time = 1001 * 3;
	nlohmann::ordered_json e;
	frame_time_to_json(t, e);
	EXPECT_EQ(R"({"timecode":"00:00:59;29","timecode_source":"rp188","stream_time":0.05005,"hardware_time":null})",
		  e.dump());
	nlohmann::ordered_json none;
	frame_time_to_json(frame_time{}, none);
	EXPECT_EQ(R"({"timecode":null,"timecode_source":null,"stream_time":null,"hardware_time":null})", none.dump());
	timecode out{};
	EXPECT_EQ(-ENODATA, frame_time_after(frame_time{}, 0, &out));
	t.tc.frames = 60; /* not a label at 59.94 */
	EXPECT_EQ(-EINVAL, frame_time_after(t, 0, &out));
}

} // namespace
