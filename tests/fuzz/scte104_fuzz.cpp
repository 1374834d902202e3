/*
 * Fuzz target: the splice request parser on arbitrary payloads.
 *
 * The payload sits in a heap block of exactly its size, so AddressSanitizer
 * reports any read past it.  An accepted payload must meet every check the
 * parser makes and decode to the bytes it carries.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "scte104/scte104.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_quiet_log();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > UINT32_MAX)
		return 0;
	uint8_t *payload = static_cast<uint8_t *>(malloc(size ? size : 1));
	if (!payload)
		return 0;
	if (size)
		memcpy(payload, data, size);

	splice_request req;
	memset(&req, 0xA5, sizeof req);
	if (scte_104_parse(payload, static_cast<uint32_t>(size), &req) == 0) {
		must(size >= 31);
		must(payload[0] == 0x08 && payload[1] == 0xFF && payload[2] == 0xFF);
		must(size == (static_cast<size_t>(payload[3]) << 8 | payload[4]) + 1);
		must(payload[12] == 1 && payload[13] == 1 && payload[14] == 1);
		must(payload[15] == 0 && payload[16] == 0x0E);
		must(req.splice_insert_type == payload[17]);
		must(req.splice_event_id == (static_cast<uint32_t>(payload[18]) << 24 |
					     static_cast<uint32_t>(payload[19]) << 16 |
					     static_cast<uint32_t>(payload[20]) << 8 | payload[21]));
		must(req.unique_program_id == (payload[22] << 8 | payload[23]));
		must(req.pre_roll_time == (payload[24] << 8 | payload[25]));
		must(req.break_duration == (payload[26] << 8 | payload[27]));
		must(req.avail_num == payload[28] && req.avails_expected == payload[29] &&
		     req.auto_return_flag == payload[30]);
	}
	free(payload);
	return 0;
}
