/*
 * SCTE-35 sections from SCTE-104 requests: expected sections written out
 * field by field from the splice_info_section layout, for real messages
 * of public captures, and the CRC_32 checked by a computation of its own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scte104/scte35.h"

namespace {

std::vector<uint8_t> from_hex(const std::string &text)
{
	std::vector<uint8_t> out;
	std::string digits;
	for (char c : text)
		if (c != ' ')
			digits += c;
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
	return out;
}

std::string to_hex(const std::vector<uint8_t> &bytes)
{
	return scte104_hex(bytes.data(), bytes.size());
}

/* MPEG-2's CRC-32 one bit at a time, as the standard defines it (no table). */
uint32_t crc_by_bits(const std::vector<uint8_t> &bytes)
{
	uint32_t crc = 0xFFFFFFFFu;
	for (uint8_t byte : bytes)
		for (int bit = 7; bit >= 0; bit--) {
			const bool in = ((byte >> bit) & 1) != ((crc >> 31) & 1);
			crc <<= 1;
			if (in)
				crc ^= 0x04C11DB7u;
		}
	return crc;
}

std::string with_crc(const std::string &body_hex)
{
	std::vector<uint8_t> b = from_hex(body_hex);
	const uint32_t crc = crc_by_bits(b);
	for (int shift = 24; shift >= 0; shift -= 8)
		b.push_back(static_cast<uint8_t>(crc >> shift));
	return to_hex(b);
}

/*
 * Each expected section: table_id FC; 0,0,sap_type 11 and section_length;
 * protocol_version 00; encrypted 0, algorithm 0, pts_adjustment 0 (5
 * bytes); cw_index FF; tier (12 bits) and splice_command_length (12);
 * splice_command_type; the command; descriptor_loop_length; descriptors.
 * The CRC_32 is appended by crc_by_bits.
 */
TEST(Scte35, SectionsOfRealRequests)
{
	const struct {
		const char *label;
		const char *payload;
		size_t op;
		const char *section; /* without CRC_32; empty: the operation maps to none */
	} cases[] = {
		{"splice start immediate, break 30 s with auto_return, tier 0x234",
		 "08ffff002400000000000000020101000e020000123445670000012c010201010f00020234", 0,
		 "fc 3020 00 0000000000 ff 23400f 05"
		 " 00001234 7f ff fe002932e0 4567 01 02"  /* id; not cancelled; out,program,duration,immediate; break */
		 " 0000"},
		{"splice start normal, pre-roll 5000 ms: pts_time 450000, break 28 s",
		 "08ffff002400000000000000020101000e0100001234456713880118010201010f00020234", 0,
		 "fc 3025 00 0000000000 ff 234014 05"
		 " 00001234 7f ef fe0006ddd0 fe002673c0 4567 01 02 0000"},
		{"splice end normal: in to the network, no break_duration",
		 "08ffff002400000000000000020101000e0300001234456713880000010200010f00020234", 0,
		 "fc 3020 00 0000000000 ff 23400f 05 00001234 7f 4f fe0006ddd0 4567 01 02 0000"},
		{"splice end immediate", "08ffff002400000000000000020101000e0400001234456700000000010200010f00020234",
		 0, "fc 301b 00 0000000000 ff 23400a 05 00001234 7f 5f 4567 01 02 0000"},
		{"splice cancel: the cancel indicator and nothing after it",
		 "08ffff002400000000000000020101000e0500001234456700000000010200010f00020234", 0,
		 "fc 3016 00 0000000000 ff 234005 05 00001234 ff 0000"},
		{"DTMF descriptor: preroll, dtmf_count 3, the characters; no tier: 0xFFF",
		 "08ffff002700000000000000020101000e020000123445670000012c01020101090005f403303432", 0,
		 "fc 302b 00 0000000000 ff fff00f 05 00001234 7f ff fe002932e0 4567 01 02"
		 " 000b 01 09 43554549 f4 7f 303432"},
		{"avail descriptor per provider_avail_id",
		 "08ffff002700000000000000020101000e020000123445670000012c010201010a000501000003e7", 0,
		 "fc 302a 00 0000000000 ff fff00f 05 00001234 7f ff fe002932e0 4567 01 02"
		 " 000a 00 08 43554549 000003e7"},
		{"segmentation descriptor: duration 350 s, delivery not restricted",
		 "08ffff003700000000000000020101000e020000123445670000012c010201010b0015000004d200015e01030102030301023b0101000100",
		 0,
		 "fc 3039 00 0000000000 ff fff00f 05 00001234 7f ff fe002932e0 4567 01 02"
		 " 0019 02 17 43554549 000004d2 7f ff 0001e0a6e0 01 03 010203 03 01 02"},
		{"splice_null with a time descriptor",
		 "08ffff00200000000000000002010200000110000ceec458dbeec41dcd650001f4", 0,
		 "fc 3023 00 0000000000 ff fff000 00 0012 03 10 43554549 eec458dbeec4 1dcd6500 01f4"},
		{"splice_null, its raw descriptor request not carried over",
		 "08ffff001c00000000000000020102000001080008010b055456435411", 0,
		 "fc 3011 00 0000000000 ff fff000 00 0000"},
		/* Restricted delivery, sub-segments absent (0) for type 0x34; pts_time 4000 x 90. */
		{"time_signal, pre-roll 4000 ms, with a placement opportunity",
		 "08ffff003a0000e900000000030101000e0000000012000300000000040500010400020fa0010b00120000000100003d0000340000000000000003",
		 1,
		 "fc 302e 00 0000000000 ff fff005 06 fe00057e40"
		 " 0018 02 16 43554549 00000001 7f c3 000053c550 00 00 34 00 00 00 00"},
		{"splice_insert_type 0 maps to none",
		 "08ffff003a0000e900000000030101000e0000000012000300000000040500010400020fa0010b00120000000100003d0000340000000000000003",
		 0, ""},
		{"a descriptor request maps to none itself",
		 "08ffff003a0000e900000000030101000e0000000012000300000000040500010400020fa0010b00120000000100003d0000340000000000000003",
		 2, ""},
		{"past the operations", "08ffff001c00000000000000020102000001080008010b055456435411", 5, ""},
		{"a single_operation_message maps to none",
		 "080001001bffffffff00000000000200002bb400010000012c010101", 0, ""},
	};
	scte104_message m;
	std::vector<uint8_t> out{1, 2, 3};
	for (const auto &c : cases) {
		const std::vector<uint8_t> payload = from_hex(c.payload);
		scte104_decode_payload(payload.data(), static_cast<uint32_t>(payload.size()), &m);
		const int rc = scte35_from_scte104(m, c.op, out);
		const std::string want = *c.section ? with_crc(c.section) : "";
		EXPECT_EQ(want, to_hex(out)) << c.label;
		EXPECT_EQ(static_cast<int>(want.size() / 2), rc) << c.label;
	}
}

