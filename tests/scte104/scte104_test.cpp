#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "scte104/scte104.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

using bytes = std::vector<uint8_t>;

/* The smallest accepted payload: one splice request, messageSize 30. */
const bytes accepted31(support_splice31, support_splice31 + sizeof support_splice31);
const char *const accepted31_fields = support_splice31_fields;

bytes patch(bytes b, std::initializer_list<std::pair<size_t, uint8_t>> changes)
{
	for (const auto &[at, value] : changes)
		b.at(at) = value;
	return b;
}

bytes resized(bytes b, size_t n, uint8_t fill = 0xEE)
{
	b.resize(n, fill);
	return b;
}

/* The fields as the capture loop logs them. */
std::string fields_text(const splice_request &r)
{
	char s[SCTE104_FIELDS_SIZE];
	return scte_104_fields(r, s, sizeof s);
}

/*
 * Outcome of one parse: for an accepted payload the decoded fields, for a
 * rejected one the reason line as logged ("! scte_104_parse: ...").
 */
struct outcome {
	int result;
	std::string text;
};

outcome accept(std::string fields)
{
	return {0, std::move(fields)};
}

outcome reject(const std::string &reason)
{
	return {-EBADMSG, "! scte_104_parse: " + reason};
}

/*
 * Parses the payload from a heap block of exactly its length, so that
 * AddressSanitizer reports any read past it; size is the length unless
 * given.  A rejection must log exactly one line and leave the record alone.
 */
void expect_outcome(const bytes &payload, const outcome &want, int64_t size = -1)
{
	const size_t n = payload.size();
	std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
	std::copy(payload.begin(), payload.end(), block.get());
	const uint32_t sz = size < 0 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(size);

	splice_request req;
	memset(&req, 0xA5, sizeof(req));
	const std::string untouched = fields_text(req);

	log_capture log;
	const int r = scte_104_parse(block.get(), sz, &req);
	const std::vector<std::string> lines = log.lines();

	EXPECT_EQ(want.result, r);
	if (want.result == 0) {
		EXPECT_EQ(want.text, fields_text(req));
		EXPECT_TRUE(lines.empty()) << lines.front();
	} else {
		EXPECT_EQ(untouched, fields_text(req));
		ASSERT_EQ(1u, lines.size());
		EXPECT_EQ(want.text, lines[0]);
	}
}

struct row {
	std::string name;
	bytes payload;
	outcome want;
	int64_t size = -1; /* -1: the payload's length */
};

} // namespace

/*
 * Rows that break several checks at once show that the first failed check,
 * in the order size, header, messageSize, num_ops, opID, data_length, is
 * the one reported.
 */
