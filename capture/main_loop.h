/*
 * The capture main loop: the working life of the service.  It opens the
 * chosen device in the chosen display mode, pumps frames through the VANC
 * lookup and the splice request parser (with the events file open, the
 * lookup's one walk over a frame's packets copies them for it too),
 * counts what it sees for the health counters and ticks the service
 * manager's watchdog, restarts capture when the input reports a new
 * display mode, and returns once the stop counter behind
 * ctx.stop_requests is non-zero or capture cannot be set up.
 *
 * Every DeckLink object obtained is released exactly once before it returns.
 */
#ifndef TARNWICK_CAPTURE_MAIN_LOOP_H
#define TARNWICK_CAPTURE_MAIN_LOOP_H

#include "core/app_context.h"
#include "capture/decklink.h"

/* The queue limit of the capture callback. */
#define MAIN_LOOP_QUEUE_LIMIT 5

/*
 * Handles one frame (borrowed) as the loop does: looks for the SCTE-104
 * packet (vanc_scan, copying the frame's SCTE-104 packets for the events
 * file in the same walk), logs what the parser makes of it, then queues
 * the copies for the events file.  The capture loop's thread only.
 */
void main_loop_handle_frame(app_context &ctx, IDeckLinkVideoInputFrame *frame);

/*
 * Returns 0 when it went through to the final releases, -ENOENT when no
 * device iterator, no device of number opt_device or no input interface
 * was obtained, -EINVAL when the input gave no display-mode iterator.
 */
int main_loop(app_context &ctx);

#endif
