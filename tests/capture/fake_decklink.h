/*
 * Test helper: small in-process DeckLink objects with a ledger of their
 * own.  Every object counts its references and stays allocated until
 * fake_reset(), so a test can still look at an object it has released and
 * the ledger can tell a call on a released object (a fault) from a proper
 * one.  The ledger also keeps the order of AddRef and Release calls, for
 * the tests where the order is the point.
 *
 * Frames are described with the simulator's own sim_frame_spec, so one
 * table of cases can run on both these objects and the simulator's.
 *
 * The objects implement the SDK interfaces whole, as the driver lays them
 * out.  The methods the service never calls answer as the simulator's do
 * (E_NOTIMPL, or the value the SDK documents), and each call of one is a
 * fault in the report: "unexpected <Interface>::<Method> on <name>".
 */
#ifndef TARNWICK_TESTS_CAPTURE_FAKE_DECKLINK_H
#define TARNWICK_TESTS_CAPTURE_FAKE_DECKLINK_H

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/decklink.h"
#include "sim/decklink_sim.h"

struct fake_counted {
	std::string name;
	std::atomic<int> refs{1};
	std::atomic<int> adds{0}; /* AddRef calls */
	virtual ~fake_counted() = default;
	virtual void on_last_release() {}
};

struct fake_ledger {
	std::mutex lock;
	std::vector<std::unique_ptr<fake_counted>> objects;
	std::vector<std::string> events; /* "AddRef name" / "Release name", in call order */
	std::vector<std::string> faults;
};

inline fake_ledger &fake_ledger_get()
{
	static fake_ledger ledger;
	return ledger;
}

inline void fake_note(std::vector<std::string> fake_ledger::*list, const std::string &text)
{
	fake_ledger &l = fake_ledger_get();
	std::lock_guard<std::mutex> g(l.lock);
	(l.*list).push_back(text);
}

/* The Release calls seen so far, in order, as the names of the objects. */
inline std::vector<std::string> fake_releases()
{
	fake_ledger &l = fake_ledger_get();
	std::lock_guard<std::mutex> g(l.lock);
	std::vector<std::string> out;
	for (const std::string &e : l.events)
		if (e.rfind("Release ", 0) == 0)
			out.push_back(e.substr(8));
	return out;
}

/*
 * Empty when every object was released exactly as often as it was
 * referenced and never used after its last release; otherwise one line
 * per imbalance or fault.
 */
inline std::string fake_ledger_report()
{
	fake_ledger &l = fake_ledger_get();
	std::lock_guard<std::mutex> g(l.lock);
	std::string out;
	for (const auto &o : l.objects)
		if (o->refs.load() != 0)
			out += o->name + " ends with " + std::to_string(o->refs.load()) +
			       " references\n";
	for (const std::string &f : l.faults)
		out += f + "\n";
	return out;
}

inline void fake_reset()
{
	fake_ledger &l = fake_ledger_get();
	std::lock_guard<std::mutex> g(l.lock);
	l.objects.clear();
	l.events.clear();
	l.faults.clear();
}

template <class T> T *fake_register(T *obj, const std::string &name)
{
	obj->name = name;
	fake_ledger &l = fake_ledger_get();
	std::lock_guard<std::mutex> g(l.lock);
	l.objects.emplace_back(obj);
	return obj;
}

template <class I> class fake_object : public I, public fake_counted {
public:
	bool record = true; /* off for objects used by the thousand in a stress test */

	HRESULT QueryInterface(REFIID, LPVOID *) override
	{
		touch("QueryInterface");
		return E_NOINTERFACE;
	}
	ULONG AddRef(void) override
	{
		touch("AddRef");
		++adds;
		int n = ++refs;
		if (record)
			fake_note(&fake_ledger::events, "AddRef " + name);
		return static_cast<ULONG>(n);
	}
	ULONG Release(void) override
	{
		int n = --refs;
		if (n < 0)
			fake_note(&fake_ledger::faults, name + " released too often");
		if (record)
			fake_note(&fake_ledger::events, "Release " + name);
		if (n == 0)
			on_last_release();
		return static_cast<ULONG>(n < 0 ? 0 : n);
	}

protected:
	void touch(const char *what)
	{
		if (refs.load() <= 0)
			fake_note(&fake_ledger::faults, std::string(what) + " on released " + name);
	}
	/* A method the service never calls. */
	void unexpected(const char *method)
	{
		fake_note(&fake_ledger::faults, std::string("unexpected ") + method + " on " + name);
	}
};

