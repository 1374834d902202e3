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
 * text log reports ("logged"), the frame's timecode and times
 * (capture/frame_times.h), and the full decode ("message") with each
 * request's splice timecode, pre-roll check against min_pre_roll
 * milliseconds and SCTE-35 section (scte104/cue_timing.h).  The first
 * frame after a start first writes the events waiting for it (see
 * frame_events_capture_started).  Only a frame that carries SCTE-104 or
 * starts an event has its times read.  Logs nothing.  Runs on the
 * capture loop's thread only.
 */
void frame_events_scte104(IDeckLinkVideoInputFrame *frame, int32_t min_pre_roll);

/*
 * The streams started in the mode named mode_name: the events name that
 * mode from now on, and a "capture_started" event waits for the first
 * frame, whose times it carries.  Capture loop's thread only.
 */
void frame_events_capture_started(const char *mode_name);

/*
 * A "mode_change" event naming mode (borrowed), made now (it names the old
 * mode), waits like "capture_started" for the first frame of the new mode.
 * Capture loop's thread only.
 */
void frame_events_mode_change(IDeckLinkDisplayMode *mode);

/*
 * Writes the events still waiting for a frame, their times null: the
 * capture ended before one came.  Capture loop's thread only.
 */
void frame_events_flush(void);

/*
 * Queues "signal_lost" (lost) or "signal_found" with the times of frame
 * (borrowed, may be null), the frame where the input's signal went or
 * came back.  Any thread.
 */
void frame_events_signal(IDeckLinkVideoInputFrame *frame, bool lost);

#endif
