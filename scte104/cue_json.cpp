/*
 * A decoded message with its cue timing as compact JSON text, written
 * straight into the caller's line: the events writer's form of
 * scte104_to_json and cue_timing_annotate, without the tree.  Every field
 * is written in the order, and with the type, that those two give it, so
 * that the bytes are the ones the JSON library's compact dump writes.
 * See scte104/cue_timing.h.
 */
#include "scte104/cue_timing.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "scte104/scte35.h"

namespace {

enum : uint16_t { OP_SPLICE = 0x0101 };

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

/* The fields of one JSON object or array, with the commas between them. */
struct json_text {
	std::string &out;
	bool first = true;

	void open(char c)
	{
		out += c;
		first = true;
	}
	void item()
	{
		if (!first)
			out += ',';
		first = false;
	}
	void key(const char *k) /* the decode's own names: plain ASCII */
	{
		/* One append: the comma, the quoted name and the colon. */
		char text[64];
		const size_t n = strlen(k);
		if (n + 4 > sizeof text) {
			item();
			out += '"';
			out += k;
			out += "\":";
			return;
		}
		size_t at = 0;
		if (!first)
			text[at++] = ',';
		first = false;
		text[at++] = '"';
		memcpy(text + at, k, n);
		at += n;
		text[at++] = '"';
		text[at++] = ':';
		out.append(text, at);
	}
	template <typename T> void number(T v)
	{
		static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
		char digits[24];
		out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
	}
	template <typename T> void number(const char *k, T v)
	{
		key(k);
		number(v);
	}
	void text(const char *v, size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			const unsigned char c = static_cast<unsigned char>(v[i]);
			if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
				/* Escapes, other UTF-8 and invalid bytes (replaced): the library's own form. */
				out += nlohmann::ordered_json(std::string(v, n))
					       .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
				return;
			}
		}
		out += '"';
		out.append(v, n);
		out += '"';
	}
	void text(const char *k, const char *v)
	{
		key(k);
		text(v, strlen(v));
	}
	void text(const char *k, const std::string &v)
	{
		key(k);
		text(v.data(), v.size());
	}
	void hex(const char *k, const scte104_message &m, scte104_span s)
	{
		static const char digits[] = "0123456789abcdef";
		key(k);
		out += '"';
		size_t to = out.size();
		out.resize(to + 2 * static_cast<size_t>(s.length));
		for (uint32_t i = 0; i < s.length; i++) {
			const uint8_t b = m.bytes[s.offset + i];
			out[to++] = digits[b >> 4];
			out[to++] = digits[b & 0xF];
		}
		out += '"';
	}
	void null(const char *k)
	{
		key(k);
		out += "null";
	}
	void boolean(const char *k, bool v)
	{
		key(k);
		out += v ? "true" : "false";
	}
};

void error_text(json_text &j, const scte104_error &e)
{
	j.key("error");
	json_text o{j.out};
	o.open('{');
	o.text("field", e.field);
	o.number("offset", e.offset);
	o.text("reason", e.reason);
	j.out += '}';
}