class fake_packet : public fake_object<IDeckLinkAncillaryPacket> {
public:
	sim_packet_spec desc{};
	std::vector<uint8_t> bytes;
	bool fail_get_bytes = false;
	bool null_data = false;

	HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data, uint32_t *size) override
	{
		touch("GetBytes");
		if (fail_get_bytes || format != bmdAncillaryPacketFormatUInt8)
			return E_FAIL;
		*data = null_data ? nullptr : bytes.data();
		*size = desc.size;
		return S_OK;
	}
	uint8_t GetDID(void) override { touch("GetDID"); return desc.did; }
	uint8_t GetSDID(void) override { touch("GetSDID"); return desc.sdid; }
	uint32_t GetLineNumber(void) override { touch("GetLineNumber"); return desc.line; }
	uint8_t GetDataStreamIndex(void) override
	{
		unexpected("IDeckLinkAncillaryPacket::GetDataStreamIndex");
		return 0;
	}
	BMDAncillaryDataSpace GetDataSpace(void) override
	{
		unexpected("IDeckLinkAncillaryPacket::GetDataSpace");
		return bmdAncillaryDataSpaceVANC;
	}

	/* The data is the packet's: a copy made after its release reads this. */
	void on_last_release() override { std::memset(bytes.data(), 0xEE, bytes.size()); }
};

struct fake_frame_extra {
	bool null_data = false; /* packets give a null data pointer with their size */
};

class fake_packet_iterator : public fake_object<IDeckLinkAncillaryPacketIterator> {
public:
	std::vector<sim_packet_spec> packets;
	fake_frame_extra extra;
	bool fail_get_bytes = false;
	size_t next = 0;

	HRESULT Next(IDeckLinkAncillaryPacket **out) override
	{
		touch("Next");
		if (next == packets.size())
			return S_FALSE;
		const sim_packet_spec &s = packets[next++];
		fake_packet *p = fake_register(new fake_packet, "packet" + std::to_string(next));
		p->desc = s;
		p->bytes.assign(s.bytes, s.bytes + (s.bytes != nullptr ? s.size : 0));
		p->fail_get_bytes = fail_get_bytes;
		p->null_data = extra.null_data;
		*out = p;
		return S_OK;
	}
};

class fake_ancillary : public fake_object<IDeckLinkVideoFrameAncillaryPackets> {
public:
	std::vector<sim_packet_spec> packets;
	fake_frame_extra extra;
	bool fail_packet_iterator = false;
	bool fail_get_bytes = false;

	HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **out) override
	{
		touch("GetPacketIterator");
		if (fail_packet_iterator)
			return E_FAIL;
		fake_packet_iterator *it = fake_register(new fake_packet_iterator, "iterator");
		it->packets = packets;
		it->extra = extra;
		it->fail_get_bytes = fail_get_bytes;
		*out = it;
		return S_OK;
	}
	HRESULT GetFirstPacketByID(uint8_t, uint8_t, IDeckLinkAncillaryPacket **out) override
	{
		unexpected("IDeckLinkVideoFrameAncillaryPackets::GetFirstPacketByID");
		*out = nullptr;
		return E_NOTIMPL;
	}
	HRESULT AttachPacket(IDeckLinkAncillaryPacket *) override
	{
		unexpected("IDeckLinkVideoFrameAncillaryPackets::AttachPacket");
		return E_NOTIMPL;
	}
	HRESULT DetachPacket(IDeckLinkAncillaryPacket *) override
	{
		unexpected("IDeckLinkVideoFrameAncillaryPackets::DetachPacket");
		return E_NOTIMPL;
	}
	HRESULT DetachAllPackets(void) override
	{
		unexpected("IDeckLinkVideoFrameAncillaryPackets::DetachAllPackets");
		return E_NOTIMPL;
	}
};

class fake_frame : public fake_object<IDeckLinkVideoInputFrame> {
public:
	sim_frame_spec desc{};
	std::vector<sim_packet_spec> packets;
	fake_frame_extra extra;

