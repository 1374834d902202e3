/*
 * The objects a simulated device hands out: display modes and their
 * iterator, video frames with their ancillary packets, audio packets.
 * See sim/sim_private.h; their answers are in sim/README.md.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "sim/decklink_sim.h"
#include "sim/sim_private.h"

namespace sim {

namespace {

class sim_mode : public IDeckLinkDisplayMode, public tracked {
public:
	mode_spec m;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetName(const char **name) override
	{
		if (!name)
			return E_FAIL;
		*name = strdup(m.name.c_str());
		return *name ? S_OK : E_FAIL;
	}
	BMDDisplayMode GetDisplayMode(void) override { return m.code; }
	long GetWidth(void) override { return m.width; }
	long GetHeight(void) override { return m.height; }
	HRESULT GetFrameRate(BMDTimeValue *duration, BMDTimeScale *scale) override
	{
		if (duration)
			*duration = m.duration;
		if (scale)
			*scale = m.scale;
		return S_OK;
	}
	BMDFieldDominance GetFieldDominance(void) override { return m.dominance; }
	BMDDisplayModeFlags GetFlags(void) override
	{
		note_unexpected("IDeckLinkDisplayMode::GetFlags");
		return 0;
	}
};

class sim_mode_iterator : public IDeckLinkDisplayModeIterator, public tracked {
public:
	std::shared_ptr<device_state> dev;
	size_t next = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT Next(IDeckLinkDisplayMode **out) override
	{
		return iterate(out, next, dev->desc.modes.size(),
			       [&](size_t i) { return new_mode(dev->desc.modes[i]); });
	}
};

class sim_packet : public IDeckLinkAncillaryPacket, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	size_t index = 0;
	/* Its place in the frame, from 1, as the trace names it. */
	std::string name() const { return "packet " + std::to_string(index + 1); }
	SIM_IUNKNOWN_TRACED
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data, uint32_t *size) override
	{
		if (tracing())
			trace_call(name() + " GetBytes");
		if (content->fail_get_bytes || format != bmdAncillaryPacketFormatUInt8)
			return E_FAIL;
		const vanc_packet &p = content->packets[index];
		if (data)
			*data = p.bytes.data();
		if (size)
			*size = (uint32_t)p.bytes.size();
		return S_OK;
	}
	uint8_t GetDID(void) override
	{
		if (tracing())
			trace_call(name() + " GetDID");
		return content->packets[index].did;
	}
	uint8_t GetSDID(void) override
	{
		if (tracing())
			trace_call(name() + " GetSDID");
		return content->packets[index].sdid;
	}
	uint32_t GetLineNumber(void) override
	{
		if (tracing())
			trace_call(name() + " GetLineNumber");
		return content->packets[index].line;
	}
	uint8_t GetDataStreamIndex(void) override
	{
		note_unexpected("IDeckLinkAncillaryPacket::GetDataStreamIndex");
		return 0;
	}
	BMDAncillaryDataSpace GetDataSpace(void) override
	{
		note_unexpected("IDeckLinkAncillaryPacket::GetDataSpace");
		return bmdAncillaryDataSpaceVANC;
	}
};

class sim_packet_iterator : public IDeckLinkAncillaryPacketIterator, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	size_t next = 0;
	std::string name() const { return "iterator"; }
	SIM_IUNKNOWN_TRACED
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	HRESULT Next(IDeckLinkAncillaryPacket **out) override
	{
		HRESULT hr = iterate(out, next, content->packets.size(), [&](size_t i) {
			sim_packet *p = obtain<sim_packet>(K_PACKET);
			p->content = content;
			p->index = i;
			return static_cast<IDeckLinkAncillaryPacket *>(p);
		});
		if (tracing())
			trace_call(hr == S_OK && out && *out
					   ? "iterator Next: " + static_cast<sim_packet *>(*out)->name()
					   : std::string("iterator Next: end"));
		return hr;
	}
};

