/*
 * The player: the stream thread of a simulated device, which plays the
 * device's timeline into the registered callback.  See sim/sim_private.h;
 * pacing and the timeline steps are described in sim/README.md.
 */
#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "sim/sim_private.h"

namespace sim {

namespace {

void yield_to_control(device_state &d, std::unique_lock<std::mutex> &lk)
{
	/* Timed: the waiter count drops outside the lock, so a wake-up may be missed. */
	while (d.waiters.load() > 0 && !d.stop_requested)
		d.cv.wait_for(lk, std::chrono::milliseconds(1));
}

/* Waits for the deadline; false when a stop was requested first. */
bool wait_until(device_state &d, std::unique_lock<std::mutex> &lk, sim_clock::time_point t)
{
	return !d.cv.wait_until(lk, t, [&] { return d.stop_requested; });
}

/* Runs fn(callback) without the device lock; false when no callback is set. */
template <class F> bool with_callback(device_state &d, std::unique_lock<std::mutex> &lk, F fn)
{
	yield_to_control(d, lk);
	IDeckLinkInputCallback *cb = d.callback;
	if (!cb || d.stop_requested)
		return false;
	d.in_callback = true;
	lk.unlock();
	fn(cb);
	lk.lock();
	d.in_callback = false;
	d.cv.notify_all();
	return true;
}

void deliver_frame(device_state &d, std::unique_lock<std::mutex> &lk,
		   const std::shared_ptr<const frame_content> &c)
{
	bool audio = d.audio_enabled && !c->no_audio;
	with_callback(d, lk, [&](IDeckLinkInputCallback *cb) {
		IDeckLinkVideoInputFrame *f =
			c->null_frame ? nullptr
				      : new_frame(c, d.enabled_mode.width, d.enabled_mode.height);
		IDeckLinkAudioInputPacket *a = audio ? new_audio() : nullptr;
		cb->VideoInputFrameArrived(f, a);
		if (f)
			f->Release();
		if (a)
			a->Release();
	});
}

void stream_loop(device_state &d, std::unique_lock<std::mutex> &lk)
{
	const std::vector<step> &tl = d.desc.timeline;
	auto frame_time = [&] {
		if (d.fast)
			return sim_clock::duration::zero();
		double s = (double)d.enabled_mode.duration / (double)d.enabled_mode.scale / d.speed;
		return std::chrono::duration_cast<sim_clock::duration>(std::chrono::duration<double>(s));
	};
	auto next = sim_clock::now() + frame_time();
	bool progress = false; /* anything delivered or waited for since the last loop */
	while (!d.stop_requested) {
		yield_to_control(d, lk);
		if (d.stop_requested)
			break;
		if (d.held || d.ended) {
			d.cv.wait(lk, [&] { return d.stop_requested; });
			break;
		}
		if (d.pos >= tl.size()) {
			if (d.desc.end == END_STOP || tl.empty()) {
				d.ended = true;
			} else if (d.desc.end == END_LOOP) {
				if (!progress && !wait_until(d, lk, sim_clock::now() +
									 std::max(frame_time(),
										  sim_clock::duration(std::chrono::milliseconds(1)))))
					break;
				d.pos = 0;
				d.rep = 0;
				progress = false;
			} else {
				if (!wait_until(d, lk, sim_clock::now() + std::chrono::milliseconds(d.desc.delay_ms)))
					break;
				kill(getpid(), d.desc.signo);
				d.ended = true;
			}
			continue;
		}
		const step &st = tl[d.pos];
		switch (st.what) {
		case STEP_PAUSE:
			if (!wait_until(d, lk, sim_clock::now() + std::chrono::milliseconds(st.pause_ms)))
				return;
			d.pos++;
			progress = true;
			next = sim_clock::now() + frame_time();
			break;
		case STEP_FRAME:
			if (st.repeat == 0) {
				d.pos++;
				break;
			}
			if (!d.fast && !wait_until(d, lk, next))
				return;
			deliver_frame(d, lk, st.frame);
			progress = true;
			if (++d.rep >= st.repeat) {
				d.pos++;
				d.rep = 0;
			}
			next += frame_time();
			if (next < sim_clock::now())
				next = sim_clock::now();
			break;
		case STEP_SIGNAL:
			/* On this thread: its handler has run before the next step. */
			d.pos++;
			progress = true;
			raise(st.signo);
			break;
		case STEP_MODE_CHANGE:
			d.pos++;
			if (!(d.enabled_flags & bmdVideoInputEnableFormatDetection))
				break;
			progress = true;
			with_callback(d, lk, [&](IDeckLinkInputCallback *cb) {
				IDeckLinkDisplayMode *m = new_mode(st.mode);
				cb->VideoInputFormatChanged(st.events, m, st.detected);
				m->Release();
			});
			if (st.hold)
				d.held = true;
			break;
		}
	}
}

} // namespace

void stream_main(std::shared_ptr<device_state> dp)
{
	device_state &d = *dp;
	std::unique_lock<std::mutex> lk(d.lock);
	stream_loop(d, lk);
	d.threads_alive--;
	d.cv.notify_all();
}

void stop_stream(device_state &d, std::unique_lock<std::mutex> &lk)
{
	if (!d.running)
		return;
	d.stop_requested = true;
	d.cv.notify_all();
	std::thread t = std::move(d.thread);
	lk.unlock();
	if (t.get_id() == std::this_thread::get_id())
		t.detach(); /* stopped from within a callback: the thread ends after it */
	else if (t.joinable())
		t.join();
	lk.lock();
	d.running = false;
}

IDeckLinkInputCallback *swap_callback(device_state &d, std::unique_lock<std::mutex> &lk,
				      IDeckLinkInputCallback *cb, std::thread::id stream_thread)
{
	if (stream_thread != std::this_thread::get_id())
		d.cv.wait(lk, [&] { return !d.in_callback; });
	IDeckLinkInputCallback *old = d.callback;
	d.callback = cb;
	return old;
}


} // namespace sim