	BMDFrameFlags GetFlags(void) override
	{
		touch("GetFlags");
		return desc.flags;
	}
	/* A 1920x1080 'v210' picture, as the simulator's made frames. */
	long GetWidth(void) override
	{
		unexpected("IDeckLinkVideoFrame::GetWidth");
		return 1920;
	}
	long GetHeight(void) override
	{
		unexpected("IDeckLinkVideoFrame::GetHeight");
		return 1080;
	}
	long GetRowBytes(void) override
	{
		unexpected("IDeckLinkVideoFrame::GetRowBytes");
		return 5120;
	}
	BMDPixelFormat GetPixelFormat(void) override
	{
		unexpected("IDeckLinkVideoFrame::GetPixelFormat");
		return bmdFormat10BitYUV;
	}
	HRESULT GetTimecode(BMDTimecodeFormat, IDeckLinkTimecode **timecode) override
	{
		unexpected("IDeckLinkVideoFrame::GetTimecode");
		*timecode = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetAncillaryData(IDeckLinkVideoFrameAncillary **ancillary) override
	{
		unexpected("IDeckLinkVideoFrame::GetAncillaryData");
		*ancillary = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetStreamTime(BMDTimeValue *, BMDTimeValue *, BMDTimeScale) override
	{
		unexpected("IDeckLinkVideoInputFrame::GetStreamTime");
		return E_NOTIMPL;
	}
	HRESULT GetHardwareReferenceTimestamp(BMDTimeScale, BMDTimeValue *, BMDTimeValue *) override
	{
		unexpected("IDeckLinkVideoInputFrame::GetHardwareReferenceTimestamp");
		return E_NOTIMPL;
	}
	HRESULT QueryInterface(REFIID iid, LPVOID *ppv) override
	{
		touch("QueryInterface");
		if (!decklink_iid_equal(iid, IID_IDeckLinkVideoFrameAncillaryPackets) ||
		    desc.no_ancillary)
			return E_NOINTERFACE;
		fake_ancillary *a = fake_register(new fake_ancillary, "ancillary");
		a->packets = packets;
		a->extra = extra;
		a->fail_packet_iterator = desc.fail_packet_iterator;
		a->fail_get_bytes = desc.fail_get_bytes;
		*ppv = static_cast<IDeckLinkVideoFrameAncillaryPackets *>(a);
		return S_OK;
	}
};

class fake_audio : public fake_object<IDeckLinkAudioInputPacket> {
public:
	long GetSampleFrameCount(void) override
	{
		unexpected("IDeckLinkAudioInputPacket::GetSampleFrameCount");
		return 0;
	}
	HRESULT GetBytes(void **buffer) override
	{
		unexpected("IDeckLinkAudioInputPacket::GetBytes");
		*buffer = nullptr;
		return E_NOTIMPL;
	}
	HRESULT GetPacketTime(BMDTimeValue *, BMDTimeScale) override
	{
		unexpected("IDeckLinkAudioInputPacket::GetPacketTime");
		return E_NOTIMPL;
	}
};

class fake_mode : public fake_object<IDeckLinkDisplayMode> {
public:
	HRESULT GetName(const char **) override { return E_FAIL; }
	BMDDisplayMode GetDisplayMode(void) override { return 0x48703235; }
	long GetWidth(void) override { return 1920; }
	long GetHeight(void) override { return 1080; }
	HRESULT GetFrameRate(BMDTimeValue *d, BMDTimeScale *s) override
	{
		*d = 1000;
		*s = 25000;
		return S_OK;
	}
	BMDFieldDominance GetFieldDominance(void) override { return bmdProgressiveFrame; }
	BMDDisplayModeFlags GetFlags(void) override
	{
		unexpected("IDeckLinkDisplayMode::GetFlags");
		return 0;
	}
};

inline fake_frame *fake_make_frame(const std::string &name, const sim_frame_spec &desc = {},
				   fake_frame_extra extra = {})
{
	fake_frame *f = fake_register(new fake_frame, name);
	f->desc = desc;
	f->packets.assign(desc.packets, desc.packets + desc.count);
	f->extra = extra;
	return f;
}

inline fake_frame *fake_make_frame(const std::string &name, BMDFrameFlags flags)
{
	sim_frame_spec desc{};
	desc.flags = flags;
	return fake_make_frame(name, desc);
}

inline fake_audio *fake_make_audio(const std::string &name)
{
	return fake_register(new fake_audio, name);
}

inline fake_mode *fake_make_mode(const std::string &name)
{
	return fake_register(new fake_mode, name);
}

#endif