TEST(Scte35, CrcAndBase64AgreeWithKnownValues)
{
	const std::string check = "123456789";
	EXPECT_EQ(0x0376E6E7u, scte35_crc32(reinterpret_cast<const uint8_t *>(check.data()), check.size()));
	/* Sections published as SCTE-35 examples: their last four bytes are the CRC of the rest. */
	for (const char *hex : {"fc302f000000000000fffff00506fe746290a000190217435545494800008e7f9f0808000000002ca0a18a350200a9cc6758",
				"fc301100000000000000fff0000000007a4fbfff"}) {
		std::vector<uint8_t> s = from_hex(hex);
		const uint32_t tail = static_cast<uint32_t>(s[s.size() - 4]) << 24 | s[s.size() - 3] << 16 |
				      s[s.size() - 2] << 8 | s[s.size() - 1];
		EXPECT_EQ(tail, scte35_crc32(s.data(), s.size() - 4)) << hex;
		EXPECT_EQ(0u, scte35_crc32(s.data(), s.size())) << "a section with its CRC leaves 0: " << hex;
	}
	EXPECT_EQ("/DARAAAAAAAAAP/wAAAAAHpPv/8=",
		  scte35_base64(from_hex("fc301100000000000000fff0000000007a4fbfff").data(), 20));
	const struct {
		const char *in, *out;
	} b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
		   {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
	for (const auto &c : b64)
		EXPECT_EQ(c.out, scte35_base64(reinterpret_cast<const uint8_t *>(c.in), std::string(c.in).size()));
	const uint8_t high[] = {0xFB, 0xFF, 0xBF};
	EXPECT_EQ("+/+/", scte35_base64(high, 3));
}

/* A descriptor longer than its length field allows gives no section, and "scte35": null. */
TEST(Scte35, TooLongGivesNoSection)
{
	/* A segmentation request whose UPID has 255 bytes: its descriptor would need 277. */
	std::string seg = "000004d2" "00" "0000" "0c" "ff" + std::string(510, 'a') + "300100";
	char len[24];
	snprintf(len, sizeof len, "%04zx", seg.size() / 2);
	std::string mom_ops = "0104" "0002" "0000" "010b" + std::string(len) + seg;
	const size_t size = 12 + mom_ops.size() / 2;
	char head[64];
	snprintf(head, sizeof head, "08ffff%04zx0000000000000002", size);
	const std::vector<uint8_t> payload = from_hex(head + mom_ops);
	scte104_message m;
	ASSERT_EQ(0, scte104_decode_payload(payload.data(), static_cast<uint32_t>(payload.size()), &m))
		<< m.error.reason;
	std::vector<uint8_t> out;
	EXPECT_EQ(-EMSGSIZE, scte35_from_scte104(m, 0, out));
	EXPECT_TRUE(out.empty());
	nlohmann::ordered_json j = scte104_to_json(m);
	scte35_annotate(m, j);
	EXPECT_TRUE(j["operations"][0]["scte35"].is_null());
	EXPECT_FALSE(j["operations"][1].contains("scte35"));
}

TEST(Scte35, AnnotateAddsTheBase64ToTheMappedOperations)
{
	const std::vector<uint8_t> payload =
		from_hex("08ffff002400000000000000020101000e020000123445670000012c010201010f00020234");
	scte104_message m;
	scte104_decode_payload(payload.data(), static_cast<uint32_t>(payload.size()), &m);
	nlohmann::ordered_json j = scte104_to_json(m);
	scte35_annotate(m, j);
	std::vector<uint8_t> section = from_hex(with_crc("fc 3020 00 0000000000 ff 23400f 05"
							 " 00001234 7f ff fe002932e0 4567 01 02 0000"));
	EXPECT_EQ(scte35_base64(section.data(), section.size()), j["operations"][0]["scte35"]);
	EXPECT_FALSE(j["operations"][1].contains("scte35")) << "insert_tier_data is not a section of its own";
}

} // namespace
