/*
 * The published schema is closed: a line with a field it does not name,
 * or without one it requires, fails, wherever in the line it is.  The
 * valid lines are real: events as the service writes them, around a
 * decode of a captured message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scte104/cue_timing.h"
#include "scte104/scte104_decode.h"
#include "tests/support/schema_check.h"

using json = nlohmann::json;

namespace {

/* Vector 4 of the captured messages: a splice request and a segmentation descriptor. */
const char vector4[] = "08ffff003700000000000000020101000e020000123445670000012c010201010b0015000004d2"
		       "00015e01030102030301023b0101000100";

std::vector<uint8_t> bytes_of(const std::string &hex)
{
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return out;
}

json scte104_event()
{
	const std::vector<uint8_t> payload = bytes_of(vector4);
	scte104_message m;
	scte104_decode_payload(payload.data(), static_cast<uint32_t>(payload.size()), &m);
	/* The frame's times and the request's SCTE-35, as the events file adds them. */
	frame_time t{};
	t.duration = 1001;
	t.scale = 30000;
	t.source = FRAME_TC_RP188;
	t.tc = {10, 0, 59, 29};
	t.drop = true;
	t.has_stream_time = true;
	t.stream_time = 1001;
	nlohmann::ordered_json message = scte104_to_json(m);
	cue_timing_annotate(m, t, 4000, message);
	nlohmann::ordered_json times;
	frame_time_to_json(t, times);
	json e = {{"event", "scte104"}, {"seq", 7}, {"time", "2026-12-18T18:56:35.084Z"}, {"instance", "1"},
		  {"host", "cap12"}, {"device", "DeckLink Duo (1)"},
		  {"mode", "NTSC"}, {"lines", {13}}, {"payloads", {scte104_hex(payload.data(), payload.size())}},
		  {"check", scte104_verdict(payload.data(), static_cast<uint32_t>(payload.size()))},
		  {"logged", true}, {"message", json::parse(message.dump())}};
	e.update(json::parse(times.dump()));
	return e;
}

} // namespace

