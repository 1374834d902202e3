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

/*
 * The label l, counted at from_fps, as it stands at rate r: its frame
 * number scaled to the new rate (the same moment in the second), one that
 * drop-frame skips becoming the minute's first.
 */
timecode label_at(timecode l, uint32_t from_fps, tc_rate r)
{
	if (from_fps != 0 && from_fps != r.fps)
		l.frames = static_cast<uint8_t>(l.frames * r.fps / from_fps);
	if (l.frames >= r.fps)
		l.frames = static_cast<uint8_t>(r.fps - 1);
	int64_t n;
	if (timecode_to_frames(l, r, &n) != 0)
		l.frames = static_cast<uint8_t>(r.fps / 15);
	return l;
}

/* The times of the next frame of device d; advances its clocks by one frame. */
frame_times next_times(device_state &d, const frame_content &c)
{
	frame_times t;
	const mode_spec &m = d.enabled_mode;
	tc_rate r{25, false};
	timecode_rate_of(m.duration, m.scale, d.desc.tc.drop, &r);
	t.fps = r.fps;
	t.drop = r.drop;
	t.formats = d.desc.tc.formats;
	t.duration_ticks = m.scale > 0 ? m.duration * SIM_CLOCK_HZ / m.scale : 0;
	t.stream_ticks = d.stream_frames * t.duration_ticks;
	t.clock_ticks = SIM_CLOCK_START + d.clock_ticks;
	d.stream_frames++;
	d.clock_ticks += t.duration_ticks;
	if (!d.desc.tc.on)
		return t;
	if (!d.tc_begun) {
		d.tc_label = d.desc.tc.start;
		d.tc_fps = 0;
		d.tc_begun = true;
	}
	t.tc = label_at(d.tc_label, d.tc_fps, r);
	d.tc_fps = r.fps;
	int64_t n = 0;
	timecode_to_frames(t.tc, r, &n);
	d.tc_label = timecode_from_frames(n + 1, r);
	/* A frame without input carries no timecode either. */
	t.has_timecode = !c.no_timecode && (c.flags & bmdFrameHasNoInputSource) == 0 && t.formats != 0;
	return t;
}

void deliver_frame(device_state &d, std::unique_lock<std::mutex> &lk,
		   const std::shared_ptr<const frame_content> &c)
{
	bool audio = d.audio_enabled && !c->no_audio;
	const frame_times times = next_times(d, *c);
	with_callback(d, lk, [&](IDeckLinkInputCallback *cb) {
		IDeckLinkVideoInputFrame *f =
			c->null_frame ? nullptr
				      : new_frame(c, d.enabled_mode.width, d.enabled_mode.height, times);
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
