/*
 * The simulated DeckLink card: its devices, the scenario they play, and
 * the C interface (the SDK's factory and the control functions of
 * sim/decklink_sim.h).  The objects the devices hand out are in
 * sim/objects.cpp, the stream in sim/player.cpp, the ledger in
 * sim/ledger.cpp and the scenario reader in sim/scenario.cpp.  The
 * scenario and ledger formats are in sim/README.md.
 */
#include "sim/decklink_sim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/sim_demo.h"
#include "sim/sim_private.h"

namespace sim {

namespace {

struct sim_global {
	std::mutex lock;
	bool loaded = false;
	std::shared_ptr<world> current = std::make_shared<world>();
};

sim_global &global()
{
	static sim_global *g = new sim_global;
	return *g;
}

std::shared_ptr<world> make_world(const scenario &sc)
{
	auto w = std::make_shared<world>();
	w->fail_create = sc.fail_create;
	for (auto &d : sc.devices) {
		auto s = std::make_shared<device_state>();
		s->desc = d;
		s->fast = sc.fast;
		s->speed = sc.speed;
		w->devices.push_back(s);
	}
	return w;
}

/* Caller holds global().lock. */
void load_first_use()
{
	sim_global &g = global();
	if (g.loaded)
		return;
	g.loaded = true;
	the_ledger().used = true;
	scenario sc;
	const char *path = std::getenv(DECKLINK_SIM_SCENARIO_ENV);
	if (path && *path) {
		std::ifstream in(path);
		std::stringstream ss;
		ss << in.rdbuf();
		if (!in) {
			std::fprintf(stderr, "decklink_sim: cannot read scenario %s: %s\n", path,
				     std::strerror(errno));
			return;
		}
		if (parse_scenario(ss.str(), &sc) != 0)
			return;
	} else if (parse_scenario(sim_demo_scenario, &sc) != 0) {
		return;
	}
	g.current = make_world(sc);
}

std::shared_ptr<world> current_world()
{
	sim_global &g = global();
	std::lock_guard<std::mutex> l(g.lock);
	load_first_use();
	return g.current;
}

/* ------------------------------------------------------------- devices */

/* The simulated card reports no status item. */
class sim_status : public IDeckLinkStatus, public tracked {
public:
	std::shared_ptr<device_state> dev;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetFlag(BMDDeckLinkStatusID, bool *) override
	{
		return unexpected_call("IDeckLinkStatus::GetFlag");
	}
	HRESULT GetInt(BMDDeckLinkStatusID, int64_t *) override
	{
		return unexpected_call("IDeckLinkStatus::GetInt");
	}
	HRESULT GetFloat(BMDDeckLinkStatusID, double *) override
	{
		return unexpected_call("IDeckLinkStatus::GetFloat");
	}
	HRESULT GetString(BMDDeckLinkStatusID, const char **value) override
	{
		return unexpected_call("IDeckLinkStatus::GetString", value);
	}
	HRESULT GetBytes(BMDDeckLinkStatusID, void *, uint32_t *) override
	{
		return unexpected_call("IDeckLinkStatus::GetBytes");
	}
};

class sim_attributes : public IDeckLinkProfileAttributes, public tracked {
public:
	std::shared_ptr<device_state> dev;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetFlag(BMDDeckLinkAttributeID attribute, bool *value) override
	{
		if (!value || dev->desc.detection < 0 || attribute != BMDDeckLinkSupportsInputFormatDetection)
			return E_FAIL;
		*value = dev->desc.detection == 1;
		return S_OK;
	}
	HRESULT GetInt(BMDDeckLinkAttributeID, int64_t *) override
	{
		return unexpected_call("IDeckLinkProfileAttributes::GetInt");
	}
	HRESULT GetFloat(BMDDeckLinkAttributeID, double *) override
	{
		return unexpected_call("IDeckLinkProfileAttributes::GetFloat");
	}
	HRESULT GetString(BMDDeckLinkAttributeID, const char **value) override
	{
		return unexpected_call("IDeckLinkProfileAttributes::GetString", value);
	}
};

} // namespace

/* Named outside the file: a device_state points at its one input. */
class sim_input : public IDeckLinkInput, public tracked {
public:
	std::shared_ptr<device_state> dev;
	std::thread::id stream_thread;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		return query_self<IDeckLinkInput>(this, iid, IID_IDeckLinkInput, ppv);
	}