class sim_ancillary : public IDeckLinkVideoFrameAncillaryPackets, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	std::string name() const { return "ancillary"; }
	SIM_IUNKNOWN_TRACED
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		return query_self<IDeckLinkVideoFrameAncillaryPackets>(
			this, iid, IID_IDeckLinkVideoFrameAncillaryPackets, ppv);
	}
	HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **out) override
	{
		if (tracing())
			trace_call("ancillary GetPacketIterator");
		if (!out)
			return E_FAIL;
		if (content->fail_packet_iterator) {
			*out = nullptr;
			return E_FAIL;
		}
		sim_packet_iterator *it = obtain<sim_packet_iterator>(K_PACKET_ITERATOR);
		it->content = content;
		it->next = 0;
		*out = it;
		return S_OK;
	}
	HRESULT GetFirstPacketByID(uint8_t, uint8_t, IDeckLinkAncillaryPacket **out) override
	{
		return unexpected_call("IDeckLinkVideoFrameAncillaryPackets::GetFirstPacketByID", out);
	}
	/* A captured frame's packets are only read. */
	HRESULT AttachPacket(IDeckLinkAncillaryPacket *) override
	{
		return unexpected_call("IDeckLinkVideoFrameAncillaryPackets::AttachPacket");
	}
	HRESULT DetachPacket(IDeckLinkAncillaryPacket *) override
	{
		return unexpected_call("IDeckLinkVideoFrameAncillaryPackets::DetachPacket");
	}
	HRESULT DetachAllPackets(void) override
	{
		return unexpected_call("IDeckLinkVideoFrameAncillaryPackets::DetachAllPackets");
	}
};

/* One timecode of a frame, as a card hands it out: frames above 30 per second count pairs. */
class sim_timecode : public IDeckLinkTimecode, public tracked {
public:
	uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
	BMDTimecodeFlags flags = 0;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		return query_self<IDeckLinkTimecode>(this, iid, IID_IDeckLinkTimecode, ppv);
	}
	BMDTimecodeBCD GetBCD(void) override
	{
		note_unexpected("IDeckLinkTimecode::GetBCD");
		auto bcd = [](uint8_t v) { return static_cast<uint32_t>((v / 10) << 4 | (v % 10)); };
		return bcd(hours) << 24 | bcd(minutes) << 16 | bcd(seconds) << 8 | bcd(frames);
	}
	HRESULT GetComponents(uint8_t *h, uint8_t *m, uint8_t *s, uint8_t *f) override
	{
		if (h)
			*h = hours;
		if (m)
			*m = minutes;
		if (s)
			*s = seconds;
		if (f)
			*f = frames;
		return S_OK;
	}
	HRESULT GetString(const char **timecode) override
	{
		note_unexpected("IDeckLinkTimecode::GetString");
		if (!timecode)
			return E_FAIL;
		char buf[TIMECODE_TEXT_SIZE];
		timecode_format({hours, minutes, seconds, frames}, (flags & bmdTimecodeIsDropFrame) != 0, buf);
		*timecode = strdup(buf);
		return *timecode ? S_OK : E_FAIL;
	}
	BMDTimecodeFlags GetFlags(void) override { return flags; }
	HRESULT GetTimecodeUserBits(BMDTimecodeUserBits *userBits) override
	{
		note_unexpected("IDeckLinkTimecode::GetTimecodeUserBits");
		if (!userBits)
			return E_FAIL;
		*userBits = 0;
		return S_OK;
	}
};

/* The kind of timecode a frame answers for format: TC_* bit, 0 for none. */
uint32_t carried(const frame_times &t, BMDTimecodeFormat format)
{
	const uint32_t f = t.formats;
	switch (format) {
	case bmdTimecodeRP188Any:
		for (uint32_t bit : {TC_RP188_HFR, TC_RP188_VITC1, TC_RP188_VITC2, TC_RP188_LTC})
			if (f & bit)
				return bit;
		return 0;
	case bmdTimecodeRP188VITC1: return f & TC_RP188_VITC1;
	case bmdTimecodeRP188VITC2: return f & TC_RP188_VITC2;
	case bmdTimecodeRP188LTC: return f & TC_RP188_LTC;
	case bmdTimecodeRP188HighFrameRate: return f & TC_RP188_HFR;
	case bmdTimecodeVITC:
	case bmdTimecodeVITCField2: return f & TC_VITC;
	default: return 0;
	}
}

/* v ticks of the card's clock in units of 1/scale, rounded down. */
BMDTimeValue in_scale(int64_t ticks, BMDTimeScale scale)
{
	return static_cast<BMDTimeValue>(static_cast<__int128>(ticks) * scale / SIM_CLOCK_HZ);
}

