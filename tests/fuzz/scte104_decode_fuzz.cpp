/*
 * Fuzz target: the full decoder on arbitrary input.
 *
 * The input is cut into packets at each 0xA5 0x5A pair, so pieces over
 * several packets are fuzzed too; each packet sits in a heap block of
 * exactly its size, so AddressSanitizer reports any read past it.  Every
 * decode must render to JSON that serialises (with its cue timing), its
 * errors (the message's and each operation's) and operations' data must
 * lie inside the message, and every SCTE-35 section built from it must
 * hold its own length and a CRC that checks.  No log is involved (the parser's agreement with
 * the verdict is a unit test), so runs stay free of the log's
 * asynchronous frees and the leak check does not slow every run down.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "scte104/cue_timing.h"
#include "scte104/scte104_decode.h"
#include "scte104/scte35.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	std::vector<uint8_t *> blocks;
	std::vector<scte104_packet> packets;
	size_t start = 0;
	for (size_t i = 0; i <= size; i++) {
		if (i < size && !(i + 1 < size && data[i] == 0xA5 && data[i + 1] == 0x5A))
			continue;
		size_t n = i - start;
		uint8_t *b = static_cast<uint8_t *>(malloc(n ? n : 1));
		if (n)
			memcpy(b, data + start, n);
		blocks.push_back(b);
		packets.push_back(scte104_packet{b, static_cast<uint32_t>(n)});
		start = i + 2;
		i++;
	}

	scte104_message m;
	uint32_t messages = 0;
	for (uint32_t at = 0; at < packets.size(); messages++) {
		uint32_t used = scte104_decode_packets(&packets[at], static_cast<uint32_t>(packets.size()) - at, &m);
		must(used >= 1 && at + used <= packets.size());
		std::string text = scte104_to_json(m).dump();
		must(!text.empty());
		if (m.error.field != nullptr)
			must(m.error.offset <= m.bytes.size() && !m.error.reason.empty());
		for (const scte104_op &op : m.ops) {
			must(static_cast<uint64_t>(op.data.offset) + op.data.length <= m.bytes.size());
			must(op.data.length <= op.data_length);
			if (op.error.field != nullptr)
				must(op.error.offset <= op.data.offset + op.data.length && !op.error.reason.empty());
		}
		/* Every SCTE-35 section built from it holds its own length and CRC. */
		std::vector<uint8_t> section;
		for (size_t op = 0; op < m.ops.size(); op++) {
			const int n = scte35_from_scte104(m, op, section);
			must(n <= 0 || (static_cast<size_t>(n) == section.size() && n >= 20 &&
					(((section[1] & 0x0F) << 8) | section[2]) + 3 == n &&
					scte35_crc32(section.data(), section.size()) == 0));
		}
		frame_time t{};
		t.duration = 1001;
		t.scale = 60000;
		t.source = FRAME_TC_RP188;
		t.tc = {23, 59, 59, 59};
		t.drop = true;
		nlohmann::ordered_json j = scte104_to_json(m);
		cue_timing_annotate(m, t, 4000, j);
		must(!j.dump().empty());
		at += used;
	}
	/* The count without a decode, which the events queue gives a dropped frame, agrees. */
	must(messages == scte104_message_count(packets.data(), static_cast<uint32_t>(packets.size())));

	const scte104_packet &first = packets[0];
	must(!scte104_verdict(first.data, first.size).empty());

	for (uint8_t *b : blocks)
		free(b);
	return 0;
}
