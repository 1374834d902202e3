/*
 * The splice request parser, the part of scte104/ that the text log
 * speaks with: checks the payload of an SCTE-104 VANC packet (DID 0x41,
 * SDID 0x07) and decodes the one splice request it may carry.  Its checks
 * (scte_104_check) are the one place the verdict is made: the parser's
 * reason lines and every other view of it (the events file's and
 * tarnwick-scte104's "check", through scte104_verdict) come from them.
 * The rest of the module builds on this: the full decoder and its JSON
 * form (scte104_decode.h), the SCTE-35 section of a request (scte35.h),
 * and a cue's timing (cue_timing.h).
 *
 * Accepted layout: payload descriptor 0x08, then a multiple_operation_message
 * (reserved 0xFFFF) with time_type taken as 0, exactly one operation,
 * opID 0x0101 (splice_request_data) with 14 data bytes.  Nothing past
 * offset 30 nor past size is ever read.
 */
#ifndef TARNWICK_SCTE104_SCTE104_H
#define TARNWICK_SCTE104_SCTE104_H

#include <cstddef>
#include <cstdint>

/* The smallest payload that can be accepted. */
#define SCTE104_MIN_PAYLOAD 31

/* The decoded splice_request_data fields, in message order, unscaled. */
struct splice_request {
	uint8_t splice_insert_type;
	uint32_t splice_event_id;
	uint16_t unique_program_id;
	uint16_t pre_roll_time;  /* milliseconds */
	uint16_t break_duration; /* tenths of a second */
	uint8_t avail_num;
	uint8_t avails_expected;
	uint8_t auto_return_flag;
};

/* Room for every reason scte_104_check can write, terminator included. */
#define SCTE104_REASON_SIZE 64

/*
 * The parser's six checks, in their order, on payload (size bytes),
 * without a log line: the one place they are made, for the parser's
 * reason lines and for every other view of its verdict.  Returns 0 when
 * all pass (reason then empty), or -EBADMSG with the first failed check's
 * reason in reason (reason_size bytes, terminated, cut to fit) exactly as
 * the parser's line shows it after "scte_104_parse: " ("num_ops=2 != 1").
 * A size that passes the first check with a null payload returns -EINVAL
 * and the reason "no payload".  reason may be null (reason_size 0) when
 * only the result counts.
 */
int scte_104_check(const uint8_t *payload, uint32_t size, char *reason, size_t reason_size);

/*
 * Checks payload (size bytes) with scte_104_check and fills *out on
 * acceptance.  Returns 0, or -EBADMSG after writing the reason line of the
 * first failed check (kind LOG_ERR, tag "scte_104_parse", the reason
 * scte_104_check gives); *out is then untouched.  Writes nothing else: the
 * caller logs the outcome, the fields as scte_104_fields gives them.  A
 * null payload or out returns -EINVAL and writes no line.
 */
int scte_104_parse(const uint8_t *payload, uint32_t size, splice_request *out);

/* Room for every text scte_104_fields can write, terminator included. */
#define SCTE104_FIELDS_SIZE 256

/*
 * Writes the fields of req into buf (size bytes, terminated, cut to fit)
 * as the accepted request's log line shows them after "scte_104_parse: ":
 * "splice_insert_type=1, splice_event_id=258, ..., auto_return_flag=1",
 * splice_event_id as a signed 32-bit number (FF FF FF FF prints -1), the
 * other fields unsigned.  Returns buf.
 */
const char *scte_104_fields(const splice_request &req, char *buf, size_t size);

#endif
