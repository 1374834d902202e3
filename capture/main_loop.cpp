/*
 * The capture main loop.  See capture/main_loop.h.
 *
 * The loop is written as one straight sequence with a few jumps, because
 * its teardown has several entry points (video refused, audio or start
 * refused, streams stopped) that each skip a different part of it; every
 * object is released on exactly one path.
 */
#include "capture/main_loop.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "capture/decklink.h"
#include "capture/frame_events.h"
#include "capture/frame_times.h"
#include "capture/input_callback.h"
#include "capture/vanc.h"
#include "events/events.h"
#include "health/health.h"
#include "log/log.h"
#include "scte104/scte104.h"

static const char TAG[] = "main_loop";
static const char MARK[] = " <<<";

/* Every check reads the counter afresh: a signal may raise it at any moment. */
static bool stop_requested(const app_context &ctx)
{
	return ctx.stop_requests != nullptr && ctx.stop_requests->load() != 0;
}

/* A "capture_failed" event: the step, and the reason as the log's line gives it. */
__attribute__((format(printf, 2, 3))) static void capture_failed(const char *step, const char *fmt, ...)
{
	char reason[256];
	va_list ap;

	if (!events_enabled())
		return;
	va_start(ap, fmt);
	vsnprintf(reason, sizeof reason, fmt, ap);
	va_end(ap);
	events_capture_failed(step, reason);
}

static const char *marker(int32_t number, int32_t chosen)
{
	return number == chosen ? MARK : "";
}

/* Lists every device, keeps the one numbered opt_device; null when none has it. */
static IDeckLink *select_device(IDeckLinkIterator *iter, int32_t chosen)
{
	IDeckLink *kept = nullptr;
	IDeckLink *dev = nullptr;
	int32_t number = 1;

	while (iter->Next(&dev) == S_OK && dev != nullptr) {
		const char *name = nullptr;

		if (dev->GetDisplayName(&name) == S_OK && name != nullptr) {
			log_put(LOG_INFO, "%s: found [#%d] [%s]%s", TAG, number, name,
				marker(number, chosen));
			if (number == chosen) {
				events_set_device(name);
				health_set_device(name);
			}
		}
		free(const_cast<char *>(name));
		if (number == chosen && kept == nullptr)
			kept = dev;
		else
			dev->Release();
		dev = nullptr;
		number++;
	}
	return kept;
}

/*
 * Lists the modes up to the one numbered opt_mode and returns it with its
 * reference; later modes are never fetched.  Null when the listing ended
 * first.  The iterator is released either way.
 */
static IDeckLinkDisplayMode *select_mode(IDeckLinkDisplayModeIterator *iter, int32_t chosen)
{
	IDeckLinkDisplayMode *mode = nullptr;
	IDeckLinkDisplayMode *found = nullptr;
	int32_t number = 1;

	while (iter->Next(&mode) == S_OK && mode != nullptr) {
		long width = mode->GetWidth();
		long height = mode->GetHeight();
		BMDFieldDominance dominance = mode->GetFieldDominance();
		BMDTimeValue duration = 0;
		BMDTimeScale scale = 0;

		mode->GetFrameRate(&duration, &scale);
		log_put(LOG_INFO, "%s: found mode [#%d] (%dx%d at %d/%d interlaced=%d)%s", TAG, number,
			static_cast<int32_t>(width), static_cast<int32_t>(height),
			static_cast<int32_t>(scale), static_cast<int32_t>(duration),
			dominance == bmdProgressiveFrame ? 0 : 1, marker(number, chosen));
		if (number == chosen) {
			found = mode;
			break;
		}
		mode->Release();
		mode = nullptr;
		number++;
	}
	iter->Release();
	return found;
}

/* The final releases: the attributes and the status where held, then the input and the device. */
static void release_device(IDeckLinkProfileAttributes *attributes, IDeckLinkStatus *status,
			   IDeckLinkInput *input, IDeckLink *device)
{
	if (attributes != nullptr)
		attributes->Release();
	if (status != nullptr)
		status->Release();
	input->Release();
	device->Release();
}

/* Logs what the parser makes of the payload the lookup found. */
static void log_splice(app_context &ctx, uint16_t line, uint32_t size)
{
	splice_request req{};

	log_put(LOG_INFO, "%s: SCTE-104 VANC found at line %d, size %d bytes", TAG,
		static_cast<int>(line), static_cast<int>(size));
	const int rc = scte_104_parse(ctx.vanc_payload, size, &req);
	/* Counted before the verdict's line: a scrape that follows the line sees it. */
	health_count_message(ctx.vanc_payload, size, rc == 0);
	if (rc != 0) {
		log_put(LOG_ERR, "%s: scte_104_parse failed", TAG);
		return;
	}
	char fields[SCTE104_FIELDS_SIZE];
	log_put(LOG_INFO, "%s: scte_104_parse: %s", TAG, scte_104_fields(req, fields, sizeof fields));
}

