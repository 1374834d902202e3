/*
 * The capture callback and its frame queue.  See capture/input_callback.h.
 *
 * queue_lock is held only around the FIFOs and the reference calls on
 * queued objects; every log line is written after the unlock, so the lock
 * never nests with the log's own.
 */
#include "capture/input_callback.h"

#include <cerrno>

#include "capture/frame_events.h"
#include "events/events.h"
#include "health/health.h"
#include "log/log.h"

static const char TAG_CTOR[] = "decklink_input_callback";
static const char TAG_FORMAT[] = "VideoInputFormatChanged";
static const char TAG_FRAME[] = "VideoInputFrameArrived";

#define NS_PER_SECOND 1000000000L

struct timespec callback_pop_deadline(struct timespec now)
{
	long ns = now.tv_nsec + CALLBACK_POP_WAIT_NS;
	struct timespec deadline;

	deadline.tv_sec = now.tv_sec + ns / NS_PER_SECOND;
	deadline.tv_nsec = ns % NS_PER_SECOND;
	return deadline;
}

decklink_input_callback::decklink_input_callback(app_context *context, uint32_t limit)
	: pending_mode(nullptr), ref_count(1), ctx(context), queue_limit(limit), signal_lost(0)
{
	pthread_mutexattr_t mattr;
	pthread_condattr_t cattr;

	/* Like signal_lost, the signal counts as present until a frame says otherwise. */
	health_set(health.signal_present, 1);

	pthread_mutexattr_init(&mattr);
	pthread_mutexattr_setpshared(&mattr, PTHREAD_PROCESS_SHARED);
	pthread_mutexattr_settype(&mattr, PTHREAD_MUTEX_RECURSIVE);
	if (pthread_mutex_init(&queue_lock, &mattr) != 0)
		log_put(LOG_INFO, "%s: pthread_mutex_init failed", TAG_CTOR);
	pthread_mutexattr_destroy(&mattr);

	/* A wall-clock step must not stall pop_frame, and with it stop requests. */
	pthread_condattr_init(&cattr);
	pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
	if (pthread_cond_init(&queue_cond, &cattr) != 0)
		log_put(LOG_INFO, "%s: pthread_cond_init failed", TAG_CTOR);
	pthread_condattr_destroy(&cattr);
}

decklink_input_callback::~decklink_input_callback()
{
	flush_queues();
	/* The pending mode's reference belongs to this object until taken. */
	IDeckLinkDisplayMode *mode = pending_mode.exchange(nullptr);
	if (mode != nullptr)
		mode->Release();
	pthread_mutex_destroy(&queue_lock);
	pthread_cond_destroy(&queue_cond);
}

HRESULT decklink_input_callback::QueryInterface(REFIID iid, LPVOID *ppv)
{
	(void)iid;
	(void)ppv;
	return E_NOINTERFACE;
}

ULONG decklink_input_callback::AddRef(void)
{
	return static_cast<ULONG>(ref_count.fetch_add(1) + 1);
}

ULONG decklink_input_callback::Release(void)
{
	int32_t count = ref_count.fetch_sub(1) - 1;

	if (count == 0)
		delete this;
	return static_cast<ULONG>(count);
}

HRESULT decklink_input_callback::VideoInputFormatChanged(BMDVideoInputFormatChangedEvents events,
							 IDeckLinkDisplayMode *mode,
							 BMDDetectedVideoInputFormatFlags flags)
{
	(void)flags;
	log_put(LOG_INFO, "%s:", TAG_FORMAT);
	if (events & bmdVideoInputDisplayModeChanged) {
		log_put(LOG_INFO, "%s: DisplayModeChanged", TAG_FORMAT);
		if (mode != nullptr) {
			/*
			 * The latest mode replaces one not yet taken: in a burst
			 * of changes the input has settled on the last one.
			 */
			mode->AddRef();
			IDeckLinkDisplayMode *replaced = pending_mode.exchange(mode);
			if (replaced != nullptr)
				replaced->Release();
			/* "flaged" (sic): kept as operators know the line. */
			log_put(LOG_INFO, "%s: DisplayModeChanged flaged", TAG_FORMAT);
		}
	}
	if (events & bmdVideoInputFieldDominanceChanged)
		log_put(LOG_INFO, "%s: FieldDominanceChanged", TAG_FORMAT);
	if (events & bmdVideoInputColorspaceChanged)
		log_put(LOG_INFO, "%s: ColorspaceChanged", TAG_FORMAT);
	return S_OK;
}

