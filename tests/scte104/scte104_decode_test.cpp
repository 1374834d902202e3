/*
 * The full decoder, judged against decodes written out from the SCTE-104
 * layout: the 21 captured messages and constructed ones for what they do
 * not show (each time_type, the remaining operations, pieces over several
 * packets, truncation).  Each expectation is a JSON fragment: every key it
 * names must be in the decode with that value (arrays element by element),
 * and a fragment without "error" requires a decode without one (the
 * message's, and each listed operation's).
 *
 * The verdict beside each decode must equal what scte_104_parse logs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scte104/scte104.h"
#include "scte104/scte104_decode.h"
#include "tests/support/log_capture.h"
#include "tests/support/schema_check.h"

namespace {

using json = nlohmann::json;
using bytes = std::vector<uint8_t>;

bytes from_hex(const std::string &text)
{
	bytes out;
	std::string digits;
	for (char c : text)
		if (!std::isspace(static_cast<unsigned char>(c)))
			digits += c;
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
	return out;
}

/* Where actual differs from the fragment want ("" when it does not). */
std::string fragment_mismatch(const json &actual, const json &want, const std::string &path)
{
	if (want.is_object()) {
		if (!actual.is_object())
			return path + ": not an object";
		for (const auto &[key, value] : want.items()) {
			if (!actual.contains(key))
				return path + "." + key + ": missing";
			std::string m = fragment_mismatch(actual[key], value, path + "." + key);
			if (!m.empty())
				return m;
		}
		return "";
	}
	if (want.is_array()) {
		if (!actual.is_array() || actual.size() != want.size())
			return path + ": " + actual.dump() + " is not an array of " +
			       std::to_string(want.size());
		for (size_t i = 0; i < want.size(); i++) {
			std::string m = fragment_mismatch(actual[i], want[i], path + "[" + std::to_string(i) + "]");
			if (!m.empty())
				return m;
		}
		return "";
	}
	return actual == want ? "" : path + ": " + actual.dump() + " != " + want.dump();
}

/* Every decode a test looked at, for the schema check when the tests end. */
std::vector<std::string> &decodes_seen()
{
	static std::vector<std::string> seen;
	return seen;
}

json decode_json(const scte104_message &m)
{
	decodes_seen().push_back(scte104_to_json(m).dump());
	return json::parse(decodes_seen().back());
}

/* Every decode the tests of this process produced validates against the published schema. */
class schema_check_at_end : public testing::Environment {
	void TearDown() override
	{
		EXPECT_EQ("", support_schema_faults_of(decodes_seen(), "message"));
	}
};
testing::Environment *const schema_env = testing::AddGlobalTestEnvironment(new schema_check_at_end);

void expect_decode(const scte104_message &m, const json &want)
{
	json actual = decode_json(m);
	EXPECT_EQ("", fragment_mismatch(actual, want, "message")) << actual.dump();
	if (!want.contains("error")) {
		EXPECT_FALSE(actual.contains("error")) << actual["error"].dump();
	}
	/* So too for each operation the fragment lists. */
	if (want.contains("operations") && actual.contains("operations"))
		for (size_t i = 0; i < want["operations"].size() && i < actual["operations"].size(); i++)
			if (!want["operations"][i].contains("error")) {
				EXPECT_FALSE(actual["operations"][i].contains("error"))
					<< "operation " << i << ": " << actual["operations"][i].dump();
			}
}

/* What scte_104_parse logs for the payload, as the verdict words it. */
std::string parser_verdict(const bytes &payload)
{
	std::unique_ptr<uint8_t[]> block(new uint8_t[payload.size() + 1]);
	std::copy(payload.begin(), payload.end(), block.get());
	splice_request req;
	log_capture log;
	int r = scte_104_parse(block.get(), static_cast<uint32_t>(payload.size()), &req);
	std::vector<std::string> lines = log.lines();
	if (r == 0)
		return lines.empty() ? "accepted" : "accepted, but logged " + lines[0];
	const std::string tag = "! scte_104_parse: ";
	if (lines.size() != 1 || lines[0].compare(0, tag.size(), tag) != 0)
		return "unexpected log";
	return lines[0].substr(tag.size());
}