TEST(EventsSchema, ClosedAndComplete)
{
	const json cue = scte104_event();
	ASSERT_FALSE(cue["message"].contains("error")) << cue.dump();
	ASSERT_EQ(2u, cue["message"]["operations"].size());
	ASSERT_TRUE(cue["message"]["operations"][0]["scte35"].is_string()) << cue.dump();
	const json mode_change = {{"event", "mode_change"}, {"seq", 8}, {"time", "2026-12-18T18:56:35.084Z"},
				  {"instance", "1"}, {"host", "cap12"}, {"device", nullptr}, {"mode", "NTSC"},
				  {"new_mode", "1080p25"},
				  {"timecode", nullptr}, {"timecode_source", nullptr}, {"stream_time", nullptr},
				  {"hardware_time", nullptr}};
	const json started = {{"event", "service_started"}, {"seq", 1}, {"time", "2026-12-18T18:56:35.084Z"},
			      {"instance", "studio-a"}, {"host", "cap12"}, {"device", nullptr}, {"mode", nullptr},
			      {"version", "1.0.1"}, {"pid", 4242},
			      {"options", {{"device", 1}, {"mode", 6}, {"log-file-name", "tarnwick.log"},
					   {"log-rotate-interval", 86400}, {"events-file", "events.jsonl"},
					   {"min-pre-roll", 4000}, {"metrics-listen", ""}, {"instance", "studio-a"}, {"demonize", false},
					   {"nodemonize", true}, {"port", 14000}, {"cpu-affinity", 0},
					   {"realtime-io", false}, {"realtime-cpu", 0}, {"debug", 0},
					   {"options-file", "/etc/tarnwick/1.conf"}}}};
	const json failed = {{"event", "capture_failed"}, {"seq", 2}, {"time", "2026-12-18T18:56:35.084Z"},
			     {"instance", "1"}, {"host", "cap12"}, {"device", "DeckLink Duo (1)"}, {"mode", nullptr},
			     {"step", "mode"}, {"reason", "output mode [#66] not found"}};

	struct broken {
		const char *name;
		const json &base;
		std::function<void(json &)> change;
	};
	const std::vector<broken> cases = {
		{"a field beside the common ones", cue, [](json &e) { e["sequence"] = 1; }},
		{"the common field seq missing", mode_change, [](json &e) { e.erase("seq"); }},
		{"seq 0", mode_change, [](json &e) { e["seq"] = 0; }},
		{"the common field host missing", cue, [](json &e) { e.erase("host"); }},
		{"an option service_started does not know", started, [](json &e) { e["options"]["colour"] = 1; }},
		{"service_started without its pid", started, [](json &e) { e.erase("pid"); }},
		{"a step capture_failed does not know", failed, [](json &e) { e["step"] = "warp"; }},
		{"another event's field", mode_change, [](json &e) { e["count"] = 1; }},
		{"an unknown event", mode_change, [](json &e) { e["event"] = "mode_changed"; }},
		{"the common field time missing", mode_change, [](json &e) { e.erase("time"); }},
		{"a field in the message", cue, [](json &e) { e["message"]["scte35"] = "fc"; }},
		{"a field in a payload_descriptor", cue,
		 [](json &e) { e["message"]["payload_descriptor"][0]["marker"] = 1; }},
		{"a field in the timestamp", cue, [](json &e) { e["message"]["timestamp"]["hours"] = 1; }},
		{"a field in an operation", cue, [](json &e) { e["message"]["operations"][0]["splice_time"] = 1; }},
		{"another operation's field", cue, [](json &e) { e["message"]["operations"][1]["tier"] = 1; }},
		{"a field in an error", cue,
		 [](json &e) {
			 e["message"]["operations"][0]["error"] = {{"field", "x"}, {"offset", 1}, {"reason", "r"},
								  {"hint", "h"}};
		 }},
		{"an operation's field missing without an error", cue,
		 [](json &e) { e["message"]["operations"][0].erase("avail_num"); }},
		{"splice_insert_type_name missing", cue,
		 [](json &e) { e["message"]["operations"][0].erase("splice_insert_type_name"); }},
		{"the old name duplicate_upid", cue,
		 [](json &e) { e["message"]["operations"][1]["duplicate_upid"] = 0; }},
		{"a header field missing without an error", cue, [](json &e) { e["message"].erase("AS_index"); }},
		{"hex in upper case", cue, [](json &e) { e["payloads"][0] = "08FF"; }},
		{"a frame's times missing", mode_change, [](json &e) { e.erase("stream_time"); }},
		{"a timecode past midnight", cue, [](json &e) { e["timecode"] = "24:00:00:00"; }},
		{"an unknown timecode source", cue, [](json &e) { e["timecode_source"] = "ltc"; }},
		{"scte35 not base64", cue, [](json &e) { e["message"]["operations"][0]["scte35"] = "/DA!"; }},
		{"a splice timecode on a descriptor request", cue,
		 [](json &e) { e["message"]["operations"][1]["splice_timecode"] = "10:00:59;29"; }},
	};
	std::vector<std::string> lines = {cue.dump(), mode_change.dump(), started.dump(), failed.dump()};
	for (const broken &c : cases) {
		json e = c.base;
		c.change(e);
		lines.push_back(e.dump());
	}
	const std::string report = support_schema_faults_of(lines, "event");
	for (int valid = 1; valid <= 4; valid++)
		EXPECT_EQ(std::string::npos, report.find("lines.jsonl:" + std::to_string(valid) + ":")) << report;
	for (size_t i = 0; i < cases.size(); i++)
		EXPECT_NE(std::string::npos, report.find("lines.jsonl:" + std::to_string(i + 5) + ":"))
			<< cases[i].name << " passes";
}