HRESULT decklink_input_callback::VideoInputFrameArrived(IDeckLinkVideoInputFrame *frame,
							IDeckLinkAudioInputPacket *audio)
{
	if (frame == nullptr || (frame->GetFlags() & bmdFrameHasNoInputSource) != 0) {
		health_set(health.signal_present, 0);
		if (signal_lost == 0) {
			signal_lost = 1;
			health_count(health.signal_losses);
			log_put(LOG_INFO, "%s: signal lost", TAG_FRAME);
			frame_events_signal(frame, true);
		}
		return S_OK;
	}

	pthread_mutex_lock(&queue_lock);
	bool queued = frame_queue.size() < queue_limit;
	if (queued) {
		frame->AddRef();
		frame_queue.push_back(frame);
		if (audio != nullptr)
			audio->AddRef();
		audio_queue.push_back(audio);
		pthread_cond_signal(&queue_cond);
	}
	pthread_mutex_unlock(&queue_lock);
	health_set(health.signal_present, 1);
	health_count(queued ? health.frames_captured : health.frames_dropped);
	if (!queued) {
		log_put(LOG_ERR, "%s: queue overflow", TAG_FRAME);
		events_frame_dropped();
	}

	if (signal_lost == 1) {
		signal_lost = 0;
		log_put(LOG_INFO, "%s: signal found", TAG_FRAME);
		frame_events_signal(frame, false);
	}
	return S_OK;
}

int decklink_input_callback::pop_frame(IDeckLinkVideoInputFrame **out_frame,
				       IDeckLinkAudioInputPacket **out_audio)
{
	struct timespec now;

	pthread_mutex_lock(&queue_lock);
	clock_gettime(CLOCK_MONOTONIC, &now);
	const struct timespec deadline = callback_pop_deadline(now);
	while (frame_queue.empty()) {
		int rc = pthread_cond_timedwait(&queue_cond, &queue_lock, &deadline);

		if (!frame_queue.empty())
			break;
		if (rc != 0) {
			*out_frame = nullptr;
			*out_audio = nullptr;
			pthread_mutex_unlock(&queue_lock);
			return -ETIMEDOUT;
		}
	}
	*out_frame = frame_queue.front();
	frame_queue.pop_front();
	*out_audio = audio_queue.front();
	audio_queue.pop_front();
	pthread_mutex_unlock(&queue_lock);
	return 0;
}

int decklink_input_callback::take_frame(IDeckLinkVideoInputFrame **out_frame,
					IDeckLinkAudioInputPacket **out_audio)
{
	int rc = 0;

	pthread_mutex_lock(&queue_lock);
	if (frame_queue.empty()) {
		*out_frame = nullptr;
		*out_audio = nullptr;
		rc = -EAGAIN;
	} else {
		*out_frame = frame_queue.front();
		frame_queue.pop_front();
		*out_audio = audio_queue.front();
		audio_queue.pop_front();
	}
	pthread_mutex_unlock(&queue_lock);
	return rc;
}

uint32_t decklink_input_callback::flush_queues(void)
{
	uint32_t dropped = 0;

	pthread_mutex_lock(&queue_lock);
	for (; !frame_queue.empty(); dropped++) {
		frame_queue.back()->Release();
		frame_queue.pop_back();
		if (audio_queue.back() != nullptr)
			audio_queue.back()->Release();
		audio_queue.pop_back();
	}
	pthread_mutex_unlock(&queue_lock);
	return dropped;
}

bool decklink_input_callback::mode_pending(void) const
{
	return pending_mode.load() != nullptr;
}

IDeckLinkDisplayMode *decklink_input_callback::take_pending_mode(void)
{
	return pending_mode.exchange(nullptr);
}
