/*
 * A frame's timecode and times, read from the card (IDeckLinkTimecode,
 * GetStreamTime, GetHardwareReferenceTimestamp) into the plain record of
 * timing/frame_time.h.  Only the events file uses them, and only for the
 * frames that start an event: each read costs two to four SDK calls.
 *
 * Which timecode: RP188 (bmdTimecodeRP188Any) in HD modes, VITC in SD
 * modes (576 lines and fewer); above 30 frames per second a high-frame-
 * rate RP188 timecode first, then RP188 as pairs of frames unfolded with
 * the field mark.  A frame without one (any result but S_OK, or a null
 * object) gives none, silently.  Every timecode object obtained is
 * released here.
 */
#ifndef TARNWICK_CAPTURE_FRAME_TIMES_H
#define TARNWICK_CAPTURE_FRAME_TIMES_H

#include <cstdint>

#include "capture/decklink.h"
#include "timing/frame_time.h"

/*
 * The display mode that frames are read in from now on: its frame
 * duration / time scale and its height.  Set by the capture loop before
 * it starts the streams; read by any thread.
 */
void frame_times_set_mode(BMDTimeValue duration, BMDTimeScale scale, long height);

/*
 * Reads frame (borrowed; null gives a record with nothing known but the
 * mode) into *out, stream and card times in units of the mode's time
 * scale.
 */
void frame_times_read(IDeckLinkVideoInputFrame *frame, frame_time *out);

#endif