void op_fields(json_text &j, const scte104_message &m, const scte104_op &op)
{
	const auto &f = op.f;
	auto has = [&op](unsigned i) { return op.fields > i; };
	switch (op.opID) {
	case 0x0100:
		if (has(0))
			j.number("SCTE35_command_type", f.inject_section.SCTE35_command_type);
		if (has(1))
			j.hex("SCTE35_section", m, f.inject_section.SCTE35_section);
		break;
	case 0x0101: {
		const splice_request &s = f.splice;
		if (has(0)) {
			j.number("splice_insert_type", s.splice_insert_type);
			j.text("splice_insert_type_name", scte104_splice_insert_type_name(s.splice_insert_type));
		}
		if (has(1))
			j.number("splice_event_id", s.splice_event_id);
		if (has(2))
			j.number("unique_program_id", s.unique_program_id);
		if (has(3))
			j.number("pre_roll_time", s.pre_roll_time);
		if (has(4))
			j.number("break_duration", s.break_duration);
		if (has(5))
			j.number("avail_num", s.avail_num);
		if (has(6))
			j.number("avails_expected", s.avails_expected);
		if (has(7))
			j.number("auto_return_flag", s.auto_return_flag);
		break;
	}
	case 0x0104:
		if (has(0))
			j.number("pre_roll_time", f.pre_roll_time);
		break;
	case 0x0108: {
		if (!has(0))
			break;
		j.number("descriptor_count", f.descriptors.descriptor_count);
		j.key("descriptors");
		json_text list{j.out};
		list.open('[');
		const scte104_span &span = f.descriptors.descriptors;
		for (uint32_t at = span.offset; at < span.offset + span.length;) {
			const uint8_t length = m.bytes[at + 1];
			list.item();
			json_text d{j.out};
			d.open('{');
			d.number("splice_descriptor_tag", m.bytes[at]);
			d.number("descriptor_length", length);
			d.hex("descriptor", m, scte104_span{at + 2, length});
			j.out += '}';
			at += 2u + length;
		}
		j.out += ']';
		break;
	}
	case 0x0109:
		if (has(0))
			j.number("pre_roll", f.dtmf.pre_roll);
		if (has(1))
			j.number("dtmf_length", f.dtmf.dtmf_length);
		if (has(2))
			j.text("DTMF_char", scte104_latin1(m, f.dtmf.DTMF_char));
		break;
	case 0x010A: {
		if (!has(0))
			break;
		j.number("num_provider_avails", f.avail.num_provider_avails);
		j.key("provider_avail_id");
		json_text ids{j.out};
		ids.open('[');
		const scte104_span &span = f.avail.provider_avail_id;
		for (uint32_t at = span.offset; at < span.offset + span.length; at += 4) {
			ids.item();
			ids.number(be32(m.bytes.data() + at));
		}
		j.out += ']';
		break;
	}
	case 0x010B: {
		const scte104_segmentation &s = f.segmentation;
		if (has(0))
			j.number("segmentation_event_id", s.segmentation_event_id);
		if (has(1))
			j.number("segmentation_event_cancel_indicator", s.segmentation_event_cancel_indicator);
		if (has(2))
			j.number("duration", s.duration);
		if (has(3))
			j.number("segmentation_upid_type", s.segmentation_upid_type);
		if (has(4))
			j.number("segmentation_upid_length", s.segmentation_upid_length);
		if (has(5))
			j.hex("segmentation_upid", m, s.segmentation_upid);
		if (has(6)) {
			j.number("segmentation_type_id", s.segmentation_type_id);
			if (const char *name = scte104_segmentation_type_name(s.segmentation_type_id))
				j.text("segmentation_type_name", name);
		}
		if (has(7))
			j.number("segment_num", s.segment_num);
		if (has(8))
			j.number("segments_expected", s.segments_expected);
		for (unsigned i = 0; i < s.tail_count; i++)
			j.number(scte104_segmentation_tail_names[i], s.tail[i]);
		break;
	}
	case 0x010C:
		if (has(0))
			j.number("proprietary_id", f.proprietary.proprietary_id);
		if (has(1))
			j.number("proprietary_command", f.proprietary.proprietary_command);
		if (has(2))
			j.hex("proprietary_data", m, f.proprietary.proprietary_data);
		break;
	case 0x010F:
		if (has(0)) {
			j.number("tier_data", f.tier_data);
			j.number("tier", f.tier_data & 0x0FFF);
		}
		break;
	case 0x0110:
		if (has(0))
			j.number("TAI_seconds", f.time_descriptor.TAI_seconds);
		if (has(1))
			j.number("TAI_ns", f.time_descriptor.TAI_ns);
		if (has(2))
			j.number("UTC_offset", f.time_descriptor.UTC_offset);
		break;
	default:
		break;
	}
}

/* What cue_timing_annotate adds to operation i: its SCTE-35, splice timecode and pre-roll check. */
void op_timing(json_text &j, const scte104_message &m, size_t i, const frame_time &t, int32_t min_pre_roll,
	       std::vector<uint8_t> &section)
{
	const int rc = scte35_from_scte104(m, i, section);
	if (rc > 0)
		j.text("scte35", scte35_base64(section.data(), section.size()));
	else if (rc < 0)
		j.null("scte35");
	const scte104_op &op = m.ops[i];
	uint16_t pre_roll;
	if (!cue_splice_pre_roll(op, &pre_roll))
		return;
	timecode at;
	char text[TIMECODE_TEXT_SIZE];
	if (frame_time_after(t, pre_roll, &at) == 0)
		j.text("splice_timecode", timecode_format(at, t.drop, text));
	else
		j.null("splice_timecode");
	if (op.opID == OP_SPLICE)
		j.boolean("pre_roll_ok", static_cast<int64_t>(pre_roll) >= min_pre_roll);
}