/* Bytes of one 'v210' row: 48 pixels in 128 bytes, rows padded to whole groups. */
long v210_row_bytes(long width) { return (width + 47) / 48 * 128; }

class sim_frame : public IDeckLinkVideoInputFrame, public tracked {
public:
	std::shared_ptr<const frame_content> content;
	long width = 0, height = 0; /* of the mode the input was enabled in */
	frame_times times;
	SIM_IUNKNOWN
	HRESULT query(REFIID iid, LPVOID *ppv)
	{
		if (!ppv)
			return E_FAIL;
		if (same_iid(iid, IID_IDeckLinkVideoFrameAncillaryPackets) && tracing())
			trace_call("frame QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets)");
		/* A card call that never returns: the caller's thread is stuck for good. */
		if (same_iid(iid, IID_IDeckLinkVideoFrameAncillaryPackets) && content->hang)
			for (;;)
				pause();
		if (same_iid(iid, IID_IDeckLinkVideoFrameAncillaryPackets) && !content->no_ancillary) {
			sim_ancillary *a = obtain<sim_ancillary>(K_ANCILLARY);
			a->content = content;
			*ppv = static_cast<IDeckLinkVideoFrameAncillaryPackets *>(a);
			return S_OK;
		}
		return no_interface(ppv);
	}
	BMDFrameFlags GetFlags(void) override { return content->flags; }

	long GetWidth(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetWidth");
		return width;
	}
	long GetHeight(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetHeight");
		return height;
	}
	long GetRowBytes(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetRowBytes");
		return v210_row_bytes(width);
	}
	BMDPixelFormat GetPixelFormat(void) override
	{
		note_unexpected("IDeckLinkVideoFrame::GetPixelFormat");
		return bmdFormat10BitYUV;
	}
	HRESULT GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode **timecode) override
	{
		if (tracing())
			trace_call("frame GetTimecode");
		if (!timecode)
			return E_INVALIDARG;
		*timecode = nullptr;
		const uint32_t kind = times.has_timecode ? carried(times, format) : 0;
		if (kind == 0)
			return S_FALSE;
		sim_timecode *tc = obtain<sim_timecode>(K_TIMECODE);
		tc->hours = times.tc.hours;
		tc->minutes = times.tc.minutes;
		tc->seconds = times.tc.seconds;
		tc->frames = times.tc.frames;
		tc->flags = times.drop ? static_cast<BMDTimecodeFlags>(bmdTimecodeIsDropFrame) : 0u;
		if (times.fps > 30 && kind != TC_RP188_HFR) {
			tc->frames = times.tc.frames / 2;
			if (times.tc.frames % 2)
				tc->flags |= bmdTimecodeFieldMark;
		}
		*timecode = tc;
		return S_OK;
	}
	HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary **ancillary) override
	{
		return unexpected_call("IDeckLinkVideoFrame::GetAncillaryData", ancillary);
	}
	HRESULT GetStreamTime(BMDTimeValue *frameTime, BMDTimeValue *frameDuration,
			      BMDTimeScale timeScale) override
	{
		if (tracing())
			trace_call("frame GetStreamTime");
		if (!frameTime || !frameDuration || timeScale <= 0)
			return E_INVALIDARG;
		*frameTime = in_scale(times.stream_ticks, timeScale);
		*frameDuration = in_scale(times.duration_ticks, timeScale);
		return S_OK;
	}
	HRESULT GetHardwareReferenceTimestamp(BMDTimeScale timeScale, BMDTimeValue *frameTime,
					      BMDTimeValue *frameDuration) override
	{
		if (tracing())
			trace_call("frame GetHardwareReferenceTimestamp");
		if (!frameTime || !frameDuration || timeScale <= 0)
			return E_INVALIDARG;
		*frameTime = in_scale(times.clock_ticks, timeScale);
		*frameDuration = in_scale(times.duration_ticks, timeScale);
		return S_OK;
	}
};