	HRESULT DoesSupportVideoMode(BMDVideoConnection, BMDDisplayMode, BMDPixelFormat,
				     BMDVideoInputConversionMode, BMDSupportedVideoModeFlags,
				     BMDDisplayMode *, bool *) override
	{
		note_unexpected("IDeckLinkInput::DoesSupportVideoMode");
		return E_NOTIMPL;
	}

	/* The device's mode of that code; E_INVALIDARG for a mode it does not list. */
	HRESULT GetDisplayMode(BMDDisplayMode code, IDeckLinkDisplayMode **out) override
	{
		note_unexpected("IDeckLinkInput::GetDisplayMode");
		if (!out)
			return E_INVALIDARG;
		*out = nullptr;
		for (auto &m : dev->desc.modes) {
			if (m.code == code) {
				*out = new_mode(m);
				return S_OK;
			}
		}
		return E_INVALIDARG;
	}

	HRESULT SetScreenPreviewCallback(IDeckLinkScreenPreviewCallback *) override
	{
		return unexpected_call("IDeckLinkInput::SetScreenPreviewCallback");
	}

	HRESULT EnableVideoInputWithAllocatorProvider(BMDDisplayMode, BMDPixelFormat,
						      BMDVideoInputFlags,
						      IDeckLinkVideoBufferAllocatorProvider *) override
	{
		note_unexpected("IDeckLinkInput::EnableVideoInputWithAllocatorProvider");
		return E_NOTIMPL;
	}

	/* Frames and samples go to the callback as they come: none ever waits. */
	HRESULT GetAvailableVideoFrameCount(uint32_t *count) override
	{
		note_unexpected("IDeckLinkInput::GetAvailableVideoFrameCount");
		if (!count)
			return E_INVALIDARG;
		*count = 0;
		return S_OK;
	}

	HRESULT GetAvailableAudioSampleFrameCount(uint32_t *count) override
	{
		note_unexpected("IDeckLinkInput::GetAvailableAudioSampleFrameCount");
		if (!count)
			return E_INVALIDARG;
		*count = 0;
		return S_OK;
	}

	HRESULT PauseStreams(void) override
	{
		return unexpected_call("IDeckLinkInput::PauseStreams");
	}

	HRESULT FlushStreams(void) override
	{
		note_unexpected("IDeckLinkInput::FlushStreams");
		return S_OK;
	}

	HRESULT GetHardwareReferenceClock(BMDTimeScale, BMDTimeValue *, BMDTimeValue *,
					  BMDTimeValue *) override
	{
		note_unexpected("IDeckLinkInput::GetHardwareReferenceClock");
		return E_NOTIMPL;
	}

	HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **out) override
	{
		if (!out)
			return E_FAIL;
		if (dev->desc.fail_mode_iterator) {
			*out = nullptr;
			return E_FAIL;
		}
		*out = new_mode_iterator(dev);
		return S_OK;
	}

	HRESULT EnableVideoInput(BMDDisplayMode mode, BMDPixelFormat format, BMDVideoInputFlags flags) override
	{
		control c(*dev);
		device_state &d = *dev;
		d.enable_calls++;
		if (d.desc.fail_enable_video || (d.desc.fail_enable_video_restart && d.enable_calls > 1))
			return E_FAIL;
		if (d.running || format != bmdFormat10BitYUV)
			return E_FAIL;
		if ((flags & bmdVideoInputEnableFormatDetection) && d.desc.detection != 1)
			return E_FAIL;
		for (auto &m : d.desc.modes) {
			if (m.code == mode) {
				d.enabled_mode = m;
				d.enabled_flags = flags;
				d.video_enabled = true;
				return S_OK;
			}
		}
		return E_FAIL;
	}

	HRESULT DisableVideoInput(void) override
	{
		control c(*dev);
		if (dev->running)
			return E_FAIL;
		dev->video_enabled = false;
		return S_OK;
	}

	HRESULT EnableAudioInput(BMDAudioSampleRate rate, BMDAudioSampleType type, uint32_t channels) override
	{
		control c(*dev);
		if (dev->desc.fail_enable_audio || dev->running || rate != bmdAudioSampleRate48kHz)
			return E_FAIL;
		if (type != bmdAudioSampleType16bitInteger && type != bmdAudioSampleType32bitInteger)
			return E_FAIL;
		if (channels != 2 && channels != 8 && channels != 16)
			return E_FAIL;
		dev->audio_enabled = true;
		return S_OK;
	}

	HRESULT DisableAudioInput(void) override
	{
		control c(*dev);
		if (dev->running)
			return E_FAIL;
		dev->audio_enabled = false;
		return S_OK;
	}

	HRESULT StartStreams(void) override
	{
		control c(*dev);
		device_state &d = *dev;
		if (d.desc.fail_start || !d.video_enabled || d.running)
			return E_FAIL;
		/* A thread stopped from within its callback must be gone first. */
		if (d.threads_alive && stream_thread == std::this_thread::get_id())
			return E_FAIL;
		d.cv.wait(c.lk, [&] { return d.threads_alive == 0; });
		d.threads_alive++;
		d.stop_requested = false;
		d.held = false;
		d.running = true;
		d.stream_frames = 0; /* stream time counts from the start */
		d.thread = std::thread(stream_main, dev);
		stream_thread = d.thread.get_id();
		/*
		 * Sent to the calling thread, so its handler has run when the call
		 * returns: a stop that is already requested when the streams start.
		 */
		if (d.start_calls++ == 0 && d.desc.start_signo != 0)
			raise(d.desc.start_signo);
		return S_OK;
	}

	HRESULT StopStreams(void) override
	{
		control c(*dev);
		stop_stream(*dev, c.lk);
		return S_OK;
	}

	HRESULT SetCallback(IDeckLinkInputCallback *cb) override
	{
		if (cb) {
			cb->AddRef();
			the_ledger().callback_refs++;
		}
		IDeckLinkInputCallback *old;
		{
			control c(*dev);
			old = swap_callback(*dev, c.lk, cb, stream_thread);
		}
		if (old) {
			old->Release();
			the_ledger().callback_refs--;
		}
		return S_OK;
	}

protected:
	void retire() override
	{
		/*
		 * The last reference to the input is gone: stop the streams.  A
		 * callback still registered is dropped without a Release, since
		 * its owner may already have destroyed it; the ledger reports it.
		 */
		control c(*dev);
		stop_stream(*dev, c.lk);
		swap_callback(*dev, c.lk, nullptr, stream_thread);
		dev->video_enabled = dev->audio_enabled = false;
		if (dev->input == this)
			dev->input = nullptr;
	}
};

namespace {

class sim_device : public IDeckLink, public tracked {
public:
	std::shared_ptr<device_state> dev;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		if (!ppv)
			return E_FAIL;
		const device_spec &s = dev->desc;
		if (same_iid(iid, IID_IDeckLinkInput) && s.offers_input) {
			std::lock_guard<std::mutex> g(dev->lock);
			/* One input object per device at a time, as the stream is the device's. */
			if (dev->input && dev->input->add_ref() > 0) {
				*ppv = static_cast<IDeckLinkInput *>(dev->input);
				return S_OK;
			}
			sim_input *in = obtain<sim_input>(K_INPUT);
			in->dev = dev;
			in->stream_thread = std::thread::id();
			dev->input = in;
			*ppv = static_cast<IDeckLinkInput *>(in);
			return S_OK;
		}
		if (same_iid(iid, IID_IDeckLinkStatus) && s.offers_status) {
			sim_status *st = obtain<sim_status>(K_STATUS);
			st->dev = dev;
			*ppv = static_cast<IDeckLinkStatus *>(st);
			return S_OK;
		}
		if (same_iid(iid, IID_IDeckLinkProfileAttributes) && s.offers_attributes) {
			sim_attributes *a = obtain<sim_attributes>(K_ATTRIBUTES);
			a->dev = dev;
			*ppv = static_cast<IDeckLinkProfileAttributes *>(a);
			return S_OK;
		}
		return no_interface(ppv);
	}
	/* Every simulated device is of the one model. */
	HRESULT GetModelName(const char **name) override
	{
		note_unexpected("IDeckLink::GetModelName");
		if (!name)
			return E_FAIL;
		*name = strdup(DECKLINK_SIM_MODEL_NAME);
		return *name ? S_OK : E_FAIL;
	}
	HRESULT GetDisplayName(const char **name) override
	{
		if (!name)
			return E_FAIL;
		if (!dev->desc.has_name) {
			*name = nullptr;
			return E_FAIL;
		}
		*name = strdup(dev->desc.name.c_str());
		return *name ? S_OK : E_FAIL;
	}
};

