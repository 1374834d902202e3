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

namespace {

std::string hex(const scte104_message &m, scte104_span s)
{
	return scte104_hex(m.bytes.data() + s.offset, s.length);
}

/* Bytes as text, each byte one character (ISO 8859-1), so the JSON stays valid UTF-8. */
std::string latin1(const scte104_message &m, scte104_span s)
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

const char *splice_insert_type_name(uint8_t t)
{
	switch (t) {
	case 1: return "spliceStart_normal";
	case 2: return "spliceStart_immediate";
	case 3: return "spliceEnd_normal";
	case 4: return "spliceEnd_immediate";
	case 5: return "splice_cancel";
	default: return nullptr;
	}
}

const char *segmentation_type_name(uint8_t t)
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

const char *const segmentation_tail_names[SCTE104_SEGMENTATION_TAIL] = {
	"duplicate_upid",       "delivery_not_restricted_flag", "web_delivery_allowed_flag",
	"no_regional_blackout_flag", "archive_allowed_flag",    "device_restrictions",
	"insert_sub_segment_info", "sub_segment_num",           "sub_segments_expected",
};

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

ojson op_json(const scte104_message &m, const scte104_op &op)
{
	ojson j = object_with_room(24);
	j["opID"] = op.opID;
	j["name"] = scte104_op_name(SCTE104_KIND_MULTIPLE, op.opID);
	j["data_length"] = op.data_length;
	if (!op.decoded) {
		j["data"] = hex(m, op.data);
		return j;
	}
	const auto &f = op.f;
	switch (op.opID) {
	case 0x0100:
		j["SCTE35_command_type"] = f.inject_section.SCTE35_command_type;
		j["SCTE35_section"] = hex(m, f.inject_section.SCTE35_section);
		break;
	case 0x0101: {
		const splice_request &s = f.splice;
		j["splice_insert_type"] = s.splice_insert_type;
		if (const char *name = splice_insert_type_name(s.splice_insert_type))
			j["splice_insert_type_name"] = name;
		j["splice_event_id"] = s.splice_event_id;
		j["unique_program_id"] = s.unique_program_id;
		j["pre_roll_time"] = s.pre_roll_time;
		j["break_duration"] = s.break_duration;
		j["avail_num"] = s.avail_num;
		j["avails_expected"] = s.avails_expected;
		j["auto_return_flag"] = s.auto_return_flag;
		break;
	}
	case 0x0104:
		j["pre_roll_time"] = f.pre_roll_time;
		break;
	case 0x0108: {
		j["descriptor_count"] = f.descriptors.descriptor_count;
		ojson list = ojson::array();
		uint32_t at = f.descriptors.descriptors.offset;
		for (unsigned i = 0; i < f.descriptors.descriptor_count; i++) {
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
		j["pre_roll"] = f.dtmf.pre_roll;
		j["dtmf_length"] = f.dtmf.dtmf_length;
		j["DTMF_char"] = latin1(m, f.dtmf.DTMF_char);
		break;
	case 0x010A: {
		j["num_provider_avails"] = f.avail.num_provider_avails;
		ojson ids = ojson::array();
		for (unsigned i = 0; i < f.avail.num_provider_avails; i++)
			ids.push_back(be32(m.bytes.data() + f.avail.provider_avail_id.offset + 4 * i));
		j["provider_avail_id"] = std::move(ids);
		break;
	}
	case 0x010B: {
		const scte104_segmentation &s = f.segmentation;
		j["segmentation_event_id"] = s.segmentation_event_id;
		j["segmentation_event_cancel_indicator"] = s.segmentation_event_cancel_indicator;
		j["duration"] = s.duration;
		j["segmentation_upid_type"] = s.segmentation_upid_type;
		j["segmentation_upid_length"] = s.segmentation_upid_length;
		j["segmentation_upid"] = hex(m, s.segmentation_upid);
		j["segmentation_type_id"] = s.segmentation_type_id;
		if (const char *name = segmentation_type_name(s.segmentation_type_id))
			j["segmentation_type_name"] = name;
		j["segment_num"] = s.segment_num;
		j["segments_expected"] = s.segments_expected;
		for (unsigned i = 0; i < s.tail_count; i++)
			j[segmentation_tail_names[i]] = s.tail[i];
		break;
	}
	case 0x010C:
		j["proprietary_id"] = f.proprietary.proprietary_id;
		j["proprietary_command"] = f.proprietary.proprietary_command;
		j["proprietary_data"] = hex(m, f.proprietary.proprietary_data);
		break;
	case 0x010F:
		j["tier_data"] = f.tier_data;
		j["tier"] = f.tier_data & 0x0FFF;
		break;
	case 0x0110:
		j["TAI_seconds"] = f.time_descriptor.TAI_seconds;
		j["TAI_ns"] = f.time_descriptor.TAI_ns;
		j["UTC_offset"] = f.time_descriptor.UTC_offset;
		break;
	default:
		break;
	}
	if (op.trailing.length > 0)
		j["trailing_data"] = hex(m, op.trailing);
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
		j["error"] = ojson{{"field", m.error.field},
				   {"offset", m.error.offset},
				   {"reason", m.error.reason}};
	return j;
}
