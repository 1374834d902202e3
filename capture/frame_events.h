/*
 * The capture loop's side of the events file (events/events.h): what a
 * frame and a display mode turn into.  Every call is a no-op, without a
 * single SDK call, while the events file is not open.
 */
#ifndef TARNWICK_CAPTURE_FRAME_EVENTS_H
#define TARNWICK_CAPTURE_FRAME_EVENTS_H

#include "capture/decklink.h"

/*
 * Queues one "scte104" event for every SCTE-104 message in frame
 * (borrowed), in the frame's order: every packet with DID 0x41 and SDID
 * 0x07, pieces of one message joined.  Each event names the packets'
 * lines and payloads, the splice request parser's verdict on the
 * message's first packet ("check"), whether that packet is the one the
 * text log reports ("logged"), and the full decode ("message").  Logs
 * nothing.  Runs on the capture loop's thread only.
 */
void frame_events_scte104(IDeckLinkVideoInputFrame *frame);

/* Queues a "mode_change" event naming mode (borrowed). */
void frame_events_mode_change(IDeckLinkDisplayMode *mode);

#endif
