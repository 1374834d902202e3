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
 *
 * The frame's timecode, stream time and card time (capture/frame_times.h)
 * go into the record as plain values, read only for a frame that carries
 * SCTE-104 (after the walk over its packets, so that the lookup's calls on
 * them follow each other as without the events file) or is the first of
 * a capture (before the walk): "capture_started" and
 * "mode_change" are made when the streams start or the mode changes and
 * wait for that frame's times.
 */
#ifndef TARNWICK_CAPTURE_FRAME_EVENTS_H
#define TARNWICK_CAPTURE_FRAME_EVENTS_H

#include "capture/decklink.h"
#include "capture/vanc.h"

/*
 * Starts frame (borrowed, until frame_events_end): returns the sink that
 * copies every SCTE-104 packet vanc_scan finds (DID 0x41, SDID 0x07), or
 * null while the events file is not open.  The first frame after a start
 * queues the events waiting for it, with its times.
 */
const vanc_sink *frame_events_begin(IDeckLinkVideoInputFrame *frame);

/*
 * Ends the frame: reads its times and queues the packets copied from it,
 * if any, for one "scte104" event per message.  logged: the text log reported the frame's
 * first such packet (vanc_scan returned 0).  Logs nothing.
 */
void frame_events_end(bool logged);

/*
 * A "mode_change" event naming mode (borrowed), made now (it names the old
 * mode), waits for the times of the first frame of the new mode.
 */
void frame_events_mode_change(IDeckLinkDisplayMode *mode);

/*
 * The streams started in the mode named mode_name: the events name that
 * mode from now on, and a "capture_started" event waits for the first
 * frame's times.
 */
void frame_events_capture_started(const char *mode_name);

/* Queues the events still waiting for a frame, their times null: the capture ended first. */
void frame_events_flush(void);

/* The pre-roll, in milliseconds, a normal splice request needs (pre_roll_ok). */
void frame_events_set_min_pre_roll(int32_t ms);

/*
 * Queues "signal_lost" (lost) or "signal_found" with the times of frame
 * (borrowed, may be null), where the input's signal went or came back.
 * The card's callback thread.
 */
void frame_events_signal(IDeckLinkVideoInputFrame *frame, bool lost);

#endif
