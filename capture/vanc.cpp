/*
 * VANC packet lookup.  See capture/vanc.h.
 */
#include "capture/vanc.h"

#include <cerrno>
#include <cstring>

#include "log/log.h"

static const char TAG[] = "vanc_data";

int vanc_data(IDeckLinkVideoInputFrame *frame, uint16_t did, uint16_t sdid, uint16_t *out_line,
	      uint8_t *out_buf, uint32_t buf_size, uint32_t *out_size)
{
	return vanc_scan(frame, did, sdid, out_line, out_buf, buf_size, out_size, nullptr);
}

int vanc_scan(IDeckLinkVideoInputFrame *frame, uint16_t did, uint16_t sdid, uint16_t *out_line,
	      uint8_t *out_buf, uint32_t buf_size, uint32_t *out_size, const vanc_sink *sink)
{
	IDeckLinkVideoFrameAncillaryPackets *anc = nullptr;
	IDeckLinkAncillaryPacketIterator *iter = nullptr;
	IDeckLinkAncillaryPacket *packet = nullptr;
	int result = -ENOENT;

	if (frame == nullptr ||
	    frame->QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets,
				  reinterpret_cast<LPVOID *>(&anc)) != S_OK ||
	    anc == nullptr) {
		log_put(LOG_ERR, "%s: QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets) failed",
			TAG);
		return -EBADE;
	}

	HRESULT hr = anc->GetPacketIterator(&iter);
	if (hr != S_OK || iter == nullptr) {
		/* The stray ")" is kept as operators know the line. */
		log_put(LOG_ERR, "%s: GetPacketIterator) failed (vanc_iter=%p, hr=%08X)", TAG,
			static_cast<void *>(iter), static_cast<unsigned>(hr));
		anc->Release();
		return -EBADF;
	}

	bool found = false;
	while (iter->Next(&packet) == S_OK && packet != nullptr) {
		uint8_t p_did = packet->GetDID();
		uint8_t p_sdid = packet->GetSDID();
		uint32_t line = packet->GetLineNumber();

		if (!found)
			log_put(LOG_DBG, "%s: VANC DID=0x%02X, SDID=0x%02X, LINE=%d", TAG, p_did, p_sdid,
				static_cast<int>(line));
		if (p_did != did || p_sdid != sdid) {
			packet->Release();
			packet = nullptr;
			continue;
		}

		const void *data = nullptr;
		uint32_t size = 0;

		packet->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size);
		/* Nothing can be copied from no data: an empty payload, as when GetBytes fails. */
		if (data == nullptr)
			size = 0;
		if (sink != nullptr)
			sink->fn(sink->arg, static_cast<uint16_t>(line & 0xFFFF),
				 static_cast<const uint8_t *>(data), size);
		if (found) {
			packet->Release();
			packet = nullptr;
			continue;
		}
		found = true;
		if (size > buf_size) {
			log_put(LOG_ERR, "%s: packet at line %d too large (%u bytes > %u)", TAG,
				static_cast<int>(line), size, buf_size);
			result = -EMSGSIZE;
		} else {
			if (size > 0)
				std::memcpy(out_buf, data, size);
			*out_line = static_cast<uint16_t>(line & 0xFFFF);
			*out_size = size;
			result = 0;
		}
		/* The data belongs to the packet: copied before the release. */
		packet->Release();
		packet = nullptr;
		if (sink == nullptr)
			break;
	}

	iter->Release();
	anc->Release();
	return result;
}
