/*
 * The simulated card's objects and its player (private to the simulator).
 *
 * sim/sim.cpp holds the device objects (iterator, device, input, status,
 * attributes), the loaded scenario and the C interface; sim/objects.cpp
 * the objects a device hands out (display modes, frames with their
 * ancillary packets, audio packets); sim/player.cpp the stream thread
 * that plays a device's timeline.  Every object is a `tracked` of the
 * ledger (sim/ledger.h) and implements its interface whole.
 */
#ifndef TARNWICK_SIM_SIM_PRIVATE_H
#define TARNWICK_SIM_SIM_PRIVATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/decklink_sdk.h"
#include "sim/ledger.h"
#include "sim/scenario.h"

namespace sim {

using sim_clock = std::chrono::steady_clock;

class sim_input;

/* A device of the loaded scenario and the state of its input and stream. */
struct device_state {
	device_spec desc;
	bool fast = false;
	double speed = 1.0;

	std::mutex lock;
	std::condition_variable cv;
	bool video_enabled = false, audio_enabled = false;
	mode_spec enabled_mode;
	BMDVideoInputFlags enabled_flags = 0;
	unsigned enable_calls = 0;
	unsigned start_calls = 0;
	bool running = false, stop_requested = false;
	int threads_alive = 0; /* a stream thread stopped from its own callback may linger */
	std::thread thread;
	IDeckLinkInputCallback *callback = nullptr;
	bool in_callback = false;
	sim_input *input = nullptr;
	/* Control calls waiting for the lock: the stream lets them in first. */
	std::atomic<int> waiters{0};

	/* The timeline position: the device's, kept across stop and start. */
	size_t pos = 0;
	unsigned rep = 0;
	bool held = false, ended = false;

	/*
	 * The input's clocks, advanced by every frame delivered (a null or
	 * signal-less one too): the timecode label of the next frame, frames
	 * since StartStreams, and the card's clock in SIM_CLOCK_HZ ticks.
	 */
	timecode tc_label{};
	uint32_t tc_fps = 0; /* the rate tc_label counts at */
	bool tc_begun = false;
	int64_t stream_frames = 0;
	int64_t clock_ticks = 0;
};

/* The simulated card's clock: 27 MHz, of which every mode's frame is a whole number of ticks. */
constexpr int64_t SIM_CLOCK_HZ = 27000000;
/* The card's clock reads this much at the first frame (differences are all it means). */
constexpr int64_t SIM_CLOCK_START = 1000 * SIM_CLOCK_HZ;

/* What a frame answers for its timecode and times. */
struct frame_times {
	bool has_timecode = false;
	timecode tc{};          /* frames counted 0 to fps - 1, unfolded */
	bool drop = false;
	uint32_t formats = 0;   /* TC_* bits */
	uint32_t fps = 25;      /* the timecode's nominal rate */
	int64_t stream_ticks = 0, clock_ticks = SIM_CLOCK_START, duration_ticks = SIM_CLOCK_HZ / 25;
};

/* The devices of one loaded scenario. */
struct world {
	bool fail_create = false;
	std::vector<std::shared_ptr<device_state>> devices;
};

/* ------------------------------------------------------------ IUnknown */

inline bool same_iid(REFIID a, REFIID b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/* IUnknown of a tracked object whose class defines query(iid, ppv). */
#define SIM_IUNKNOWN                                                                \
	HRESULT QueryInterface(REFIID iid, LPVOID *ppv) override                   \
	{                                                                          \
		return query(iid, ppv);                                            \
	}                                                                          \
	ULONG AddRef(void) override { return add_ref(); }                          \
	ULONG Release(void) override { return release(); }

/* SIM_IUNKNOWN whose AddRef and Release are traced under the name name(). */
#define SIM_IUNKNOWN_TRACED                                                         \
	HRESULT QueryInterface(REFIID iid, LPVOID *ppv) override                   \
	{                                                                          \
		return query(iid, ppv);                                            \
	}                                                                          \
	ULONG AddRef(void) override                                                \
	{                                                                          \
		if (tracing())                                                     \
			trace_call(name() + " AddRef");                           \
		return add_ref();                                                  \
	}                                                                          \
	ULONG Release(void) override                                               \
	{                                                                          \
		if (tracing())                                                     \
			trace_call(name() + " Release");                          \
		return release();                                                  \
	}

inline HRESULT no_interface(LPVOID *ppv)
{
	if (ppv)
		*ppv = nullptr;
	return E_NOINTERFACE;
}

/* QueryInterface of an object whose one interface I has the identifier own. */
template <class I, class T> HRESULT query_self(T *self, REFIID iid, const REFIID &own, LPVOID *ppv)
{
	if (!ppv)
		return E_FAIL;
	if (same_iid(iid, own)) {
		self->add_ref();
		*ppv = static_cast<I *>(self);
		return S_OK;
	}
	return no_interface(ppv);
}

/*
 * Next of an iterator over count items: E_FAIL without out; S_FALSE with
 * *out null once next has reached count; else *out = make(next), next
 * moves on, S_OK.
 */
template <class T, class Make> HRESULT iterate(T **out, size_t &next, size_t count, Make make)
{
	if (!out)
		return E_FAIL;
	if (next >= count) {
		*out = nullptr;
		return S_FALSE;
	}
	*out = make(next++);
	return S_OK;
}

/* ------------------------------------------- objects (sim/objects.cpp) */

/* Each returns a new object with one reference, which the caller owns. */
IDeckLinkDisplayMode *new_mode(const mode_spec &m);
IDeckLinkDisplayModeIterator *new_mode_iterator(const std::shared_ptr<device_state> &dev);
/* A frame of content c in a picture of width x height, with times t. */
IDeckLinkVideoInputFrame *new_frame(const std::shared_ptr<const frame_content> &c, long width,
				    long height, const frame_times &t);
IDeckLinkAudioInputPacket *new_audio(void);

/* --------------------------------------------- player (sim/player.cpp) */

/*
 * The lock of a device for a control call.  While one waits, the stream
 * thread starts no further callback, so that a fast stream cannot starve
 * StopStreams or SetCallback.
 */
struct control {
	device_state &d;
	std::unique_lock<std::mutex> lk;
	explicit control(device_state &dd) : d(dd)
	{
		d.waiters++;
		lk = std::unique_lock<std::mutex>(d.lock);
	}
	~control()
	{
		if (lk.owns_lock())
			lk.unlock();
		d.waiters--;
		d.cv.notify_all();
	}
};

/* The stream thread of a device: plays its timeline until a stop is requested. */
void stream_main(std::shared_ptr<device_state> dp);

/*
 * Ends the stream and waits for its thread (unless called from it).
 * Caller holds d.lock through lk; returns with it held.
 */
void stop_stream(device_state &d, std::unique_lock<std::mutex> &lk);

/*
 * Registers cb and returns the callback it replaces, once no callback runs
 * (unless called from the stream thread).  Caller holds d.lock through lk.
 */
IDeckLinkInputCallback *swap_callback(device_state &d, std::unique_lock<std::mutex> &lk,
				      IDeckLinkInputCallback *cb, std::thread::id stream_thread);

} // namespace sim

#endif
