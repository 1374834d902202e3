/*
 * VANC packet lookup: finds the first ancillary packet of a captured frame
 * with a given DID and SDID and copies its 8-bit user data words.  The
 * same walk can hand every matching packet to a sink as well (the events
 * file's copies), so a frame's packets are walked once.
 */
#ifndef TARNWICK_CAPTURE_VANC_H
#define TARNWICK_CAPTURE_VANC_H

#include <cstdint>

#include "capture/decklink.h"

/* The identifiers of an SCTE-104 message packet. */
#define VANC_SCTE104_DID 0x41
#define VANC_SCTE104_SDID 0x07

/*
 * Searches frame (borrowed: no reference is added or dropped) for the
 * first packet whose DID and SDID equal did and sdid, logging every packet
 * examined.  On a match it writes the packet's line (low 16 bits), its
 * payload into out_buf, which holds buf_size bytes, and the payload size.
 * Returns 0 when found, -ENOENT when no packet matches, -EBADF when no
 * packet iterator was obtained, -EBADE when the frame has no ancillary
 * packets interface, -EMSGSIZE when the matching packet is larger than
 * buf_size (nothing copied).  The outputs are written only with 0.
 * Only the first matching packet counts, whatever its size.  A matching
 * packet that gives no data pointer (as GetBytes does when it fails) is
 * found with size 0.  A null frame counts as one without the interface.
 */
int vanc_data(IDeckLinkVideoInputFrame *frame, uint16_t did, uint16_t sdid, uint16_t *out_line,
	      uint8_t *out_buf, uint32_t buf_size, uint32_t *out_size);

/*
 * Where vanc_scan hands a copy of every matching packet: fn(arg, line,
 * data, size), data borrowed for the call (null with size 0 when the
 * packet gave none).
 */
struct vanc_sink {
	void (*fn)(void *arg, uint16_t line, const uint8_t *data, uint32_t size);
	void *arg;
};

/*
 * vanc_data, and with a non-null sink also every matching packet of the
 * frame, in the frame's order, handed to the sink: the lookup's first
 * match included, whatever its size; those after it are visited without a
 * log line, so the log is the same as vanc_data's.  One pass over the
 * packets serves both.  Results as vanc_data's.
 */
int vanc_scan(IDeckLinkVideoInputFrame *frame, uint16_t did, uint16_t sdid, uint16_t *out_line,
	      uint8_t *out_buf, uint32_t buf_size, uint32_t *out_size, const vanc_sink *sink);

#endif