void op_text(std::string &out, const scte104_message &m, size_t i, const frame_time &t, int32_t min_pre_roll,
	     std::vector<uint8_t> &section)
{
	const scte104_op &op = m.ops[i];
	json_text j{out};
	j.open('{');
	j.number("opID", op.opID);
	j.text("name", scte104_op_name(SCTE104_KIND_MULTIPLE, op.opID));
	if (op.has_data_length) {
		j.number("data_length", op.data_length);
		if (op.decoded)
			op_fields(j, m, op);
		if (!op.decoded || op.error.field != nullptr || op.data.length < op.data_length)
			j.hex("data", m, op.data);
		if (op.trailing.length > 0)
			j.hex("trailing_data", m, op.trailing);
		if (op.error.field != nullptr)
			error_text(j, op.error);
	}
	op_timing(j, m, i, t, min_pre_roll, section);
	out += '}';
}

} // namespace

void cue_timing_append_json(const scte104_message &m, const frame_time &t, int32_t min_pre_roll, std::string &out)
{
	/* The writer thread's, reused: a section is at most a few kilobytes. */
	thread_local std::vector<uint8_t> section;
	json_text j{out};
	j.open('{');
	j.key("payload_descriptor");
	json_text list{out};
	list.open('[');
	for (uint8_t d : m.descriptors) {
		list.item();
		json_text o{out};
		o.open('{');
		o.number("reserved", d >> 5);
		o.number("version", d >> 3 & 3);
		o.number("continued_pkt", d >> 2 & 1);
		o.number("following_pkt", d >> 1 & 1);
		o.number("duplicate_msg", d & 1);
		out += '}';
	}
	out += ']';

	/* A header field is shown once the decode got past it. */
	auto field = [&](uint32_t end, const char *name, auto value) {
		if (m.header_end >= end)
			j.number(name, value);
	};
	if (m.kind == SCTE104_KIND_MULTIPLE) {
		j.text("kind", "multiple_operation_message");
		field(2, "reserved", m.opID);
		field(4, "messageSize", m.messageSize);
		field(5, "protocol_version", m.protocol_version);
		field(6, "AS_index", m.AS_index);
		field(7, "message_number", m.message_number);
		field(9, "DPI_PID_index", m.DPI_PID_index);
		field(10, "SCTE35_protocol_version", m.SCTE35_protocol_version);
		if (m.has_timestamp) {
			j.key("timestamp");
			json_text ts{out};
			ts.open('{');
			ts.number("time_type", m.time_type);
			switch (m.time_type) {
			case 1:
				ts.number("UTC_seconds", m.UTC_seconds);
				ts.number("UTC_microseconds", m.UTC_microseconds);
				break;
			case 2:
				ts.number("hours", m.hours);
				ts.number("minutes", m.minutes);
				ts.number("seconds", m.seconds);
				ts.number("frames", m.frames);
				break;
			case 3:
				ts.number("GPI_number", m.GPI_number);
				ts.number("GPI_edge", m.GPI_edge);
				break;
			default:
				break;
			}
			out += '}';
		}
		if (m.has_num_ops) {
			j.number("num_ops", m.num_ops);
			j.key("operations");
			out += '[';
			for (size_t i = 0; i < m.ops.size(); i++) {
				if (i > 0)
					out += ',';
				op_text(out, m, i, t, min_pre_roll, section);
			}
			out += ']';
		}
	} else if (m.kind == SCTE104_KIND_SINGLE) {
		j.text("kind", "single_operation_message");
		field(2, "opID", m.opID);
		if (m.header_end >= 2)
			j.text("name", scte104_op_name(SCTE104_KIND_SINGLE, m.opID));
		field(4, "messageSize", m.messageSize);
		field(6, "result", m.result);
		field(8, "result_extension", m.result_extension);
		field(9, "protocol_version", m.protocol_version);
		field(10, "AS_index", m.AS_index);
		field(11, "message_number", m.message_number);
		field(13, "DPI_PID_index", m.DPI_PID_index);
		if (m.header_end >= SCTE104_SOM_HEADER)
			j.hex("data", m, m.data);
		if (m.has_time) {
			j.key("time");
			json_text o{out};
			o.open('{');
			o.number("seconds", m.time_seconds);
			o.number("microseconds", m.time_microseconds);
			out += '}';
		}
	}
	if (m.trailing.length > 0)
		j.hex("trailing_data", m, m.trailing);
	if (m.error.field != nullptr)
		error_text(j, m.error);
	out += '}';
}
