/*
 * SCTE-35 sections from SCTE-104 requests.  See scte104/scte35.h.
 *
 * Fields are written most significant bit first, as the section's syntax
 * lists them; reserved bits are ones.
 */
#include "scte104/scte35.h"

#include <cerrno>
#include <nlohmann/json.hpp>

namespace {

constexpr uint32_t CUEI = 0x43554549;
constexpr uint64_t PTS_MASK = (1ull << 33) - 1;

enum : uint16_t {
	OP_SPLICE = 0x0101,
	OP_SPLICE_NULL = 0x0102,
	OP_TIME_SIGNAL = 0x0104,
	OP_DTMF = 0x0109,
	OP_AVAIL = 0x010A,
	OP_SEGMENTATION = 0x010B,
	OP_TIER = 0x010F,
	OP_TIME_DESCRIPTOR = 0x0110,
};

/* Appends fields of up to 64 bits, most significant bit first. */
class bits {
public:
	std::vector<uint8_t> &out;
	explicit bits(std::vector<uint8_t> &o) : out(o) {}
	void put(uint64_t value, unsigned count)
	{
		while (count-- > 0) {
			if (used == 0)
				out.push_back(0);
			if ((value >> count) & 1)
				out.back() |= static_cast<uint8_t>(0x80 >> used);
			used = (used + 1) % 8;
		}
	}
	void ones(unsigned count) { put(~0ull, count); }
	void bytes(const uint8_t *p, size_t n) { out.insert(out.end(), p, p + n); }

private:
	unsigned used = 0; /* bits of out.back() written; whole bytes before any bytes() */
};

/* splice_time() with its time specified. */
void splice_time(bits &b, uint64_t pts)
{
	b.put(1, 1);
	b.ones(6);
	b.put(pts & PTS_MASK, 33);
}

uint64_t pts_of(uint16_t pre_roll_ms)
{
	return (static_cast<uint64_t>(pre_roll_ms) * 90) & PTS_MASK;
}

/* splice_insert() for a splice request; false for a type that maps to none. */
bool splice_insert(bits &b, const splice_request &r)
{
	const uint8_t t = r.splice_insert_type;
	if (t < 1 || t > 5)
		return false;
	b.put(r.splice_event_id, 32);
	if (t == 5) {
		b.put(1, 1); /* splice_event_cancel_indicator */
		b.ones(7);
		return true;
	}
	const bool out = t == 1 || t == 2;
	const bool immediate = t == 2 || t == 4 || r.pre_roll_time == 0;
	const bool duration = out && r.break_duration > 0;
	b.put(0, 1);
	b.ones(7);
	b.put(out, 1);
	b.put(1, 1); /* program_splice_flag */
	b.put(duration, 1);
	b.put(immediate, 1);
	b.ones(4);
	if (!immediate)
		splice_time(b, pts_of(r.pre_roll_time));
	if (duration) {
		b.put(r.auto_return_flag ? 1 : 0, 1);
		b.ones(6);
		b.put(static_cast<uint64_t>(r.break_duration) * 9000, 33);
	}
	b.put(r.unique_program_id, 16);
	b.put(r.avail_num, 8);
	b.put(r.avails_expected, 8);
	return true;
}

/* Appends one splice_descriptor: tag, length, 'CUEI', then what body wrote; false when too long. */
template <class Body> bool descriptor(std::vector<uint8_t> &out, uint8_t tag, Body body)
{
	const size_t at = out.size();
	out.push_back(tag);
	out.push_back(0);
	bits b(out);
	b.put(CUEI, 32);
	body(b);
	const size_t length = out.size() - at - 2;
	if (length > 255)
		return false;
	out[at + 1] = static_cast<uint8_t>(length);
	return true;
}

const uint8_t *span(const scte104_message &m, scte104_span s)
{
	return m.bytes.data() + s.offset;
}

bool segmentation(std::vector<uint8_t> &out, const scte104_message &m, const scte104_segmentation &s)
{
	return descriptor(out, 0x02, [&](bits &b) {
		b.put(s.segmentation_event_id, 32);
		b.put(s.segmentation_event_cancel_indicator ? 1 : 0, 1);
		b.ones(7);
		if (s.segmentation_event_cancel_indicator)
			return;
		/* The delivery fields when the request carries them; unrestricted without. */
		auto tail = [&](unsigned i, uint8_t dflt) { return i < s.tail_count ? s.tail[i] : dflt; };
		const bool not_restricted = tail(1, 1) != 0;
		b.put(1, 1); /* program_segmentation_flag */
		b.put(s.duration > 0, 1);
		b.put(not_restricted, 1);
		if (not_restricted) {
			b.ones(5);
		} else {
			b.put(tail(2, 0) ? 1 : 0, 1);
			b.put(tail(3, 0) ? 1 : 0, 1);
			b.put(tail(4, 0) ? 1 : 0, 1);
			b.put(tail(5, 0) & 3, 2);
		}
		if (s.duration > 0)
			b.put(static_cast<uint64_t>(s.duration) * 90000, 40);
		b.put(s.segmentation_upid_type, 8);
		b.put(s.segmentation_upid.length, 8);
		b.bytes(span(m, s.segmentation_upid), s.segmentation_upid.length);
		b.put(s.segmentation_type_id, 8);
		b.put(s.segment_num, 8);
		b.put(s.segments_expected, 8);
		const uint8_t type = s.segmentation_type_id;
		if (type == 0x34 || type == 0x36 || type == 0x38 || type == 0x3A) {
			b.put(tail(7, 0), 8);
			b.put(tail(8, 0), 8);
		}
	});
}

/* The descriptors the message's requests give, in message order; false when one does not fit. */
bool descriptors(std::vector<uint8_t> &out, const scte104_message &m)
{
	for (const scte104_op &op : m.ops) {
		if (!op.decoded)
			continue;
		bool ok = true;
		switch (op.opID) {
		case OP_SEGMENTATION:
			ok = segmentation(out, m, op.f.segmentation);
			break;
		case OP_AVAIL:
			for (uint32_t i = 0; ok && i + 4 <= op.f.avail.provider_avail_id.length; i += 4)
				ok = descriptor(out, 0x00, [&](bits &b) {
					b.bytes(span(m, op.f.avail.provider_avail_id) + i, 4);
				});
			break;
		case OP_DTMF:
			ok = descriptor(out, 0x01, [&](bits &b) {
				/* dtmf_count has 3 bits: at most 7 characters go over. */
				uint32_t count = op.f.dtmf.DTMF_char.length;
				if (count > 7)
					count = 7;
				b.put(op.f.dtmf.pre_roll, 8);
				b.put(count, 3);
				b.ones(5);
				b.bytes(span(m, op.f.dtmf.DTMF_char), count);
			});
			break;
		case OP_TIME_DESCRIPTOR:
			ok = descriptor(out, 0x03, [&](bits &b) {
				b.put(op.f.time_descriptor.TAI_seconds, 48);
				b.put(op.f.time_descriptor.TAI_ns, 32);
				b.put(op.f.time_descriptor.UTC_offset, 16);
			});
			break;
		default:
			break;
		}
		if (!ok)
			return false;
	}
	return true;
}

uint16_t tier_of(const scte104_message &m)
{
	uint16_t tier = 0xFFF;
	for (const scte104_op &op : m.ops)
		if (op.decoded && op.opID == OP_TIER)
			tier = op.f.tier_data & 0xFFF;
	return tier;
}

} // namespace

