/*
 * The full SCTE-104 decoder.  See scte104/scte104_decode.h.
 *
 * Every read goes through a take(), which checks the read against the end
 * that applies (the bytes that arrived, messageSize, or the operation's
 * data_length) and, when it does not fit, records the error: the
 * message's, which stops the decode, or within an operation's data the
 * operation's, which stops only that operation.  The record keeps what
 * was read before.
 */
#include "scte104/scte104_decode.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr uint8_t DESC_CONTINUED = 0x04;
constexpr uint8_t DESC_FOLLOWING = 0x02;
constexpr uint32_t MOM_HEADER = SCTE104_MOM_HEADER;
constexpr uint32_t SOM_HEADER = SCTE104_SOM_HEADER;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	return buf;
}

uint64_t be(const uint8_t *p, uint32_t n)
{
	uint64_t v = 0;
	for (uint32_t i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

/* The bounds of one decode, and its one error. */
struct reader {
	scte104_message *m;
	uint32_t arrived;  /* message bytes present */
	uint32_t end;      /* reads stop here: min(messageSize, arrived) once messageSize is read */
	bool size_known;
	bool failed;
};

void fail(reader &r, const char *field, uint32_t offset, std::string reason)
{
	if (r.failed)
		return;
	r.failed = true;
	r.m->error.field = field;
	r.m->error.offset = offset;
	r.m->error.reason = std::move(reason);
}

void fail_incomplete(reader &r)
{
	fail(r, "messageSize", 2,
	     format("message incomplete: messageSize=%u, %u bytes arrived", r.m->messageSize,
		    r.arrived));
}

/* Whether n bytes at `at` lie inside the message; records why not. */
bool take(reader &r, uint64_t at, uint32_t n, const char *field)
{
	if (r.failed)
		return false;
	if (at + n <= r.end)
		return true;
	if (r.size_known && r.m->messageSize > r.arrived && at + n > r.arrived)
		fail_incomplete(r);
	else if (r.size_known)
		fail(r, field, static_cast<uint32_t>(at),
		     format("%s needs %u bytes at byte %u, the message ends at byte %u", field, n,
			    static_cast<unsigned>(at), r.end));
	else
		fail(r, field, static_cast<uint32_t>(at),
		     format("%s needs %u bytes at byte %u, only %u bytes arrived", field, n,
			    static_cast<unsigned>(at), r.arrived));
	return false;
}

/*
 * Reads within one operation's data: up to data_end, where its data_length
 * ends it (declared_end) or, when the message ends first, the message's
 * end.  A field that does not fit is the op's own error, never the
 * message's: the walk goes on after the op.
 */
struct op_reader {
	scte104_op &op;
	const uint8_t *b;
	uint32_t pos;
	uint32_t data_end;
	uint32_t declared_end;

	bool take(uint32_t n, const char *field)
	{
		if (op.error.field != nullptr)
			return false;
		if (static_cast<uint64_t>(pos) + n <= data_end)
			return true;
		op.error.field = field;
		op.error.offset = pos;
		if (data_end < declared_end)
			op.error.reason = format("%s needs %u bytes at byte %u, the message ends at byte %u",
						 field, n, pos, data_end);
		else
			op.error.reason = format("%s needs %u bytes at byte %u, data_length leaves %u",
						 field, n, pos, pos < data_end ? data_end - pos : 0);
		return false;
	}
	uint64_t num(uint32_t n)
	{
		uint64_t v = be(b + pos, n);
		pos += n;
		return v;
	}
	/* Reads n bytes as the next field; false (the op's error recorded) when they are not there. */
	bool get(uint32_t n, const char *field, uint64_t &v)
	{
		if (!take(n, field))
			return false;
		v = num(n);
		op.fields++;
		return true;
	}
	/* The next field: n bytes kept as a span; false when they are not there. */
	bool span(uint32_t n, const char *field, scte104_span &out)
	{
		if (!take(n, field))
			return false;
		out = scte104_span{pos, n};
		pos += n;
		op.fields++;
		return true;
	}
	/* The next field: the rest of the data, possibly empty. */
	scte104_span rest()
	{
		scte104_span s{pos, data_end - pos};
		pos = data_end;
		op.fields++;
		return s;
	}
};

template <typename T> bool get(op_reader &o, uint32_t n, const char *field, T &out)
{
	uint64_t v;
	if (!o.get(n, field, v))
		return false;
	out = static_cast<T>(v);
	return true;
}

/*
 * Fills op.f from its data, field by field, as far as the data holds
 * them; a field that does not fit is recorded as the op's error.
 */
void decode_op_fields(op_reader &o, scte104_op &op)
{
	auto &f = op.f;
	switch (op.opID) {
	case 0x0100:
		if (get(o, 1, "SCTE35_command_type", f.inject_section.SCTE35_command_type))
			f.inject_section.SCTE35_section = o.rest();
		return;
	case 0x0101: {
		splice_request &s = f.splice;
		(void)(get(o, 1, "splice_insert_type", s.splice_insert_type) &&
		       get(o, 4, "splice_event_id", s.splice_event_id) &&
		       get(o, 2, "unique_program_id", s.unique_program_id) &&
		       get(o, 2, "pre_roll_time", s.pre_roll_time) &&
		       get(o, 2, "break_duration", s.break_duration) &&
		       get(o, 1, "avail_num", s.avail_num) &&
		       get(o, 1, "avails_expected", s.avails_expected) &&
		       get(o, 1, "auto_return_flag", s.auto_return_flag));
		return;
	}
	case 0x0104:
		get(o, 2, "pre_roll_time", f.pre_roll_time);
		return;
	case 0x0108: {
		if (!get(o, 1, "descriptor_count", f.descriptors.descriptor_count))
			return;
		/* The list: every descriptor that arrived whole. */
		o.op.fields++;
		scte104_span &list = f.descriptors.descriptors;
		list = scte104_span{o.pos, 0};
		for (unsigned i = 0; i < f.descriptors.descriptor_count; i++) {
			if (!o.take(1, "splice_descriptor_tag"))
				return;
			o.pos++;
			if (!o.take(1, "descriptor_length"))
				return;
			const uint32_t length = o.b[o.pos++];
			if (!o.take(length, "descriptor"))
				return;
			o.pos += length;
			list.length = o.pos - list.offset;
		}
		return;
	}
	case 0x0109:
		(void)(get(o, 1, "pre_roll", f.dtmf.pre_roll) &&
		       get(o, 1, "dtmf_length", f.dtmf.dtmf_length) &&
		       o.span(f.dtmf.dtmf_length, "DTMF_char", f.dtmf.DTMF_char));
		return;
	case 0x010A: {
		if (!get(o, 1, "num_provider_avails", f.avail.num_provider_avails))
			return;
		o.op.fields++;
		scte104_span &ids = f.avail.provider_avail_id;
		ids = scte104_span{o.pos, 0};
		for (unsigned i = 0; i < f.avail.num_provider_avails; i++) {
			if (!o.take(4, "provider_avail_id"))
				return;
			o.pos += 4;
			ids.length += 4;
		}
		return;
	}
	case 0x010B: {
		scte104_segmentation &s = f.segmentation;
		if (!get(o, 4, "segmentation_event_id", s.segmentation_event_id) ||
		    !get(o, 1, "segmentation_event_cancel_indicator",
			 s.segmentation_event_cancel_indicator) ||
		    !get(o, 2, "duration", s.duration) ||
		    !get(o, 1, "segmentation_upid_type", s.segmentation_upid_type) ||
		    !get(o, 1, "segmentation_upid_length", s.segmentation_upid_length) ||
		    !o.span(s.segmentation_upid_length, "segmentation_upid", s.segmentation_upid) ||
		    !get(o, 1, "segmentation_type_id", s.segmentation_type_id) ||
		    !get(o, 1, "segment_num", s.segment_num) ||
		    !get(o, 1, "segments_expected", s.segments_expected))
			return;
		/* Later editions' fields: each present only as far as data_length reaches. */
		s.tail_count = 0;
		while (o.pos < o.data_end && s.tail_count < SCTE104_SEGMENTATION_TAIL)
			s.tail[s.tail_count++] = static_cast<uint8_t>(o.num(1));
		return;
	}
	case 0x010C:
		if (get(o, 4, "proprietary_id", f.proprietary.proprietary_id) &&
		    get(o, 1, "proprietary_command", f.proprietary.proprietary_command))
			f.proprietary.proprietary_data = o.rest();
		return;
	case 0x010F:
		get(o, 2, "tier_data", f.tier_data);
		return;
	case 0x0110:
		(void)(get(o, 6, "TAI_seconds", f.time_descriptor.TAI_seconds) &&
		       get(o, 4, "TAI_ns", f.time_descriptor.TAI_ns) &&
		       get(o, 2, "UTC_offset", f.time_descriptor.UTC_offset));
		return;
	default:
		return; /* splice_null_request_data: no fields */
	}
}

bool op_is_decoded(uint16_t opID)
{
	switch (opID) {
	case 0x0100: case 0x0101: case 0x0102: case 0x0104: case 0x0108: case 0x0109:
	case 0x010A: case 0x010B: case 0x010C: case 0x010F: case 0x0110:
		return true;
	default:
		return false;
	}
}

/* Header fields: each read sets header_end past it, so a prefix shows how far it got. */
template <typename T> bool header(reader &r, uint32_t at, uint32_t n, const char *field, T &out)
{
	if (!take(r, at, n, field))
		return false;
	out = static_cast<T>(be(r.m->bytes.data() + at, n));
	r.m->header_end = at + n;
	return true;
}

void decode_multiple(reader &r)
{
	scte104_message &m = *r.m;
	const uint8_t *b = m.bytes.data();

	if (!header(r, 4, 1, "protocol_version", m.protocol_version) ||
	    !header(r, 5, 1, "AS_index", m.AS_index) ||
	    !header(r, 6, 1, "message_number", m.message_number) ||
	    !header(r, 7, 2, "DPI_PID_index", m.DPI_PID_index) ||
	    !header(r, 9, 1, "SCTE35_protocol_version", m.SCTE35_protocol_version) ||
	    !take(r, MOM_HEADER, 1, "time_type"))
		return;
	m.time_type = b[MOM_HEADER];
	uint32_t pos = MOM_HEADER + 1;
	switch (m.time_type) {
	case 0:
		break;
	case 1:
		if (!take(r, pos, 6, "UTC_seconds"))
			return;
		m.UTC_seconds = static_cast<uint32_t>(be(b + pos, 4));
		m.UTC_microseconds = static_cast<uint16_t>(be(b + pos + 4, 2));
		pos += 6;
		break;
	case 2:
		if (!take(r, pos, 4, "hours"))
			return;
		m.hours = b[pos];
		m.minutes = b[pos + 1];
		m.seconds = b[pos + 2];
		m.frames = b[pos + 3];
		pos += 4;
		break;
	case 3:
		if (!take(r, pos, 2, "GPI_number"))
			return;
		m.GPI_number = b[pos];
		m.GPI_edge = b[pos + 1];
		pos += 2;
		break;
	default:
		fail(r, "time_type", MOM_HEADER,
		     format("time_type=%u is not defined (0 to 3)", m.time_type));
		return;
	}
	m.has_timestamp = true;
	m.header_end = pos;
	if (!take(r, pos, 1, "num_ops"))
		return;
	m.num_ops = b[pos++];
	m.has_num_ops = true;
	m.header_end = pos;

	m.ops.reserve(m.num_ops);
	for (unsigned i = 0; i < m.num_ops; i++) {
		if (!take(r, pos, 2, "opID"))
			return;
		m.ops.emplace_back();
		scte104_op &op = m.ops.back();
		op.opID = static_cast<uint16_t>(be(b + pos, 2));
		if (!take(r, pos + 2, 2, "data_length"))
			return;
		op.has_data_length = true;
		op.data_length = static_cast<uint16_t>(be(b + pos + 2, 2));
		const uint32_t data = pos + 4;
		const uint32_t declared_end = data + op.data_length;
		const bool framed = declared_end <= r.end;
		const uint32_t data_end = framed ? declared_end : r.end;
		/* Data cut short by the message's end: its fields are decoded as far as they arrived. */
		op.data = scte104_span{data, data_end - data};
		if (op_is_decoded(op.opID)) {
			op_reader o{op, b, data, data_end, declared_end};
			op.decoded = true;
			decode_op_fields(o, op);
			if (op.error.field == nullptr && o.pos < data_end)
				op.trailing = scte104_span{o.pos, data_end - o.pos};
		}
		if (!framed) {
			/* The next op cannot be found: the error is this one's data_length. */
			if (r.m->messageSize > r.arrived && declared_end > r.arrived)
				fail_incomplete(r);
			else
				fail(r, "data_length", pos + 2,
				     format("data_length=%u at byte %u runs past the end of the "
					    "message: %u bytes left",
					    op.data_length, pos + 2, r.end - data));
			return;
		}
		pos = declared_end;
	}
	if (pos < r.arrived)
		m.trailing = scte104_span{pos, r.arrived - pos};
}

void decode_single(reader &r)
{
	scte104_message &m = *r.m;

	if (!header(r, 4, 2, "result", m.result) ||
	    !header(r, 6, 2, "result_extension", m.result_extension) ||
	    !header(r, 8, 1, "protocol_version", m.protocol_version) ||
	    !header(r, 9, 1, "AS_index", m.AS_index) ||
	    !header(r, 10, 1, "message_number", m.message_number) ||
	    !header(r, 11, 2, "DPI_PID_index", m.DPI_PID_index))
		return;
	m.data = scte104_span{SOM_HEADER, r.end - SOM_HEADER};
	if (m.opID == 0x0003 || m.opID == 0x0004) {
		if (!take(r, SOM_HEADER, 4, "seconds") || !take(r, SOM_HEADER + 4, 4, "microseconds"))
			return;
		m.time_seconds = static_cast<uint32_t>(be(m.bytes.data() + SOM_HEADER, 4));
		m.time_microseconds = static_cast<uint32_t>(be(m.bytes.data() + SOM_HEADER + 4, 4));
		m.has_time = true;
	}
	if (r.end < r.arrived)
		m.trailing = scte104_span{r.end, r.arrived - r.end};
}

/* Decodes m.bytes (descriptors already noted). */
void decode_message(scte104_message &m)
{
	reader r{&m, static_cast<uint32_t>(m.bytes.size()), static_cast<uint32_t>(m.bytes.size()),
		 false, false};
	uint16_t first;

	if (!header(r, 0, 2, "opID", first))
		return;
	m.kind = first == 0xFFFF ? SCTE104_KIND_MULTIPLE : SCTE104_KIND_SINGLE;
	m.opID = first;
	if (!header(r, 2, 2, "messageSize", m.messageSize))
		return;
	r.size_known = true;
	r.end = m.messageSize < r.arrived ? m.messageSize : r.arrived;
	if (m.kind == SCTE104_KIND_MULTIPLE)
		decode_multiple(r);
	else
		decode_single(r);
	if (!r.failed && m.messageSize > r.arrived)
		fail_incomplete(r);
}

void reset(scte104_message &m)
{
	m.descriptors.clear();
	m.bytes.clear();
	m.ops.clear();
	m.kind = SCTE104_KIND_NONE;
	m.header_end = 0;
	m.opID = m.messageSize = m.result = m.result_extension = 0;
	m.protocol_version = m.AS_index = m.message_number = 0;
	m.DPI_PID_index = 0;
	m.SCTE35_protocol_version = 0;
	m.has_timestamp = false;
	m.time_type = 0;
	m.UTC_seconds = 0;
	m.UTC_microseconds = 0;
	m.hours = m.minutes = m.seconds = m.frames = m.GPI_number = m.GPI_edge = 0;
	m.has_num_ops = false;
	m.num_ops = 0;
	m.data = scte104_span{0, 0};
	m.has_time = false;
	m.time_seconds = m.time_microseconds = 0;
	m.trailing = scte104_span{0, 0};
	m.error.field = nullptr;
	m.error.offset = 0;
	m.error.reason.clear();
}

bool bare(const scte104_packet &p)
{
	return p.size >= 2 && p.data[0] == 0xFF && p.data[1] == 0xFF;
}

bool piece(const scte104_packet &p)
{
	return p.size >= 1 && !bare(p) && (p.data[0] & (DESC_CONTINUED | DESC_FOLLOWING)) != 0;
}

} // namespace

uint32_t scte104_decode_packets(const scte104_packet *packets, uint32_t count,
				scte104_message *out)
{
	scte104_message &m = *out;
	uint32_t used = 1;

	reset(m);
	if (count == 0)
		return 0;
	const scte104_packet &p = packets[0];
	if (p.size == 0) {
		m.error.field = "payload_descriptor";
		m.error.offset = 0;
		m.error.reason = "empty payload: no payload_descriptor, no message";
		return 1;
	}
	if (bare(p)) {
		m.bytes.assign(p.data, p.data + p.size);
	} else {
		m.descriptors.push_back(p.data[0]);
		m.bytes.assign(p.data + 1, p.data + p.size);
		if (piece(p)) {
			/* Join the pieces that follow until the message holds messageSize bytes. */
			auto complete = [&m] {
				return m.bytes.size() >= 4 &&
				       m.bytes.size() >= static_cast<size_t>(be(m.bytes.data() + 2, 2));
			};
			while (!complete() && used < count && piece(packets[used])) {
				const scte104_packet &q = packets[used++];
				m.descriptors.push_back(q.data[0]);
				m.bytes.insert(m.bytes.end(), q.data + 1, q.data + q.size);
			}
		}
	}
	decode_message(m);
	return used;
}

uint32_t scte104_message_count(const scte104_packet *packets, uint32_t count)
{
	uint32_t messages = 0;
	for (uint32_t at = 0; at < count; messages++) {
		const scte104_packet &p = packets[at++];
		if (p.size == 0 || bare(p) || !piece(p))
			continue;
		/* The joined bytes, descriptors removed: their length and the messageSize in bytes 2 and 3. */
		uint8_t head[4];
		size_t joined = 0;
		auto take = [&](const scte104_packet &q) {
			for (uint32_t i = 1; i < q.size && joined + (i - 1) < 4; i++)
				head[joined + (i - 1)] = q.data[i];
			joined += q.size - 1;
		};
		auto complete = [&] {
			return joined >= 4 && joined >= static_cast<size_t>(be(head + 2, 2));
		};
		take(p);
		while (!complete() && at < count && piece(packets[at]))
			take(packets[at++]);
	}
	return messages;
}

int scte104_decode_payload(const uint8_t *payload, uint32_t size, scte104_message *out)
{
	scte104_packet p{payload, payload ? size : 0};
	scte104_decode_packets(&p, 1, out);
	if (out->error.field != nullptr)
		return -EBADMSG;
	for (const scte104_op &op : out->ops)
		if (op.error.field != nullptr)
			return -EBADMSG;
	return 0;
}

const char *scte104_op_name(scte104_kind kind, uint16_t opID)
{
	if (kind == SCTE104_KIND_SINGLE) {
		switch (opID) {
		case 0x0000: return "general_response_data";
		case 0x0001: return "init_request_data";
		case 0x0002: return "init_response_data";
		case 0x0003: return "alive_request_data";
		case 0x0004: return "alive_response_data";
		case 0x0007: return "inject_response_data";
		case 0x0008: return "inject_complete_response_data";
		case 0x0009: return "config_request_data";
		case 0x000A: return "config_response_data";
		case 0x000B: return "provisioning_request_data";
		case 0x000C: return "provisioning_response_data";
		case 0x000F: return "fault_request_data";
		case 0x0010: return "fault_response_data";
		case 0x0011: return "AS_alive_request_data";
		case 0x0012: return "AS_alive_response_data";
		default: return opID >= 0x8000 ? "user_defined" : "unknown";
		}
	}
	switch (opID) {
	case 0x0100: return "inject_section_data_request";
	case 0x0101: return "splice_request_data";
	case 0x0102: return "splice_null_request_data";
	case 0x0103: return "start_schedule_download_request_data";
	case 0x0104: return "time_signal_request_data";
	case 0x0105: return "transmit_schedule_request_data";
	case 0x0106: return "component_mode_DPI_request_data";
	case 0x0107: return "encrypted_DPI_request_data";
	case 0x0108: return "insert_descriptor_request_data";
	case 0x0109: return "insert_DTMF_descriptor_request_data";
	case 0x010A: return "insert_avail_descriptor_request_data";
	case 0x010B: return "insert_segmentation_descriptor_request_data";
	case 0x010C: return "proprietary_command_request_data";
	case 0x010D: return "schedule_component_mode_request_data";
	case 0x010E: return "schedule_definition_data_request";
	case 0x010F: return "insert_tier_data";
	case 0x0110: return "insert_time_descriptor";
	case 0x0300: return "delete_ControlWord_data_request";
	case 0x0301: return "update_ControlWord_data_request";
	default: return opID >= 0x8000 ? "user_defined" : "unknown";
	}
}

std::string scte104_verdict(const uint8_t *payload, uint32_t size)
{
	char reason[SCTE104_REASON_SIZE];
	return scte_104_check(payload, size, reason, sizeof reason) == 0 ? "accepted" : reason;
}