/* The simulated audio packets carry no samples. */
class sim_audio : public IDeckLinkAudioInputPacket, public tracked {
public:
	SIM_IUNKNOWN
	HRESULT query(REFIID, LPVOID *ppv) { return no_interface(ppv); }
	long GetSampleFrameCount(void) override
	{
		note_unexpected("IDeckLinkAudioInputPacket::GetSampleFrameCount");
		return 0;
	}
	HRESULT GetBytes(void **buffer) override
	{
		return unexpected_call("IDeckLinkAudioInputPacket::GetBytes", buffer);
	}
	HRESULT GetPacketTime(BMDTimeValue *, BMDTimeScale) override
	{
		return unexpected_call("IDeckLinkAudioInputPacket::GetPacketTime");
	}
};

} // namespace

IDeckLinkDisplayMode *new_mode(const mode_spec &m)
{
	sim_mode *o = obtain<sim_mode>(K_MODE);
	o->m = m;
	return o;
}

IDeckLinkDisplayModeIterator *new_mode_iterator(const std::shared_ptr<device_state> &dev)
{
	sim_mode_iterator *it = obtain<sim_mode_iterator>(K_MODE_ITERATOR);
	it->dev = dev;
	it->next = 0;
	return it;
}

IDeckLinkVideoInputFrame *new_frame(const std::shared_ptr<const frame_content> &c, long width,
				    long height, const frame_times &t)
{
	sim_frame *f = obtain<sim_frame>(K_FRAME);
	f->content = c;
	f->width = width;
	f->height = height;
	f->times = t;
	return f;
}

IDeckLinkAudioInputPacket *new_audio(void) { return obtain<sim_audio>(K_AUDIO); }

} // namespace sim

using namespace sim;

IDeckLinkVideoInputFrame *decklink_sim_make_frame(const sim_frame_spec *desc)
{
	auto c = std::make_shared<frame_content>();
	if (desc) {
		c->flags = desc->flags;
		c->no_ancillary = desc->no_ancillary;
		c->fail_packet_iterator = desc->fail_packet_iterator;
		c->fail_get_bytes = desc->fail_get_bytes;
		for (size_t i = 0; i < desc->count; i++) {
			const sim_packet_spec &p = desc->packets[i];
			vanc_packet v;
			v.did = p.did;
			v.sdid = p.sdid;
			v.line = p.line;
			if (p.bytes && p.size)
				v.bytes.assign(p.bytes, p.bytes + p.size);
			c->packets.push_back(std::move(v));
		}
	}
	frame_times t;
	const BMDTimeValue duration = desc && desc->duration > 0 ? desc->duration : 1000;
	const BMDTimeScale scale = desc && desc->scale > 0 ? desc->scale : 25000;
	t.duration_ticks = duration * SIM_CLOCK_HZ / scale;
	if (desc) {
		t.stream_ticks = desc->frame_number * t.duration_ticks;
		t.clock_ticks = SIM_CLOCK_START + desc->frame_number * t.duration_ticks;
		tc_rate r{25, false};
		bool drop = false;
		if (desc->timecode && timecode_parse(desc->timecode, &t.tc, &drop) == 0 &&
		    timecode_rate_of(duration, scale, drop, &r) == 0) {
			t.has_timecode = true;
			t.drop = r.drop;
			t.fps = r.fps;
			t.formats = desc->timecode_formats ? desc->timecode_formats : TC_RP188_VITC1 | TC_VITC;
		}
	}
	return new_frame(c, 1920, 1080, t);
}

IDeckLinkAudioInputPacket *decklink_sim_make_audio(void) { return new_audio(); }

IDeckLinkDisplayMode *decklink_sim_make_mode(const char *name, BMDDisplayMode id, long width, long height,
					     BMDTimeValue duration, BMDTimeScale scale,
					     BMDFieldDominance dominance)
{
	mode_spec m;
	m.name = name ? name : "";
	m.code = id;
	m.width = width;
	m.height = height;
	m.duration = duration;
	m.scale = scale;
	m.dominance = dominance;
	return new_mode(m);
}

static_assert(DECKLINK_SIM_TC_RP188_VITC1 == TC_RP188_VITC1 && DECKLINK_SIM_TC_RP188_VITC2 == TC_RP188_VITC2 &&
	      DECKLINK_SIM_TC_RP188_LTC == TC_RP188_LTC && DECKLINK_SIM_TC_RP188_HFR == TC_RP188_HFR &&
	      DECKLINK_SIM_TC_VITC == TC_VITC);