TEST(Scte104Parse, PayloadTable)
{
	std::vector<row> rows = {
		{"accepted 31 bytes", accepted31, accept(accepted31_fields)},
		{"30 bytes", resized(accepted31, 30), reject("size=30 < 31")},
		{"size 32 over messageSize 30", resized(accepted31, 32), reject("messageSize=30 != size=32")},
		{"messageSize 40, size 41: bytes 31 on ignored",
			resized(patch(accepted31, {{3, 0x00}, {4, 0x28}}), 41), accept(accepted31_fields)},
		{"messageSize 0x0100 (high byte counts)", resized(patch(accepted31, {{3, 0x01}, {4, 0x00}}), 257),
			accept(accepted31_fields)},
		{"size beyond INT32_MAX prints unsigned", accepted31, reject("messageSize=30 != size=4294967295"),
			0xFFFFFFFF},
		{"payload descriptor 0x0C, wrong size too", resized(patch(accepted31, {{0, 0x0C}}), 33),
			reject("expect [08 FF FF ...]")},
		{"single_operation_message", patch(accepted31, {{1, 0x01}, {2, 0x01}}), reject("expect [08 FF FF ...]")},
		{"reserved FF 00", patch(accepted31, {{2, 0x00}}), reject("expect [08 FF FF ...]")},
		{"messageSize 31 over size 31, num_ops 2 too", patch(accepted31, {{4, 0x1F}, {12, 2}}),
			reject("messageSize=31 != size=31")},
		{"num_ops 2 before a well-formed splice request", patch(accepted31, {{12, 2}}), reject("num_ops=2 != 1")},
		{"num_ops 0, opID wrong too", patch(accepted31, {{12, 0}, {14, 0x04}}), reject("num_ops=0 != 1")},
		{"num_ops 255", patch(accepted31, {{12, 0xFF}}), reject("num_ops=255 != 1")},
		{"opID 01 04, data_length wrong too", patch(accepted31, {{14, 0x04}, {16, 0x0F}}),
			reject("opID=0x0104 != 0x0101")},
		{"opID 01 AB: high byte first, upper case, two digits", patch(accepted31, {{14, 0xAB}}),
			reject("opID=0x01AB != 0x0101")},
		{"data_length 00 0F", patch(accepted31, {{16, 0x0F}}),
			reject("data_length=0x000F != 0x000E (14 bytes)")},
		{"data_length 0E 00", patch(accepted31, {{15, 0x0E}, {16, 0x00}}),
			reject("data_length=0x0E00 != 0x000E (14 bytes)")},
		{"all-ones fields", patch(accepted31, {{17, 0xFF}, {18, 0xFF}, {19, 0xFF}, {20, 0xFF}, {21, 0xFF},
			{22, 0xFF}, {23, 0xFF}, {24, 0xFF}, {25, 0xFF}, {26, 0xFF}, {27, 0xFF}, {28, 0xFF}, {29, 0xFF},
			{30, 0xFF}}),
			accept("splice_insert_type=255, splice_event_id=-1, unique_program_id=65535, "
			       "pre_roll_time=65535, break_duration=65535, avail_num=255, avails_expected=255, "
			       "auto_return_flag=255")},
		{"splice_event_id 80 00 00 00, distinct bytes elsewhere",
			patch(accepted31, {{17, 0x02}, {18, 0x80}, {19, 0x00}, {20, 0x00}, {21, 0x00}, {22, 0x12},
				{23, 0x34}, {24, 0x56}, {25, 0x78}, {26, 0x9A}, {27, 0xBC}, {28, 0x03}, {29, 0x04},
				{30, 0x80}}),
			accept("splice_insert_type=2, splice_event_id=-2147483648, unique_program_id=4660, "
			       "pre_roll_time=22136, break_duration=39612, avail_num=3, avails_expected=4, "
			       "auto_return_flag=128")},
		{"time_type 1 is not recognised: its bytes are read as the fields", patch(accepted31, {{11, 0x01}}),
			accept(accepted31_fields)},
	};

	/*
	 * Every size from 0 to 40 over a block of exactly that many bytes, the
	 * messageSize matching where the block holds it: nothing is read before
	 * the size check, nor past offset 30 after it.
	 */
	for (size_t n = 0; n <= 40; n++) {
		bytes b = resized(accepted31, n);
		if (n >= 5)
			b = patch(b, {{3, 0x00}, {4, static_cast<uint8_t>(n - 1)}});
		rows.push_back({"exact block of " + std::to_string(n) + " bytes", b,
			n < 31 ? reject("size=" + std::to_string(n) + " < 31") : accept(accepted31_fields)});
	}

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		expect_outcome(r.payload, r.want, r.size);
	}
}

TEST(Scte104Parse, NullArgumentsAreRefusedWithoutALine)
{
	splice_request req{};
	log_capture log;
	EXPECT_EQ(-EINVAL, scte_104_parse(nullptr, 31, &req));
	EXPECT_EQ(-EINVAL, scte_104_parse(accepted31.data(), 31, nullptr));
	EXPECT_TRUE(log.lines().empty());
}

/*
 * The checks without the log: the reason the parser's line shows, never a
 * line; the longest reason fits SCTE104_REASON_SIZE, a smaller buffer is
 * cut, none is needed; a null payload past the size check is refused.
 */
TEST(Scte104Check, GivesTheReasonWithoutALine)
{
	const bytes longest = resized(patch(accepted31, {{3, 0xFF}, {4, 0xFF}}), 31);
	char reason[SCTE104_REASON_SIZE];
	log_capture log;

	strcpy(reason, "stale");
	EXPECT_EQ(0, scte_104_check(accepted31.data(), 31, reason, sizeof reason));
	EXPECT_STREQ("", reason);
	EXPECT_EQ(-EBADMSG, scte_104_check(longest.data(), 0xFFFFFFFF, reason, sizeof reason));
	EXPECT_STREQ("messageSize=65535 != size=4294967295", reason);
	char small[9];
	EXPECT_EQ(-EBADMSG, scte_104_check(longest.data(), 31, small, sizeof small));
	EXPECT_STREQ("messageS", small);
	EXPECT_EQ(-EBADMSG, scte_104_check(longest.data(), 31, nullptr, 0));
	EXPECT_EQ(-EBADMSG, scte_104_check(nullptr, 30, reason, sizeof reason));
	EXPECT_STREQ("size=30 < 31", reason);
	EXPECT_EQ(-EINVAL, scte_104_check(nullptr, 31, reason, sizeof reason));
	EXPECT_STREQ("no payload", reason);
	EXPECT_TRUE(log.lines().empty());
}