/* The splice request that vectors 1 to 5 share. */
const char splice_imm[] =
	R"({"opID":257,"name":"splice_request_data","data_length":14,"splice_insert_type":2,
	    "splice_event_id":4660,"unique_program_id":17767,"pre_roll_time":0,"break_duration":300,
	    "avail_num":1,"avails_expected":2,"auto_return_flag":1})";
const char tier_234[] = R"({"opID":271,"name":"insert_tier_data","data_length":2,"tier_data":564,"tier":564})";
const char desc08[] = R"([{"reserved":0,"version":1,"continued_pkt":0,"following_pkt":0,"duplicate_msg":0}])";
const char time_descriptor[] =
	R"({"opID":272,"name":"insert_time_descriptor","data_length":12,
	    "TAI_seconds":262527071809220,"TAI_ns":500000000,"UTC_offset":500})";

std::string ops(std::initializer_list<std::string> list)
{
	std::string s = "[";
	for (const std::string &op : list)
		s += (s.size() > 1 ? "," : "") + op;
	return s + "]";
}

std::string splice(int type, int pre_roll, int brk, int auto_return)
{
	return R"({"opID":257,"splice_insert_type":)" + std::to_string(type) +
	       R"(,"splice_event_id":4660,"unique_program_id":17767,"pre_roll_time":)" +
	       std::to_string(pre_roll) + R"(,"break_duration":)" + std::to_string(brk) +
	       R"(,"avail_num":1,"avails_expected":2,"auto_return_flag":)" +
	       std::to_string(auto_return) + "}";
}

std::string mom(int num_ops, const std::string &operations)
{
	return R"("kind":"multiple_operation_message","reserved":65535,"timestamp":{"time_type":0},"num_ops":)" +
	       std::to_string(num_ops) + R"(,"operations":)" + operations;
}

struct vector_case {
	const char *verdict;
	std::string want; /* JSON fragment */
};

