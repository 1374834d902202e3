/*
 * The decode as JSON, and the hex form of bytes.  See scte104/scte104_decode.h.
 */
#include "scte104/scte104_decode.h"

#include <nlohmann/json.hpp>

namespace {

using ojson = nlohmann::ordered_json;

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

std::string scte104_hex(const uint8_t *data, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string s(size * 2, '0');
	for (size_t i = 0; i < size; i++) {
		s[2 * i] = digits[data[i] >> 4];
		s[2 * i + 1] = digits[data[i] & 0xF];
	}
	return s;
}

std::string scte104_latin1(const scte104_message &m, scte104_span s)
{
	std::string out;
	for (uint32_t i = 0; i < s.length; i++) {
		uint8_t c = m.bytes[s.offset + i];
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else {
			out += static_cast<char>(0xC0 | c >> 6);
			out += static_cast<char>(0x80 | (c & 0x3F));
		}
	}
	return out;
}

const char *scte104_splice_insert_type_name(uint8_t t)
{
	switch (t) {
	case 1: return "spliceStart_normal";
	case 2: return "spliceStart_immediate";
	case 3: return "spliceEnd_normal";
	case 4: return "spliceEnd_immediate";
	case 5: return "splice_cancel";
	default: return "reserved";
	}
}

const char *scte104_segmentation_type_name(uint8_t t)
{
	switch (t) {
	case 0x10: return "Program Start";
	case 0x11: return "Program End";
	case 0x22: return "Break Start";
	case 0x23: return "Break End";
	case 0x30: return "Provider Advertisement Start";
	case 0x31: return "Provider Advertisement End";
	case 0x34: return "Provider Placement Opportunity Start";
	case 0x35: return "Provider Placement Opportunity End";
	case 0x36: return "Distributor Placement Opportunity Start";
	case 0x37: return "Distributor Placement Opportunity End";
	default: return nullptr;
	}
}

const char *const scte104_segmentation_tail_names[SCTE104_SEGMENTATION_TAIL] = {
	"duration_extension_frames", "delivery_not_restricted_flag", "web_delivery_allowed_flag",
	"no_regional_blackout_flag", "archive_allowed_flag",    "device_restrictions",
	"insert_sub_segment_info", "sub_segment_num",           "sub_segments_expected",
};

namespace {

std::string hex(const scte104_message &m, scte104_span s)
{
	return scte104_hex(m.bytes.data() + s.offset, s.length);
}

/*
 * An object with room for its fields: growing it would copy every field
 * added before (its keys are const), the nested ones in depth.
 */
ojson object_with_room(size_t fields)
{
	ojson j = ojson::object();
	j.get_ref<ojson::object_t &>().reserve(fields);
	return j;
}

ojson error_json(const scte104_error &e)
{
	return ojson{{"field", e.field}, {"offset", e.offset}, {"reason", e.reason}};
}

/* The named fields of an op that has them: each one that was read (see scte104_op.fields). */
void op_fields_json(const scte104_message &m, const scte104_op &op, ojson &j)
{
	const auto &f = op.f;
	auto has = [&op](unsigned i) { return op.fields > i; };
	switch (op.opID) {
	case 0x0100:
		if (has(0))
			j["SCTE35_command_type"] = f.inject_section.SCTE35_command_type;
		if (has(1))
			j["SCTE35_section"] = hex(m, f.inject_section.SCTE35_section);
		break;
	case 0x0101: {
		const splice_request &s = f.splice;
		if (has(0)) {
			j["splice_insert_type"] = s.splice_insert_type;
			j["splice_insert_type_name"] = scte104_splice_insert_type_name(s.splice_insert_type);
		}
		if (has(1))
			j["splice_event_id"] = s.splice_event_id;
		if (has(2))
			j["unique_program_id"] = s.unique_program_id;
		if (has(3))
			j["pre_roll_time"] = s.pre_roll_time;
		if (has(4))
			j["break_duration"] = s.break_duration;
		if (has(5))
			j["avail_num"] = s.avail_num;
		if (has(6))
			j["avails_expected"] = s.avails_expected;
		if (has(7))
			j["auto_return_flag"] = s.auto_return_flag;
		break;
	}
	case 0x0104:
		if (has(0))
			j["pre_roll_time"] = f.pre_roll_time;
		break;
	case 0x0108: {
		if (!has(0))
			break;
		j["descriptor_count"] = f.descriptors.descriptor_count;
		/* The descriptors that arrived whole. */
		ojson list = ojson::array();
		const scte104_span &span = f.descriptors.descriptors;
		for (uint32_t at = span.offset; at < span.offset + span.length;) {
			uint8_t length = m.bytes[at + 1];
			list.push_back(ojson{{"splice_descriptor_tag", m.bytes[at]},
					     {"descriptor_length", length},
					     {"descriptor", hex(m, scte104_span{at + 2, length})}});
			at += 2u + length;
		}
		j["descriptors"] = std::move(list);
		break;
	}
	case 0x0109:
		if (has(0))
			j["pre_roll"] = f.dtmf.pre_roll;
		if (has(1))
			j["dtmf_length"] = f.dtmf.dtmf_length;
		if (has(2))
			j["DTMF_char"] = scte104_latin1(m, f.dtmf.DTMF_char);
		break;
	case 0x010A: {
		if (!has(0))
			break;
		j["num_provider_avails"] = f.avail.num_provider_avails;
		ojson ids = ojson::array();
		const scte104_span &span = f.avail.provider_avail_id;
		for (uint32_t at = span.offset; at < span.offset + span.length; at += 4)
			ids.push_back(be32(m.bytes.data() + at));
		j["provider_avail_id"] = std::move(ids);
		break;
	}
	case 0x010B: {
		const scte104_segmentation &s = f.segmentation;
		if (has(0))
			j["segmentation_event_id"] = s.segmentation_event_id;
		if (has(1))
			j["segmentation_event_cancel_indicator"] = s.segmentation_event_cancel_indicator;
		if (has(2))
			j["duration"] = s.duration;
		if (has(3))
			j["segmentation_upid_type"] = s.segmentation_upid_type;
		if (has(4))
			j["segmentation_upid_length"] = s.segmentation_upid_length;
		if (has(5))
			j["segmentation_upid"] = hex(m, s.segmentation_upid);
		if (has(6)) {
			j["segmentation_type_id"] = s.segmentation_type_id;
			if (const char *name = scte104_segmentation_type_name(s.segmentation_type_id))
				j["segmentation_type_name"] = name;
		}
		if (has(7))
			j["segment_num"] = s.segment_num;
		if (has(8))
			j["segments_expected"] = s.segments_expected;
		for (unsigned i = 0; i < s.tail_count; i++)
			j[scte104_segmentation_tail_names[i]] = s.tail[i];
		break;
	}
	case 0x010C:
		if (has(0))
			j["proprietary_id"] = f.proprietary.proprietary_id;
		if (has(1))
			j["proprietary_command"] = f.proprietary.proprietary_command;
		if (has(2))
			j["proprietary_data"] = hex(m, f.proprietary.proprietary_data);
		break;
	case 0x010F:
		if (has(0)) {
			j["tier_data"] = f.tier_data;
			j["tier"] = f.tier_data & 0x0FFF;
		}
		break;
	case 0x0110:
		if (has(0))
			j["TAI_seconds"] = f.time_descriptor.TAI_seconds;
		if (has(1))
			j["TAI_ns"] = f.time_descriptor.TAI_ns;
		if (has(2))
			j["UTC_offset"] = f.time_descriptor.UTC_offset;
		break;
	default:
		break;
	}
}

ojson op_json(const scte104_message &m, const scte104_op &op)
{
	ojson j = object_with_room(24);
	j["opID"] = op.opID;
	j["name"] = scte104_op_name(SCTE104_KIND_MULTIPLE, op.opID);
	if (op.has_data_length)
		j["data_length"] = op.data_length;
	else
		return j;
	if (op.decoded)
		op_fields_json(m, op, j);
	/* Raw bytes where the fields do not tell all: not decoded, or cut short. */
	if (!op.decoded || op.error.field != nullptr || op.data.length < op.data_length)
		j["data"] = hex(m, op.data);
	if (op.trailing.length > 0)
		j["trailing_data"] = hex(m, op.trailing);
	if (op.error.field != nullptr)
		j["error"] = error_json(op.error);
	return j;
}

} // namespace

nlohmann::ordered_json scte104_to_json(const scte104_message &m)
{
	ojson j = object_with_room(24);
	ojson descriptors = ojson::array();
	for (uint8_t d : m.descriptors)
		descriptors.push_back(ojson{{"reserved", d >> 5},
					    {"version", d >> 3 & 3},
					    {"continued_pkt", d >> 2 & 1},
					    {"following_pkt", d >> 1 & 1},
					    {"duplicate_msg", d & 1}});
	j["payload_descriptor"] = std::move(descriptors);

	/* A header field is shown once the decode got past it. */
	auto field = [&](uint32_t end, const char *name, auto value) {
		if (m.header_end >= end)
			j[name] = value;
	};
	if (m.kind == SCTE104_KIND_MULTIPLE) {
		j["kind"] = "multiple_operation_message";
		field(2, "reserved", m.opID);
		field(4, "messageSize", m.messageSize);
		field(5, "protocol_version", m.protocol_version);
		field(6, "AS_index", m.AS_index);
		field(7, "message_number", m.message_number);
		field(9, "DPI_PID_index", m.DPI_PID_index);
		field(10, "SCTE35_protocol_version", m.SCTE35_protocol_version);
		if (m.has_timestamp) {
			ojson ts{{"time_type", m.time_type}};
			switch (m.time_type) {
			case 1:
				ts["UTC_seconds"] = m.UTC_seconds;
				ts["UTC_microseconds"] = m.UTC_microseconds;
				break;
			case 2:
				ts["hours"] = m.hours;
				ts["minutes"] = m.minutes;
				ts["seconds"] = m.seconds;
				ts["frames"] = m.frames;
				break;
			case 3:
				ts["GPI_number"] = m.GPI_number;
				ts["GPI_edge"] = m.GPI_edge;
				break;
			default:
				break;
			}
			j["timestamp"] = std::move(ts);
		}
		if (m.has_num_ops) {
			j["num_ops"] = m.num_ops;
			ojson ops = ojson::array();
			for (const scte104_op &op : m.ops)
				ops.push_back(op_json(m, op));
			j["operations"] = std::move(ops);
		}
	} else if (m.kind == SCTE104_KIND_SINGLE) {
		j["kind"] = "single_operation_message";
		field(2, "opID", m.opID);
		field(2, "name", scte104_op_name(SCTE104_KIND_SINGLE, m.opID));
		field(4, "messageSize", m.messageSize);
		field(6, "result", m.result);
		field(8, "result_extension", m.result_extension);
		field(9, "protocol_version", m.protocol_version);
		field(10, "AS_index", m.AS_index);
		field(11, "message_number", m.message_number);
		field(13, "DPI_PID_index", m.DPI_PID_index);
		if (m.header_end >= SCTE104_SOM_HEADER)
			j["data"] = hex(m, m.data);
		if (m.has_time)
			j["time"] = ojson{{"seconds", m.time_seconds},
					  {"microseconds", m.time_microseconds}};
	}
	if (m.trailing.length > 0)
		j["trailing_data"] = hex(m, m.trailing);
	if (m.error.field != nullptr)
		j["error"] = error_json(m.error);
	return j;
}