/* The widest fields fit SCTE104_FIELDS_SIZE; a smaller buffer is cut, never overrun. */
TEST(Scte104Fields, FitsItsRoomAndCutsToASmallerBuffer)
{
	const splice_request widest{255, 0x80000000u, 65535, 65535, 65535, 255, 255, 255};
	char room[SCTE104_FIELDS_SIZE];
	const std::string whole = scte_104_fields(widest, room, sizeof room);
	EXPECT_EQ("splice_insert_type=255, splice_event_id=-2147483648, unique_program_id=65535, "
		  "pre_roll_time=65535, break_duration=65535, avail_num=255, avails_expected=255, "
		  "auto_return_flag=255",
		  whole);

	auto small = std::make_unique<char[]>(20);
	EXPECT_EQ(whole.substr(0, 19), scte_104_fields(widest, small.get(), 20));
	char untouched[1] = {'x'};
	EXPECT_EQ(untouched, scte_104_fields(widest, untouched, 0));
	EXPECT_EQ('x', untouched[0]);
}

namespace {

bytes from_hex(const std::string &hex)
{
	auto nibble = [](char c) -> int {
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		if (c >= 'A' && c <= 'F')
			return c - 'A' + 10;
		return -1;
	};
	bytes out;
	EXPECT_EQ(0u, hex.size() % 2) << hex;
	for (size_t i = 0; i + 1 < hex.size(); i += 2) {
		const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
		EXPECT_TRUE(hi >= 0 && lo >= 0) << "not hex: " << hex.substr(i, 2);
		out.push_back(static_cast<uint8_t>(hi << 4 | lo));
	}
	return out;
}

} // namespace

/*
 * Messages captured from real equipment and tools.  Most carry a splice
 * request with a second operation (a descriptor, a tier, DTMF...), which
 * this service does not accept: only a message of exactly one splice
 * request is decoded.
 */
TEST(Scte104Parse, RealWorldVectors)
{
	const struct {
		const char *label;
		outcome want;
	} expected[] = {
		{"SCTE 104 Splice Imm / Time Signal Req 0ms", reject("num_ops=6 != 1")},
		{"SCTE 104 Splice Imm w/ Tier", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Imm w/ DTMF", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Imm w/ Avail 0x3e7", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Req / Insert Seg Desc Req", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Imm w/ Time Descriptor", reject("num_ops=2 != 1")},
		{"SCTE 104 Null Req w/ Time Descriptor", reject("num_ops=2 != 1")},
		{"SCTE 104 Null w/ Ins Descr Request", reject("size=29 < 31")},
		{"SCTE 104 Null w/ Proprietary command", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice End for Tier 0x234", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Start Normal for Tier 0x234", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice End Normal for Tier 0x234", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Control for Tier 0x234", reject("num_ops=2 != 1")},
		{"SCTE 104 Splice Req / Time 4000 ms", reject("num_ops=3 != 1")},
		{"malformed (expected to fail)", reject("num_ops=7 != 1")},
		{"SOM init_request_data carrying splice data", reject("size=28 < 31")},
		{"SOM init_request_data carrying splice data", reject("size=28 < 31")},
		{"ST2010 last fragment", reject("size=17 < 31")},
		/* No payload descriptor byte: the message starts at offset 0. */
		{"MOM time_signal+seg+tier", reject("expect [08 FF FF ...]")},
		{"MOM time_signal+seg+tier", reject("expect [08 FF FF ...]")},
		/* time_type 3 makes the time stamp longer; byte 12 is still taken as num_ops. */
		{"MOM time_type 3 (GPI)", reject("num_ops=2 != 1")},
	};

	std::ifstream in(TARNWICK_SOURCE_DIR "/tests/scte104/data/scte104-vectors.json");
	ASSERT_TRUE(in.good());
	const nlohmann::json doc = nlohmann::json::parse(in);
	const auto &vectors = doc.at("vectors");
	ASSERT_EQ(std::size(expected), vectors.size());
	for (size_t i = 0; i < vectors.size(); i++) {
		const std::string label = vectors[i].at("label");
		SCOPED_TRACE(std::to_string(i) + ": " + label);
		ASSERT_EQ(expected[i].label, label);
		expect_outcome(from_hex(vectors[i].at("bytes")), expected[i].want);
	}
}
