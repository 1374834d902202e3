/*
 * The capture callback: the one object the service registers with the
 * DeckLink input.  The SDK's callback thread hands it every captured
 * (video frame, audio packet) pair and every detected input format change;
 * the capture loop, on the main thread, takes the pairs out with pop_frame
 * and the new display mode with take_pending_mode.
 *
 * Ownership: a queued frame, and a queued non-null audio packet, each own
 * the one reference taken when the pair was queued; it passes to whoever
 * removes the pair (the caller of pop_frame, which releases both after
 * use, or flush_queues, which releases them at once).  A pending mode
 * owns one reference, which passes to the caller of take_pending_mode.
 * The creator owns the initial reference and destroys the object directly
 * with delete once it is unregistered (SetCallback(nullptr)); destruction
 * releases every queued pair and a mode still pending.
 *
 * pop_frame's deadline is measured on CLOCK_MONOTONIC, the clock of
 * queue_cond, so that a step of the wall clock can neither stretch nor cut
 * the wait.
 */
#ifndef TARNWICK_CAPTURE_INPUT_CALLBACK_H
#define TARNWICK_CAPTURE_INPUT_CALLBACK_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <pthread.h>
#include <time.h>

#include "core/app_context.h"
#include "capture/decklink.h"

/* How long pop_frame waits for a pair. */
#define CALLBACK_POP_WAIT_NS 125000000L

/*
 * pop_frame's deadline for a call made at now (a CLOCK_MONOTONIC reading
 * with tv_nsec below 1e9): now plus CALLBACK_POP_WAIT_NS, the nanoseconds
 * carried into the seconds.
 */
struct timespec callback_pop_deadline(struct timespec now);

class decklink_input_callback : public IDeckLinkInputCallback {
public:
	decklink_input_callback(app_context *ctx, uint32_t limit);

	/* Always E_NOINTERFACE; *ppv is left as it was. */
	HRESULT QueryInterface(REFIID iid, LPVOID *ppv) override;
	ULONG AddRef(void) override;
	/* Deletes the object when the count it brings down reaches 0. */
	ULONG Release(void) override;

	/*
	 * Logs the events; keeps the latest new display mode until it is
	 * taken, releasing one it replaces (a null mode is logged but not
	 * kept).
	 */
	HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents events,
					IDeckLinkDisplayMode *mode,
					BMDDetectedVideoInputFormatFlags flags) override;
	/*
	 * Queues the pair while fewer than queue_limit wait; tracks signal loss.
	 * A null frame counts as a frame without input.
	 */
	HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *frame,
				       IDeckLinkAudioInputPacket *audio) override;

	/* Releases the queued pairs (as flush_queues) and a pending mode. */
	virtual ~decklink_input_callback();

	/*
	 * Takes the oldest pair, waiting at most 125 ms for one.  Returns 0 with
	 * the pair's references passed to the caller (*out_audio may be null),
	 * or -ETIMEDOUT with both outputs null.
	 */
	int pop_frame(IDeckLinkVideoInputFrame **out_frame, IDeckLinkAudioInputPacket **out_audio);

	/*
	 * Takes the oldest pair without waiting.  Returns 0 with the pair's
	 * references passed to the caller (*out_audio may be null), or
	 * -EAGAIN with both outputs null when nothing is queued.
	 */
	int take_frame(IDeckLinkVideoInputFrame **out_frame, IDeckLinkAudioInputPacket **out_audio);

	/*
	 * Releases and drops every queued pair, newest first, each frame before
	 * its audio.  Returns the number of pairs dropped.
	 */
	uint32_t flush_queues(void);

	/* True while a new display mode waits to be taken. */
	bool mode_pending(void) const;

	/* Takes the pending mode and its reference (null when none). */
	IDeckLinkDisplayMode *take_pending_mode(void);

private:
	std::atomic<IDeckLinkDisplayMode *> pending_mode;
	std::atomic<int32_t> ref_count;
	[[maybe_unused]] app_context *ctx; /* the record it serves; no operation reads it */
	pthread_mutex_t queue_lock; /* guards both queues; queue_cond waits on it */
	pthread_cond_t queue_cond;
	std::deque<IDeckLinkVideoInputFrame *> frame_queue;
	std::deque<IDeckLinkAudioInputPacket *> audio_queue; /* one entry per frame, null when none */
	uint32_t queue_limit;
	int32_t signal_lost; /* the callback thread's alone */
};

#endif