/* Index by index, the shared file's messages as the layout reads them. */
std::vector<vector_case> captured_cases()
{
	return {
		/* 0: six operations */
		{"num_ops=6 != 1",
		 "{" + mom(6, ops({R"({"opID":257,"splice_insert_type":2,"splice_event_id":1073741906,
			"unique_program_id":100,"pre_roll_time":1,"break_duration":400,"avail_num":3,
			"avails_expected":1,"auto_return_flag":0})",
				     R"({"opID":260,"name":"time_signal_request_data","pre_roll_time":0})",
				     R"({"opID":265,"pre_roll":0,"dtmf_length":1,"DTMF_char":"0"})",
				     R"({"opID":267,"segmentation_event_id":0,"duration":0,"segmentation_upid_length":0,
			"segmentation_upid":"","segmentation_type_id":64,"segment_num":0,"segments_expected":0,
			"duration_extension_frames":0,"delivery_not_restricted_flag":1,"web_delivery_allowed_flag":1,
			"no_regional_blackout_flag":1,"archive_allowed_flag":0,"device_restrictions":3})",
				     R"({"opID":258,"name":"splice_null_request_data","data_length":0})",
				     R"({"opID":264,"name":"insert_descriptor_request_data","descriptor_count":1,
			"descriptors":[{"splice_descriptor_tag":11,"descriptor_length":5,"descriptor":"54564e5400"}]})"})) +
			 R"(,"payload_descriptor":)" + desc08 +
			 R"(,"messageSize":81,"protocol_version":0,"AS_index":0,"message_number":82,
			   "DPI_PID_index":5,"SCTE35_protocol_version":0})"},
		/* 1-3: splice request with tier, DTMF, avail */
		{"num_ops=2 != 1", "{" + mom(2, ops({splice_imm, tier_234})) + R"(,"messageSize":36})"},
		{"num_ops=2 != 1",
		 "{" + mom(2, ops({splice_imm, R"({"opID":265,"name":"insert_DTMF_descriptor_request_data",
			"data_length":5,"pre_roll":244,"dtmf_length":3,"DTMF_char":"042"})"})) + "}"},
		{"num_ops=2 != 1",
		 "{" + mom(2, ops({splice_imm, R"({"opID":266,"name":"insert_avail_descriptor_request_data",
			"num_provider_avails":1,"provider_avail_id":[999]})"})) + "}"},
		/* 4: segmentation descriptor with a UPID and the later fields */
		{"num_ops=2 != 1",
		 "{" + mom(2, ops({splice_imm, R"({"opID":267,"name":"insert_segmentation_descriptor_request_data",
			"data_length":21,"segmentation_event_id":1234,"segmentation_event_cancel_indicator":0,
			"duration":350,"segmentation_upid_type":1,"segmentation_upid_length":3,
			"segmentation_upid":"010203","segmentation_type_id":3,"segment_num":1,"segments_expected":2,
			"duration_extension_frames":59,"delivery_not_restricted_flag":1,"web_delivery_allowed_flag":1,
			"no_regional_blackout_flag":0,"archive_allowed_flag":1,"device_restrictions":0})"})) + "}"},
		/* 5, 6: time descriptor */
		{"num_ops=2 != 1", "{" + mom(2, ops({splice_imm, time_descriptor})) + "}"},
		{"num_ops=2 != 1", "{" + mom(2, ops({R"({"opID":258})", time_descriptor})) + "}"},
		/* 7: 29 bytes, too short for the parser, whole for the decoder */
		{"size=29 < 31",
		 "{" + mom(2, ops({R"({"opID":258})", R"({"opID":264,"descriptor_count":1,
			"descriptors":[{"splice_descriptor_tag":11,"descriptor_length":5,"descriptor":"5456435411"}]})"})) +
			 R"(,"messageSize":28})"},
		/* 8: proprietary command */
		{"num_ops=2 != 1",
		 "{" + mom(2, ops({R"({"opID":258})", R"({"opID":268,"name":"proprietary_command_request_data",
			"proprietary_id":1428335121,"proprietary_command":34,"proprietary_data":"0b055456435411"})"})) + "}"},
		/* 9-12: each splice_insert_type with a tier */
		{"num_ops=2 != 1", "{" + mom(2, ops({splice(4, 0, 0, 0), tier_234})) + "}"},
		{"num_ops=2 != 1", "{" + mom(2, ops({splice(1, 5000, 280, 1), tier_234})) + "}"},
		{"num_ops=2 != 1", "{" + mom(2, ops({splice(3, 5000, 0, 0), tier_234})) + "}"},
		{"num_ops=2 != 1",
		 "{" + mom(2, ops({splice(5, 0, 0, 0) .insert(1, R"("splice_insert_type_name":"splice_cancel",)"),
				   tier_234})) + "}"},
		/* 13: splice request, time signal of 4000 ms, segmentation */
		{"num_ops=3 != 1",
		 "{" + mom(3, ops({R"({"opID":257,"splice_insert_type":0,"splice_event_id":18,"unique_program_id":3,
			"pre_roll_time":0,"break_duration":0,"avail_num":4,"avails_expected":5,"auto_return_flag":0})",
				     R"({"opID":260,"pre_roll_time":4000})",
				     R"({"opID":267,"segmentation_event_id":1,"duration":61,"segmentation_type_id":52,
			"device_restrictions":3})"})) + R"(,"message_number":233})"},
		/* 14: six user-defined operations, then a data_length far past the end */
		{"num_ops=7 != 1",
		 "{" + mom(7, ops({R"({"opID":49344,"name":"user_defined","data_length":8,"data":"5355425401000000"})",
				     R"({"opID":49345,"name":"user_defined","data_length":30})",
				     R"({"opID":49346,"data_length":8,"data":"464c475301000404"})",
				     R"({"opID":49347,"data_length":6,"data":"444f47530115"})",
				     R"({"opID":49348,"data_length":41})",
				     R"({"opID":49349,"data_length":6,"data":"e42909434815"})",
				     R"({"opID":31166,"name":"unknown","data_length":29339})"})) +
			 R"(,"error":{"field":"data_length","offset":137}})"},
		/* 15, 16: single_operation_message init_request_data */
		{"size=28 < 31",
		 R"({"kind":"single_operation_message","opID":1,"name":"init_request_data","messageSize":27,
		    "result":65535,"result_extension":65535,"protocol_version":0,"AS_index":0,
		    "message_number":0,"DPI_PID_index":0,"data":"0200002bb400010000012c010101"})"},
		{"size=28 < 31",
		 R"({"kind":"single_operation_message","opID":1,"data":"0400000002000100000000000001"})"},
		/* 17: a lone piece (following_pkt) of a longer message: incomplete */
		{"size=17 < 31",
		 R"({"payload_descriptor":[{"version":1,"continued_pkt":0,"following_pkt":1}],
		    "kind":"single_operation_message","opID":20039,"messageSize":16724,
		    "error":{"field":"messageSize","offset":2}})"},
		/* 18, 19: sent without a payload_descriptor */
		{"expect [08 FF FF ...]",
		 R"({"payload_descriptor":[],"messageSize":76,"AS_index":1,"message_number":77,)" +
			 mom(3, ops({R"({"opID":260,"pre_roll_time":0})",
				     R"({"opID":267,"segmentation_event_id":4294967295,"duration":219,
			"segmentation_upid_type":1,"segmentation_upid_length":30,
			"segmentation_upid":"30303030324d413030303030303033383834395430343234313931363030",
			"segmentation_type_id":1,"segment_num":5,"segments_expected":1,"duration_extension_frames":29,
			"device_restrictions":11})",
				     R"({"opID":271,"tier_data":12,"tier":12})"})) + "}"},
		{"expect [08 FF FF ...]",
		 R"({"payload_descriptor":[],)" +
			 mom(3, ops({R"({"opID":260,"pre_roll_time":1668})",
				     R"({"opID":267,"duration":29,"segmentation_upid_type":9,"segmentation_upid_length":28,
			"segmentation_upid":"75726e3a6e6263756e692e636f6d3a6272633a333732323235313532",
			"segmentation_type_id":49,"segmentation_type_name":"Provider Advertisement End",
			"segment_num":2,"segments_expected":4})",
				     R"({"opID":271,"tier":11})"})) + "}"},
		/* 20: GPI timestamp (time_type 3) */
		{"num_ops=2 != 1",
		 R"({"timestamp":{"time_type":3,"GPI_number":2,"GPI_edge":0},"num_ops":2,
		    "operations":[{"opID":260,"pre_roll_time":0},
		                  {"opID":267,"segmentation_event_id":2,"segmentation_type_id":16,
		                   "segmentation_type_name":"Program Start","archive_allowed_flag":1,
		                   "device_restrictions":3}]})"},
	};
}

} // namespace

