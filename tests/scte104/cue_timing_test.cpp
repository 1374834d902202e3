/*
 * A cue's splice timecode and pre-roll check by request kind, and the
 * window of repeats.
 */
#include <gtest/gtest.h>

#include <fstream>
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

/*
 * Numbers taken back (lines that never reached the file) are forgotten:
 * the message that gets number 22 again is new, and a repeat names it, not
 * the lost line; an entry that repeats a written line keeps naming it.
 */
TEST(CueTiming, RepeatsForgetNumbersTakenBack)
{
	const std::string a = "08ffff001e00000000000000010101000e010000010200070fa00258000001";
	const std::string b = "08ffff001e00000000000000020101000e010000010200070fa00258000001";
	cue_repeats r;
	uint64_t first = 0;
	EXPECT_EQ(CUE_NEW, cue_repeat_check(r, decoded(a), 21, &first));
	EXPECT_EQ(CUE_NEW, cue_repeat_check(r, decoded(b), 22, &first)); /* its line is lost */
	EXPECT_EQ(CUE_REPEAT, cue_repeat_check(r, decoded(a), 23, &first)); /* so is this one */
	cue_repeats_forget_after(r, 21);
	EXPECT_EQ(CUE_NEW, cue_repeat_check(r, decoded(b), 22, &first));
	EXPECT_EQ(CUE_REPEAT, cue_repeat_check(r, decoded(a), 23, &first));
	EXPECT_EQ(21u, first);
	EXPECT_EQ(CUE_REPEAT, cue_repeat_check(r, decoded(b), 24, &first));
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

/*
 * The events writer's text of a message is the tree's compact dump, byte
 * for byte: for every captured message, every prefix of it and every one
 * with a byte changed (truncations, errors, reserved values), and for
 * constructed messages of the operations the captures lack; at frames
 * without a timecode, with a drop-frame one and with one at 25 frames.
 */
TEST(CueTiming, TextIsTheTreesDump)
{
	std::vector<std::string> payloads;
	std::ifstream in(TARNWICK_SOURCE_DIR "/tests/scte104/data/scte104-vectors.json");
	const nlohmann::json file = nlohmann::json::parse(in);
	for (const auto &v : file["vectors"])
		payloads.push_back(v["bytes"].get<std::string>());
	/* Constructed: header, timestamp and operations; messageSize is set below. */
	for (const char *ops : {
		     "00 01 5F5E1000 0102 02 0104 0002 01F4 0102 0000",	/* time_type 1 */
		     "00 02 0A 1E 2D 18 01 0109 0007 0A 05 31 2A 22 5C E9", /* VITC; DTMF with escapes and Latin-1 */
		     "00 03 05 01 02 0108 0007 02 01 01 AA 02 01 BB 010F 0002 1234", /* GPI; descriptors; tier */
		     "00 00 03 010C 0007 00000001 02 AABB 0110 000C 000012345678 00000100 0025 010A 0005 01 00000007",
		     "00 00 02 0101 000E 01 00000102 0007 0BB8 0258 00 00 01 010B 0017 00000001 00 0000 09 05 5449544C45 34 01 02"
		     " 00 01 01 01 01 03",
		     "00 00 02 0101 000E 03 00000102 0007 0064 0000 00 00 00 0100 0004 05FC3011",
	     }) {
		std::string hex = "08FFFF00000000000000";
		for (const char *c = ops; *c; c++)
			if (*c != ' ')
				hex += *c;
		char size[5];
		snprintf(size, sizeof size, "%04zx", hex.size() / 2 - 1);
		hex.replace(6, 4, size);
		payloads.push_back(hex);
	}
	/* A single_operation_message with a time (alive_request). */
	payloads.push_back("0800030015FFFF000000000500000000006400000032");

	frame_time none{};
	none.duration = 1001;
	none.scale = 60000;
	const frame_time frames[] = {none, at("00:59:59;29", 1001, 30000), at("10:00:00:24", 1000, 25000)};
	auto check = [](const std::vector<uint8_t> &b, const frame_time &t, int32_t min_pre_roll) {
		scte104_message m;
		scte104_decode_payload(b.data(), static_cast<uint32_t>(b.size()), &m);
		nlohmann::ordered_json tree = scte104_to_json(m);
		cue_timing_annotate(m, t, min_pre_roll, tree);
		std::string text = "x";
		cue_timing_append_json(m, t, min_pre_roll, text);
		ASSERT_EQ("x" + tree.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), text);
	};
	for (const std::string &hex : payloads) {
		SCOPED_TRACE(hex);
		const std::vector<uint8_t> whole = from_hex(hex);
		for (const frame_time &t : frames)
			for (int32_t min_pre_roll : {0, 4000})
				check(whole, t, min_pre_roll);
		for (size_t n = 0; n < whole.size(); n++) {
			check(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)), frames[1], 0);
			for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(whole[n] ^ 0x01)}) {
				std::vector<uint8_t> changed = whole;
				changed[n] = v;
				check(changed, frames[1], 0);
			}
		}
	}
}

} // namespace
