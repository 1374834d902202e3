#include "scte104/scte104.h"

#include <cerrno>
#include <cstdio>

#include "log/log.h"

static const char TAG[] = "scte_104_parse";

static inline uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

static inline uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int scte_104_parse(const uint8_t *payload, uint32_t size, splice_request *out)
{
	if (!payload || !out)
		return -EINVAL;

	/* Every read below stays under offset 31, which this check puts inside the packet. */
	if (size < SCTE104_MIN_PAYLOAD) {
		log_put(LOG_ERR, "%s: size=%d < 31", TAG, static_cast<int>(size));
		return -EBADMSG;
	}
	if (payload[0] != 0x08 || payload[1] != 0xFF || payload[2] != 0xFF) {
		log_put(LOG_ERR, "%s: expect [08 FF FF ...]", TAG);
		return -EBADMSG;
	}
	const unsigned message_size = be16(payload + 3);
	if (size != message_size + 1) {
		/* %u: a size beyond INT32_MAX still prints as the unsigned number it is. */
		log_put(LOG_ERR, "%s: messageSize=%d != size=%u", TAG, static_cast<int>(message_size),
			size);
		return -EBADMSG;
	}
	if (payload[12] != 1) {
		log_put(LOG_ERR, "%s: num_ops=%d != 1", TAG, payload[12]);
		return -EBADMSG;
	}
	if (payload[13] != 0x01 || payload[14] != 0x01) {
		log_put(LOG_ERR, "%s: opID=0x%.2X%.2X != 0x0101", TAG, unsigned{payload[13]},
			unsigned{payload[14]});
		return -EBADMSG;
	}
	if (payload[15] != 0x00 || payload[16] != 0x0E) {
		log_put(LOG_ERR, "%s: data_length=0x%.2X%.2X != 0x000E (14 bytes)", TAG,
			unsigned{payload[15]}, unsigned{payload[16]});
		return -EBADMSG;
	}

	out->splice_insert_type = payload[17];
	out->splice_event_id = be32(payload + 18);
	out->unique_program_id = be16(payload + 22);
	out->pre_roll_time = be16(payload + 24);
	out->break_duration = be16(payload + 26);
	out->avail_num = payload[28];
	out->avails_expected = payload[29];
	out->auto_return_flag = payload[30];
	return 0;
}

const char *scte_104_fields(const splice_request &req, char *buf, size_t size)
{
	if (size == 0)
		return buf;
	snprintf(buf, size,
		 "splice_insert_type=%d, splice_event_id=%d, unique_program_id=%d, pre_roll_time=%d, "
		 "break_duration=%d, avail_num=%d, avails_expected=%d, auto_return_flag=%d",
		 static_cast<int>(req.splice_insert_type), static_cast<int32_t>(req.splice_event_id),
		 static_cast<int>(req.unique_program_id), static_cast<int>(req.pre_roll_time),
		 static_cast<int>(req.break_duration), static_cast<int>(req.avail_num),
		 static_cast<int>(req.avails_expected), static_cast<int>(req.auto_return_flag));
	return buf;
}
