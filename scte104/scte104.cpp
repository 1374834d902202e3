#include "scte104/scte104.h"

#include <cerrno>
#include <cstdarg>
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

/* The reason of a failed check, as the parser's line shows it after the tag. */
static int refuse(char *reason, size_t reason_size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

static int refuse(char *reason, size_t reason_size, const char *fmt, ...)
{
	if (reason != nullptr && reason_size != 0) {
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(reason, reason_size, fmt, ap);
		va_end(ap);
	}
	return -EBADMSG;
}

int scte_104_check(const uint8_t *payload, uint32_t size, char *reason, size_t reason_size)
{
	if (reason != nullptr && reason_size != 0)
		reason[0] = '\0';

	/* Every read below stays under offset 31, which this check puts inside the packet. */
	if (size < SCTE104_MIN_PAYLOAD)
		return refuse(reason, reason_size, "size=%d < 31", static_cast<int>(size));
	if (payload == nullptr) {
		refuse(reason, reason_size, "no payload");
		return -EINVAL;
	}
	if (payload[0] != 0x08 || payload[1] != 0xFF || payload[2] != 0xFF)
		return refuse(reason, reason_size, "expect [08 FF FF ...]");
	const unsigned message_size = be16(payload + 3);
	if (size != message_size + 1)
		/* %u: a size beyond INT32_MAX still prints as the unsigned number it is. */
		return refuse(reason, reason_size, "messageSize=%d != size=%u",
			      static_cast<int>(message_size), size);
	if (payload[12] != 1)
		return refuse(reason, reason_size, "num_ops=%d != 1", payload[12]);
	if (payload[13] != 0x01 || payload[14] != 0x01)
		return refuse(reason, reason_size, "opID=0x%.2X%.2X != 0x0101", unsigned{payload[13]},
			      unsigned{payload[14]});
	if (payload[15] != 0x00 || payload[16] != 0x0E)
		return refuse(reason, reason_size, "data_length=0x%.2X%.2X != 0x000E (14 bytes)",
			      unsigned{payload[15]}, unsigned{payload[16]});
	return 0;
}

int scte_104_parse(const uint8_t *payload, uint32_t size, splice_request *out)
{
	if (!payload || !out)
		return -EINVAL;

	char reason[SCTE104_REASON_SIZE];
	int r = scte_104_check(payload, size, reason, sizeof reason);
	if (r != 0) {
		log_put(LOG_ERR, "%s: %s", TAG, reason);
		return r;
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