TEST(Scte104Decode, CapturedVectors)
{
	std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/scte104/data/scte104-vectors.json");
	const json vectors = json::parse(in)["vectors"];
	const std::vector<vector_case> cases = captured_cases();
	ASSERT_EQ(vectors.size(), cases.size());
	scte104_message m;
	for (size_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE("vector " + std::to_string(i) + ": " + vectors[i]["label"].get<std::string>());
		const bytes payload = from_hex(vectors[i]["bytes"]);
		const json want = json::parse(cases[i].want);
		/* A heap block of exactly the payload's size: a read past it is reported. */
		std::unique_ptr<uint8_t[]> block(new uint8_t[payload.size()]);
		std::copy(payload.begin(), payload.end(), block.get());
		int r = scte104_decode_payload(block.get(), static_cast<uint32_t>(payload.size()), &m);
		EXPECT_EQ(want.contains("error") ? -EBADMSG : 0, r);
		expect_decode(m, want);
		EXPECT_EQ(cases[i].verdict, scte104_verdict(payload.data(), static_cast<uint32_t>(payload.size())));
		EXPECT_EQ(cases[i].verdict, parser_verdict(payload));
	}
}

struct constructed_case {
	const char *name;
	const char *hex;
	const char *want;
};

TEST(Scte104Decode, ConstructedMessages)
{
	const std::vector<constructed_case> cases = {
		{"time_type 1: UTC seconds and microseconds",
		 "08 FFFF 0018 00 00 00 0000 00 01 5F5E1000 0102 01 0104 0002 01F4",
		 R"({"messageSize":24,"timestamp":{"time_type":1,"UTC_seconds":1600000000,"UTC_microseconds":258},
		    "num_ops":1,"operations":[{"opID":260,"data_length":2,"pre_roll_time":500}]})"},
		{"time_type 2: VITC",
		 "08 FFFF 0014 00 00 00 0000 00 02 0A 1E 2D 18 01 0102 0000",
		 R"({"timestamp":{"time_type":2,"hours":10,"minutes":30,"seconds":45,"frames":24},
		    "operations":[{"opID":258,"data_length":0}]})"},
		{"time_type 4 is not defined",
		 "08 FFFF 0012 00 00 00 0000 00 04 01 0104 0002 0000",
		 R"({"SCTE35_protocol_version":0,"error":{"field":"time_type","offset":10}})"},
		{"inject_section, not-decoded, user-defined and unknown operations",
		 "08 FFFF 0023 00 00 00 0000 00 00 04 0100 0004 05FC3011 0103 0002 AABB 8001 0001 7F 0200 0000",
		 R"({"num_ops":4,"operations":[
		    {"opID":256,"name":"inject_section_data_request","SCTE35_command_type":5,"SCTE35_section":"fc3011"},
		    {"opID":259,"name":"start_schedule_download_request_data","data":"aabb"},
		    {"opID":32769,"name":"user_defined","data":"7f"},
		    {"opID":512,"name":"unknown","data":""}]})"},
		{"two avails, splice request with extra data",
		 "08 FFFF 002C 00 00 00 0000 00 00 02 010A 0009 02 00000001 00000002 0101 000F 01 00000102 0007 01F4 0258 00 00 01 EE",
		 R"({"operations":[{"opID":266,"num_provider_avails":2,"provider_avail_id":[1,2]},
		    {"opID":257,"splice_event_id":258,"unique_program_id":7,"pre_roll_time":500,
		     "break_duration":600,"trailing_data":"ee"}]})"},
		{"alive_request_data carries time()",
		 "08 0003 0015 FFFF 0000 00 00 05 0000 00000064 00000032",
		 R"({"kind":"single_operation_message","opID":3,"name":"alive_request_data","message_number":5,
		    "time":{"seconds":100,"microseconds":50}})"},
		{"truncated operation: data_length 10 leaves break_duration 1 byte",
		 "08 FFFF 001A 00 00 00 0000 00 00 01 0101 000A 01 00000102 0007 01F4 02",
		 R"({"operations":[{"opID":257,"data_length":10,"splice_insert_type":1,
		    "splice_insert_type_name":"spliceStart_normal","splice_event_id":258,
		    "unique_program_id":7,"pre_roll_time":500,"data":"01000001020007 01f402",
		    "error":{"field":"break_duration","offset":25,
		             "reason":"break_duration needs 2 bytes at byte 25, data_length leaves 1"}}]})"},
		{"data_length past the end of the message",
		 "08 FFFF 0012 00 00 00 0000 00 00 01 0104 0010 01F4",
		 R"({"operations":[{"opID":260,"data_length":16,"pre_roll_time":500,"data":"01f4"}],
		    "error":{"field":"data_length","offset":14}})"},
		{"data_length 29939 in a message of 23 bytes: the fields that arrived",
		 "08 FFFF 0017 00 00 00 0000 00 00 01 0101 74F3 00 00000102 0007",
		 R"({"operations":[{"opID":257,"data_length":29939,"splice_insert_type":0,
		    "splice_insert_type_name":"reserved","splice_event_id":258,"unique_program_id":7,
		    "data":"000000010200 07","error":{"field":"pre_roll_time","offset":23,
		    "reason":"pre_roll_time needs 2 bytes at byte 23, the message ends at byte 23"}}],
		    "error":{"field":"data_length","offset":14,
		             "reason":"data_length=29939 at byte 14 runs past the end of the message: 7 bytes left"}})"},
		{"splice_insert_type above 5 is reserved",
		 "08 FFFF 001E 00 00 00 0000 00 00 01 0101 000E 06 00000102 0007 01F4 0258 00 00 01",
		 R"({"operations":[{"splice_insert_type":6,"splice_insert_type_name":"reserved"}]})"},
		{"duplicate_msg set",
		 "09 FFFF 0012 00 00 00 0000 00 00 01 0104 0002 01F4",
		 R"({"payload_descriptor":[{"version":1,"duplicate_msg":1}],
		    "operations":[{"opID":260,"pre_roll_time":500}]})"},
		{"num_ops 2, one operation present",
		 "08 FFFF 0012 00 00 00 0000 00 00 02 0104 0002 01F4",
		 R"({"num_ops":2,"operations":[{"opID":260,"pre_roll_time":500}],
		    "error":{"field":"opID","offset":18}})"},
		{"messageSize beyond the payload: incomplete",
		 "08 FFFF 0040 00 00 00 0000 00 00 01 0104 0002 01F4",
		 R"({"operations":[{"opID":260,"pre_roll_time":500}],"error":{"field":"messageSize","offset":2}})"},
		{"segmentation UPID longer than data_length",
		 "08 FFFF 0019 00 00 00 0000 00 00 01 010B 0009 00000001 00 0000 09 20",
		 R"({"operations":[{"opID":267,"data_length":9,"segmentation_event_id":1,
		    "segmentation_upid_length":32,"data":"000000010000000920",
		    "error":{"field":"segmentation_upid","offset":25}}]})"},
		{"empty payload", "", R"({"payload_descriptor":[],"error":{"field":"payload_descriptor","offset":0}})"},
		{"bytes after messageSize", "08 FFFF 000C 00 00 00 0000 00 00 00 ABCD",
		 R"({"num_ops":0,"operations":[],"trailing_data":"abcd"})"},
	};
	scte104_message m;
	for (const constructed_case &c : cases) {
		SCOPED_TRACE(c.name);
		bytes payload = from_hex(c.hex);
		json want = json::parse(c.want);
		/* The raw data of a failing op is compared without the blanks written for reading. */
		if (want.contains("operations"))
			for (json &op : want["operations"])
				if (op.contains("data")) {
					std::string d = op["data"];
					d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
					op["data"] = d;
				}
		std::unique_ptr<uint8_t[]> block(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
		std::copy(payload.begin(), payload.end(), block.get());
		scte104_decode_payload(block.get(), static_cast<uint32_t>(payload.size()), &m);
		expect_decode(m, want);
		EXPECT_EQ(parser_verdict(payload), scte104_verdict(payload.data(), static_cast<uint32_t>(payload.size())));
	}
}

