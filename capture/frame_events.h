/*
 * The capture loop's side of the events file (events/events.h): what a
 * frame and a display mode turn into.  Every call is a no-op, without a
 * single SDK call, while the events file is not open.
 *
 * A frame's SCTE-104 packets are copied in the lookup's own pass over the
 * frame (vanc_scan with the sink of frame_events_begin) into a pooled
 * record, which frame_events_end queues after the text log's lines for
 * the frame: the decode and the JSON are the events writer's.  In steady
 * state this costs the capture thread no heap allocation.
 */
#ifndef TARNWICK_CAPTURE_FRAME_EVENTS_H
#define TARNWICK_CAPTURE_FRAME_EVENTS_H

#include "capture/decklink.h"
#include "capture/vanc.h"

/*
 * Starts frame (borrowed, until frame_events_end): returns the sink that
 * copies every SCTE-104 packet vanc_scan finds (DID 0x41, SDID 0x07), or
 * null while the events file is not open.
 */
const vanc_sink *frame_events_begin(IDeckLinkVideoInputFrame *frame);

/*
 * Ends the frame: queues the packets copied from it, if any, for one
 * "scte104" event per message.  logged: the text log reported the frame's
 * first such packet (vanc_scan returned 0).  Logs nothing.
 */
void frame_events_end(bool logged);

/* Queues a "mode_change" event naming mode (borrowed). */
void frame_events_mode_change(IDeckLinkDisplayMode *mode);

#endif