void main_loop_handle_frame(app_context &ctx, IDeckLinkVideoInputFrame *frame)
{
	uint16_t line = 0;
	uint32_t size = 0;

	/* One pass: the logged lookup, and the packets' copies for the events file (none without it). */
	const vanc_sink *copies = frame_events_begin(frame);
	int rc = vanc_scan(frame, VANC_SCTE104_DID, VANC_SCTE104_SDID, &line, ctx.vanc_payload,
			   sizeof ctx.vanc_payload, &size, copies);
	if (rc == 0)
		log_splice(ctx, line, size);
	/* The log's lines are queued first: the events cost the cue's way to the log nothing. */
	frame_events_end(rc == 0);
}

/* Handles one popped pair and releases it: the frame, then the audio packet. */
static void use_pair(app_context &ctx, IDeckLinkVideoInputFrame *frame, IDeckLinkAudioInputPacket *audio)
{
	if (frame != nullptr) {
		main_loop_handle_frame(ctx, frame);
		frame->Release();
	}
	if (audio != nullptr)
		audio->Release();
}

/*
 * Handles up to most of the pairs queued now, oldest first, without
 * waiting.  The frames came in before the new mode: a cue that
 * reached the queue is logged, never dropped unread by the restart.
 */
static void drain_queue(app_context &ctx, decklink_input_callback *cb, uint32_t most)
{
	IDeckLinkVideoInputFrame *frame = nullptr;
	IDeckLinkAudioInputPacket *audio = nullptr;

	for (uint32_t n = 0; n < most && cb->take_frame(&frame, &audio) == 0; n++)
		use_pair(ctx, frame, audio);
}

/* Drops the pairs still queued after the streams stopped, with a count when there were any. */
static void report_unhandled(decklink_input_callback *cb)
{
	uint32_t left = cb->flush_queues();

	if (left != 0)
		log_put(LOG_ERR, "%s: frames not handled at stop: %u", TAG, left);
}

/*
 * Pumps frames until a new mode is pending or a stop is requested; true
 * when it left for a new mode, after handling the frames already queued.
 */
static bool pump(app_context &ctx, decklink_input_callback *cb)
{
	if (stop_requested(ctx)) {
		health_notify_stopping();
		return false;
	}
	for (;;) {
		IDeckLinkVideoInputFrame *frame = nullptr;
		IDeckLinkAudioInputPacket *audio = nullptr;

		if (cb->mode_pending()) {
			log_put(LOG_INFO, "%s: new mode flag detected", TAG);
			/*
			 * Bounded: while the streams run, a card that goes on
			 * delivering could keep the queue from ever emptying.
			 */
			drain_queue(ctx, cb, MAIN_LOOP_QUEUE_LIMIT);
			return true;
		}
		if (cb->pop_frame(&frame, &audio) == 0)
			use_pair(ctx, frame, audio);
		/* At least every 125 ms: a loop that stops turning stops the watchdog's pings. */
		health_notify_tick();
		if (stop_requested(ctx)) {
			health_notify_stopping();
			return false;
		}
	}
}