/* A multiple_operation_message of the given operations (hex), messageSize counted, time_type 0. */
std::string mom_hex(std::initializer_list<std::string> operations)
{
	std::string body;
	for (const std::string &op : operations)
		body += op;
	const size_t size = 12 + from_hex(body).size();
	char head[64];
	snprintf(head, sizeof head, "08 FFFF %04zX 00 00 00 0000 00 00 %02zX ", size, operations.size());
	return head + body;
}

/*
 * An operation whose data_length is shorter than its fields keeps the
 * fields that fit, gets its own error, and the well-framed operation
 * after it is decoded: the data_length values other decoders read past
 * their buffers on.  The message itself has no error.
 */
TEST(Scte104Decode, ShortOperationsKeepTheirFieldsAndTheWalkGoesOn)
{
	const std::string tier = "010F 0002 0234";
	const std::vector<constructed_case> cases = {
		{"splice_request_data, 5 of 14 bytes", "0101 0005 01 00000102",
		 R"({"splice_insert_type":1,"splice_event_id":258,"data":"0100000102",
		    "error":{"field":"unique_program_id","offset":21,
		             "reason":"unique_program_id needs 2 bytes at byte 21, data_length leaves 0"}})"},
		{"insert_DTMF_descriptor_request_data, dtmf_length past data_length", "0109 0003 0A 05 31",
		 R"({"pre_roll":10,"dtmf_length":5,"error":{"field":"DTMF_char","offset":18}})"},
		{"insert_avail_descriptor_request_data, one of two ids", "010A 0006 02 00000001 00",
		 R"({"num_provider_avails":2,"provider_avail_id":[1],
		    "error":{"field":"provider_avail_id","offset":21}})"},
		{"insert_segmentation_descriptor_request_data, 8 bytes", "010B 0008 00000001 00 001E 09",
		 R"({"segmentation_event_id":1,"segmentation_event_cancel_indicator":0,"duration":30,
		    "segmentation_upid_type":9,"error":{"field":"segmentation_upid_length","offset":24}})"},
		{"proprietary_command_request_data, 3 bytes", "010C 0003 414243",
		 R"({"data":"414243","error":{"field":"proprietary_id","offset":16}})"},
		{"insert_time_descriptor, 8 of 12 bytes", "0110 0008 0000000000FF 0001",
		 R"({"TAI_seconds":255,"error":{"field":"TAI_ns","offset":22}})"},
		{"insert_descriptor_request_data, the second descriptor cut", "0108 0007 02 0B01AA 0B05 BB",
		 R"({"descriptor_count":2,"descriptors":[{"splice_descriptor_tag":11,"descriptor":"aa"}],
		    "error":{"field":"descriptor","offset":22}})"},
	};
	scte104_message m;
	for (const constructed_case &c : cases) {
		SCOPED_TRACE(c.name);
		const bytes payload = from_hex(mom_hex({c.hex, tier}));
		std::unique_ptr<uint8_t[]> block(new uint8_t[payload.size()]);
		std::copy(payload.begin(), payload.end(), block.get());
		EXPECT_EQ(-EBADMSG, scte104_decode_payload(block.get(), static_cast<uint32_t>(payload.size()), &m));
		json short_op = json::parse(c.want);
		short_op["opID"] = from_hex(c.hex)[0] << 8 | from_hex(c.hex)[1];
		expect_decode(m, json{{"num_ops", 2}, {"operations", json::array({short_op, json::parse(tier_234)})}});
		/* No field past the error: the fields shown are exactly those named above. */
		json op = decode_json(m)["operations"][0];
		for (const char *key : {"opID", "name", "data_length", "data", "error", "splice_insert_type_name"})
			op.erase(key);
		for (const auto &[key, value] : op.items())
			EXPECT_TRUE(short_op.contains(key)) << key << " shown";
	}
}