uint32_t scte35_crc32(const uint8_t *data, size_t size)
{
	static const auto table = [] {
		struct {
			uint32_t v[256];
		} t{};
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c = i << 24;
			for (int k = 0; k < 8; k++)
				c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
			t.v[i] = c;
		}
		return t;
	}();
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < size; i++)
		crc = (crc << 8) ^ table.v[((crc >> 24) ^ data[i]) & 0xFF];
	return crc;
}

std::string scte35_base64(const uint8_t *data, size_t size)
{
	static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string s;
	s.reserve((size + 2) / 3 * 4);
	for (size_t i = 0; i < size; i += 3) {
		const uint32_t n = static_cast<uint32_t>(data[i]) << 16 |
				   (i + 1 < size ? static_cast<uint32_t>(data[i + 1]) << 8 : 0) |
				   (i + 2 < size ? data[i + 2] : 0);
		s += digits[n >> 18 & 63];
		s += digits[n >> 12 & 63];
		s += i + 1 < size ? digits[n >> 6 & 63] : '=';
		s += i + 2 < size ? digits[n & 63] : '=';
	}
	return s;
}

int scte35_from_scte104(const scte104_message &m, size_t op_index, std::vector<uint8_t> &out)
{
	out.clear();
	if (m.kind != SCTE104_KIND_MULTIPLE || op_index >= m.ops.size())
		return 0;
	const scte104_op &op = m.ops[op_index];
	if (!op.decoded)
		return 0;

	std::vector<uint8_t> command;
	bits c(command);
	uint8_t type;
	switch (op.opID) {
	case OP_SPLICE:
		type = 0x05;
		if (!splice_insert(c, op.f.splice))
			return 0;
		break;
	case OP_TIME_SIGNAL:
		type = 0x06;
		splice_time(c, pts_of(op.f.pre_roll_time));
		break;
	case OP_SPLICE_NULL:
		type = 0x00;
		break;
	default:
		return 0;
	}
	std::vector<uint8_t> loop;
	if (!descriptors(loop, m))
		return -EMSGSIZE;

	/* From protocol_version to CRC_32: 11 bytes of header, the command, 2 + loop, 4. */
	const size_t section_length = 11 + command.size() + 2 + loop.size() + 4;
	if (section_length > SCTE35_SECTION_LENGTH_MAX || command.size() > 0xFFF)
		return -EMSGSIZE;
	bits b(out);
	b.put(0xFC, 8);   /* table_id */
	b.put(0, 1);      /* section_syntax_indicator */
	b.put(0, 1);      /* private_indicator */
	b.put(3, 2);      /* sap_type: not specified */
	b.put(section_length, 12);
	b.put(0, 8);      /* protocol_version */
	b.put(0, 1);      /* encrypted_packet */
	b.put(0, 6);      /* encryption_algorithm */
	b.put(0, 33);     /* pts_adjustment */
	b.put(0xFF, 8);   /* cw_index */
	b.put(tier_of(m), 12);
	b.put(command.size(), 12);
	b.put(type, 8);
	b.bytes(command.data(), command.size());
	b.put(loop.size(), 16);
	b.bytes(loop.data(), loop.size());
	b.put(scte35_crc32(out.data(), out.size()), 32);
	return static_cast<int>(out.size());
}

void scte35_annotate(const scte104_message &m, nlohmann::ordered_json &message)
{
	auto ops = message.find("operations");
	if (ops == message.end() || !ops->is_array())
		return;
	std::vector<uint8_t> section;
	for (size_t i = 0; i < m.ops.size() && i < ops->size(); i++) {
		const int rc = scte35_from_scte104(m, i, section);
		if (rc > 0)
			(*ops)[i]["scte35"] = scte35_base64(section.data(), section.size());
		else if (rc < 0)
			(*ops)[i]["scte35"] = nullptr;
	}
}