int main_loop(app_context &ctx)
{
	IDeckLinkIterator *iter;
	IDeckLink *device;
	IDeckLinkInput *input = nullptr;
	IDeckLinkStatus *status = nullptr;
	IDeckLinkProfileAttributes *attributes = nullptr;
	IDeckLinkDisplayModeIterator *mode_iter = nullptr;
	IDeckLinkDisplayMode *mode;
	decklink_input_callback *cb;
	bool detection = false;

	log_put(LOG_INFO, "%s: starting...", TAG);

	iter = CreateDeckLinkIteratorInstance();
	if (iter == nullptr) {
		log_put(LOG_ERR, "%s: CreateDeckLinkIteratorInstance failed", TAG);
		capture_failed("create_iterator", "CreateDeckLinkIteratorInstance failed");
		return -ENOENT;
	}
	device = select_device(iter, ctx.opt_device);
	iter->Release();
	if (device == nullptr) {
		log_put(LOG_ERR, "%s: decklink device #%d failed", TAG, ctx.opt_device);
		capture_failed("device", "decklink device #%d failed", ctx.opt_device);
		return -ENOENT;
	}

	if (device->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void **>(&input)) != S_OK ||
	    input == nullptr) {
		/* The input query names IID_IDeckLinkOutput: kept as operators know the line. */
		log_put(LOG_ERR, "%s: QueryInterface(IID_IDeckLinkOutput) for %d failed", TAG,
			ctx.opt_device);
		capture_failed("input", "QueryInterface(IID_IDeckLinkOutput) for %d failed", ctx.opt_device);
		device->Release();
		return -ENOENT;
	}
	if (device->QueryInterface(IID_IDeckLinkStatus, reinterpret_cast<void **>(&status)) !=
		    S_OK ||
	    status == nullptr) {
		status = nullptr;
		log_put(LOG_ERR, "%s: failed to query IDeckLinkStatus", TAG);
	}
	if (device->QueryInterface(IID_IDeckLinkProfileAttributes,
				   reinterpret_cast<void **>(&attributes)) != S_OK ||
	    attributes == nullptr) {
		attributes = nullptr;
		log_put(LOG_ERR, "%s: QueryInterface(IID_IDeckLinkAttributes) for %d failed", TAG,
			ctx.opt_device);
	} else {
		bool flag = false;

		detection = attributes->GetFlag(BMDDeckLinkSupportsInputFormatDetection, &flag) ==
				    S_OK &&
			    flag;
	}

	if (input->GetDisplayModeIterator(&mode_iter) != S_OK || mode_iter == nullptr) {
		log_put(LOG_ERR, "%s: GetDisplayModeIterator for %d failed", TAG, ctx.opt_device);
		capture_failed("display_mode_iterator", "GetDisplayModeIterator for %d failed", ctx.opt_device);
		release_device(attributes, status, input, device);
		return -EINVAL;
	}
	mode = select_mode(mode_iter, ctx.opt_mode);
	if (mode == nullptr) {
		log_put(LOG_ERR, "%s: output mode [#%d] not found", TAG, ctx.opt_mode);
		capture_failed("mode", "output mode [#%d] not found", ctx.opt_mode);
		goto final_releases;
	}

	/* A throwing constructor frees the object and leaves through here. */
	cb = new decklink_input_callback(&ctx, MAIN_LOOP_QUEUE_LIMIT);
	frame_events_set_min_pre_roll(ctx.opt_min_pre_roll);
	input->SetCallback(cb);

	for (;;) {
		const char *name = nullptr;
		bool new_mode = false;

		log_put(LOG_INFO, "%s: EnableVideoInput()...", TAG);
		if (input->EnableVideoInput(mode->GetDisplayMode(), bmdFormat10BitYUV,
					    detection ? bmdVideoInputEnableFormatDetection
						      : bmdVideoInputFlagDefault) != S_OK) {
			log_put(LOG_ERR, "%s: EnableVideoInput failed", TAG);
			capture_failed("enable_video", "EnableVideoInput failed");
			break;
		}
		log_put(LOG_INFO, "%s: EnableAudioInput()...", TAG);
		if (input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger,
					    8) != S_OK) {
			log_put(LOG_ERR, "%s: EnableAudioInput failed", TAG);
			capture_failed("enable_audio", "EnableAudioInput failed");
			input->DisableVideoInput();
			goto check_pending;
		}
		log_put(LOG_INFO, "%s: StartStreams()...", TAG);
		if (events_enabled()) {
			/* The rate and kind of timecode the frames' times are read at. */
			BMDTimeValue duration = 0;
			BMDTimeScale scale = 0;
			mode->GetFrameRate(&duration, &scale);
			frame_times_set_mode(duration, scale, mode->GetHeight());
		}
		if (input->StartStreams() != S_OK) {
			log_put(LOG_ERR, "%s: StartStreams failed", TAG);
			capture_failed("start_streams", "StartStreams failed");
			input->DisableAudioInput();
			input->DisableVideoInput();
			goto check_pending;
		}
		mode->GetName(&name);
		log_put(LOG_INFO, "%s: StartStreams(%s) OK", TAG, name != nullptr ? name : "");
		frame_events_capture_started(name);
		health_set_mode(name);
		health_set(health.capture_running, 1);
		health_notify_ready();
		free(const_cast<char *>(name));

		new_mode = pump(ctx, cb);
		/*
		 * A stop: the frames queued by then are handled first.  Bounded,
		 * as the card goes on delivering until StopStreams.
		 */
		if (!new_mode)
			drain_queue(ctx, cb, MAIN_LOOP_QUEUE_LIMIT);

		log_put(LOG_INFO, "%s: stopping streams...", TAG);
		input->StopStreams();
		health_set(health.capture_running, 0);
		/*
		 * Frames may still have arrived between the drain and StopStreams;
		 * no callback runs any more, so this drain leaves the queue empty,
		 * while the input is still enabled.  At a stop they came after
		 * it was asked for: dropped, but counted in the log.
		 */
		if (new_mode)
			drain_queue(ctx, cb, UINT32_MAX);
		else
			report_unhandled(cb);
		frame_events_flush();
		events_capture_stopped();
		input->DisableAudioInput();
		input->DisableVideoInput();

	check_pending:
		/* A stop outranks a new mode: capture is not started again. */
		if (!cb->mode_pending() || stop_requested(ctx))
			break;
		IDeckLinkDisplayMode *next = cb->take_pending_mode();
		if (next == nullptr)
			break; /* only this thread takes the mode: cannot happen */
		log_put(LOG_INFO, "%s: will restart capturing...", TAG);
		health_count(health.mode_changes);
		frame_events_mode_change(next);
		mode->Release();
		mode = next;
	}

	frame_events_flush(); /* a mode change whose capture never started */
	input->SetCallback(nullptr);
	delete cb;
	mode->Release();

final_releases:
	release_device(attributes, status, input, device);
	log_put(LOG_INFO, "%s: exiting", TAG);
	return 0;
}