/*
 * Pieces of one message in consecutive packets are joined whichever flag
 * marks which end; the packet after them is a message of its own.
 */
TEST(Scte104Decode, PiecesOverSeveralPackets)
{
	/* vector 1's message (splice request and tier), cut after 20 bytes */
	const bytes message = from_hex("ffff002400000000000000020101000e020000123445670000012c010201010f00020234");
	const bytes second = from_hex("08 FFFF 000C 00 00 00 0000 00 00 00");
	struct split {
		const char *name;
		uint8_t first, last;
	};
	for (const split &s : {split{"following_pkt, then continued_pkt", 0x0A, 0x0C},
			       split{"following_pkt on both", 0x0A, 0x0A},
			       split{"continued_pkt and following_pkt on the last", 0x0A, 0x0E}}) {
		SCOPED_TRACE(s.name);
		bytes a{s.first}, b{s.last};
		a.insert(a.end(), message.begin(), message.begin() + 20);
		b.insert(b.end(), message.begin() + 20, message.end());
		const scte104_packet packets[] = {{a.data(), static_cast<uint32_t>(a.size())},
						  {b.data(), static_cast<uint32_t>(b.size())},
						  {second.data(), static_cast<uint32_t>(second.size())}};
		scte104_message m;
		ASSERT_EQ(2u, scte104_decode_packets(packets, 3, &m));
		json d = decode_json(m);
		EXPECT_EQ(2u, d["payload_descriptor"].size());
		EXPECT_EQ((s.first >> 1) & 1, d["payload_descriptor"][0]["following_pkt"]);
		EXPECT_EQ((s.last >> 2) & 1, d["payload_descriptor"][1]["continued_pkt"]);
		expect_decode(m, json::parse("{" + mom(2, ops({splice_imm, tier_234})) + "}"));
		ASSERT_EQ(1u, scte104_decode_packets(packets + 2, 1, &m));
		expect_decode(m, json::parse(R"({"num_ops":0})"));
	}

	/* A first piece whose rest never comes, followed by a whole message. */
	bytes a{0x0A};
	a.insert(a.end(), message.begin(), message.begin() + 20);
	const scte104_packet packets[] = {{a.data(), static_cast<uint32_t>(a.size())},
					  {second.data(), static_cast<uint32_t>(second.size())}};
	scte104_message m;
	ASSERT_EQ(1u, scte104_decode_packets(packets, 2, &m));
	expect_decode(m, json::parse(R"({"messageSize":36,"operations":[{"opID":257,"data_length":14,
		"splice_insert_type":2,"data":"02000012","error":{"field":"splice_event_id","offset":17}}],
		"error":{"field":"messageSize","offset":2,"reason":"message incomplete: messageSize=36, 20 bytes arrived"}})"));

	/* Pieces interrupted by a standalone message are not consecutive: none of them joins. */
	bytes c{0x0C};
	c.insert(c.end(), message.begin() + 20, message.end());
	const scte104_packet interrupted[] = {{a.data(), static_cast<uint32_t>(a.size())},
					      {second.data(), static_cast<uint32_t>(second.size())},
					      {c.data(), static_cast<uint32_t>(c.size())}};
	ASSERT_EQ(1u, scte104_decode_packets(interrupted, 3, &m));
	expect_decode(m, json::parse(R"({"messageSize":36,"error":{"field":"messageSize"}})"));
	ASSERT_EQ(1u, scte104_decode_packets(interrupted + 1, 2, &m));
	expect_decode(m, json::parse(R"({"num_ops":0,"operations":[]})"));
	/* The last piece alone: its bytes read as the start of a message, incomplete. */
	ASSERT_EQ(1u, scte104_decode_packets(interrupted + 2, 1, &m));
	expect_decode(m, json::parse(R"({"payload_descriptor":[{"continued_pkt":1,"following_pkt":0}],
		"kind":"single_operation_message","error":{"field":"messageSize"}})"));
}

/* Every prefix of every captured message decodes without reading past its end. */
TEST(Scte104Decode, EveryPrefixStaysInside)
{
	std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/scte104/data/scte104-vectors.json");
	scte104_message m;
	const json file = json::parse(in);
	for (const json &v : file["vectors"]) {
		const bytes payload = from_hex(v["bytes"]);
		for (size_t n = 0; n < payload.size(); n++) {
			std::unique_ptr<uint8_t[]> block(new uint8_t[n + 1]);
			std::copy(payload.begin(), payload.begin() + static_cast<long>(n), block.get());
			scte104_decode_payload(block.get(), static_cast<uint32_t>(n), &m);
			json d = decode_json(m);
			/* A cut message is never taken for a whole one. */
			EXPECT_TRUE(d.contains("error")) << v["label"] << " cut at " << n;
		}
	}
}
