/*
 * Fuzz target: the VANC lookup over arbitrary packet lists on frames of the
 * simulated card.
 *
 * Input: a byte of frame faults, the DID and SDID searched for, then
 * packets of [DID, SDID, line low, line high, size low, size high (3 bits),
 * bytes...].  The result must be what the packet list says: the first
 * matching packet's line, size and bytes, or the right error; and every
 * object the lookup obtained must be released again (a balanced ledger).
 */
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/vanc.h"
#include "log/log.h"
#include "sim/decklink_sim.h"
#include "tests/fuzz/fuzz_support.h"

/* The capture loop's payload buffer size. */
static constexpr uint32_t BUF_SIZE = 1920;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_quiet_log();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const uint8_t faults = data[0];
	/* Bit 3 widens the DID beyond 8 bits: such a DID matches no packet. */
	const uint16_t did = static_cast<uint16_t>(data[1] | ((faults & 8) ? 0x100 : 0));
	const uint16_t sdid = data[2];

	std::vector<sim_packet_spec> packets;
	size_t at = 3;
	while (at + 6 <= size) {
		sim_packet_spec p{};
		p.did = data[at];
		p.sdid = data[at + 1];
		p.line = static_cast<uint32_t>(data[at + 2] | data[at + 3] << 8);
		uint32_t len = static_cast<uint32_t>(data[at + 4] | (data[at + 5] & 7) << 8);
		at += 6;
		if (len > size - at)
			len = static_cast<uint32_t>(size - at);
		p.bytes = data + at;
		p.size = len;
		at += len;
		packets.push_back(p);
	}

	sim_frame_spec desc{};
	desc.packets = packets.data();
	desc.count = packets.size();
	desc.no_ancillary = (faults & 1) != 0;
	desc.fail_packet_iterator = (faults & 2) != 0;
	desc.fail_get_bytes = (faults & 4) != 0;
	IDeckLinkVideoInputFrame *frame = decklink_sim_make_frame(&desc);
	must(frame != nullptr);

	uint8_t buf[BUF_SIZE];
	memset(buf, 0xA5, sizeof buf);
	uint16_t line = 0xBEEF;
	uint32_t got_size = 0xDEADBEEF;
	int rc = vanc_data(frame, did, sdid, &line, buf, BUF_SIZE, &got_size);
	frame->Release();

	const sim_packet_spec *match = nullptr;
	for (const auto &p : packets) {
		if (p.did == did && p.sdid == sdid) {
			match = &p;
			break;
		}
	}
	if (desc.no_ancillary) {
		must(rc == -EBADE);
	} else if (desc.fail_packet_iterator) {
		must(rc == -EBADF);
	} else if (match == nullptr) {
		must(rc == -ENOENT);
	} else if (desc.fail_get_bytes) {
		must(rc == 0 && got_size == 0 && line == static_cast<uint16_t>(match->line));
	} else if (match->size > BUF_SIZE) {
		must(rc == -EMSGSIZE);
	} else {
		must(rc == 0 && got_size == match->size && line == static_cast<uint16_t>(match->line));
		must(memcmp(buf, match->bytes, match->size) == 0);
	}
	if (rc != 0)
		must(line == 0xBEEF && got_size == 0xDEADBEEF);
	must(decklink_sim_ledger_check(nullptr, 0) == 0);
	return 0;
}