class sim_iterator : public IDeckLinkIterator, public tracked {
public:
	std::shared_ptr<world> w;
	size_t next = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT Next(IDeckLink **out) override
	{
		/* A device set to fail it stops the listing there, every time. */
		if (out && next < w->devices.size() && w->devices[next]->desc.fail_next) {
			*out = nullptr;
			return E_FAIL;
		}
		return iterate(out, next, w->devices.size(), [&](size_t i) {
			sim_device *d = obtain<sim_device>(K_DEVICE);
			d->dev = w->devices[i];
			return static_cast<IDeckLink *>(d);
		});
	}
};

} // namespace

} // namespace sim

using namespace sim;

/* ------------------------------------------------------------ C interface */

extern "C" __attribute__((visibility("default"))) IDeckLinkIterator *CreateDeckLinkIteratorInstance_0004(void)
{
	std::shared_ptr<world> w = current_world();
	if (w->fail_create)
		return nullptr;
	sim_iterator *it = obtain<sim_iterator>(K_ITERATOR);
	it->w = w;
	it->next = 0;
	return it;
}

static int load_text(const std::string &text)
{
	scenario sc;
	int rc = parse_scenario(text, &sc);
	if (rc != 0)
		return rc;
	sim_global &g = global();
	std::lock_guard<std::mutex> l(g.lock);
	g.loaded = true;
	the_ledger().used = true;
	for (auto &d : g.current->devices) {
		std::lock_guard<std::mutex> dl(d->lock);
		if (d->running)
			return -EBUSY;
	}
	g.current = make_world(sc);
	return 0;
}

int decklink_sim_load(const char *json_text)
{
	if (!json_text)
		return -EINVAL;
	return load_text(json_text);
}

int decklink_sim_load_file(const char *path)
{
	if (!path)
		return -EINVAL;
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	if (!in) {
		std::fprintf(stderr, "decklink_sim: cannot read scenario %s: %s\n", path, std::strerror(errno));
		return -EINVAL;
	}
	return load_text(ss.str());
}

void decklink_sim_trace_start(void)
{
	ledger &l = the_ledger();
	std::lock_guard<std::mutex> g(l.lock);
	l.trace.clear();
	l.tracing = true;
}

int decklink_sim_trace_stop(char *out, size_t size)
{
	ledger &l = the_ledger();
	std::string text;
	int n;
	{
		std::lock_guard<std::mutex> g(l.lock);
		l.tracing = false;
		for (const std::string &call : l.trace)
			text += call + "\n";
		n = static_cast<int>(l.trace.size());
		l.trace.clear();
	}
	if (out && size) {
		size_t len = std::min(size - 1, text.size());
		std::memcpy(out, text.data(), len);
		out[len] = '\0';
	}
	return n;
}

int decklink_sim_ledger_check(char *report, size_t size)
{
	{
		sim_global &g = global();
		std::lock_guard<std::mutex> l(g.lock);
		load_first_use();
	}
	int n;
	std::string text = ledger_report(&n);
	if (report && size) {
		size_t len = std::min(size - 1, text.size());
		std::memcpy(report, text.data(), len);
		report[len] = '\0';
	}
	return n;
}

