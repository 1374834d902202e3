/*
 * The simulated card: scenario errors, device iteration and its failures,
 * stream delivery and its threading guarantees, and the reference ledger.
 * Every case runs in a process of its own, so each starts with a fresh
 * ledger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim/decklink_sim.h"

extern "C" IDeckLinkIterator *CreateDeckLinkIteratorInstance_0004(void);

namespace {

std::string ledger()
{
	char buf[4096];
	decklink_sim_ledger_check(buf, sizeof buf);
	return buf;
}

/* Records every call as a line, and lets the test wait for a number of them. */
class recorder : public IDeckLinkInputCallback {
public:
	std::mutex lock;
	std::condition_variable cv;
	std::vector<std::string> events;
	std::atomic<int> refs{1};
	std::atomic<bool> inside{false};
	std::atomic<int> calls{0};
	int delay_ms = 0;                 /* time spent in each frame call */
	IDeckLinkVideoInputFrame *keep = nullptr; /* the first frame, kept and never released */
	bool keep_first = false;
	BMDTimeScale times_scale = 0; /* not 0: record each frame's times_of at this scale */
	std::function<void()> on_frame; /* run first in each frame call, on the stream thread */

	HRESULT QueryInterface(REFIID, LPVOID *) override { return E_NOINTERFACE; }
	ULONG AddRef() override { return (ULONG)++refs; }
	ULONG Release() override { return (ULONG)--refs; }

	HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents ev, IDeckLinkDisplayMode *mode,
					BMDDetectedVideoInputFormatFlags detected) override
	{
		const char *name = nullptr;
		mode->GetName(&name);
		add("mode " + std::string(name ? name : "?") + " events=" + std::to_string(ev) +
		    " detected=" + std::to_string(detected));
		free((void *)name);
		return S_OK;
	}

	HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *f, IDeckLinkAudioInputPacket *a) override
	{
		inside = true;
		calls++;
		if (on_frame)
			on_frame();
		if (delay_ms)
			std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
		std::string e = times_scale ? times_of(f, times_scale) : describe(f) + (a ? "" : " noaudio");
		if (keep_first && !keep && f) {
			keep = f;
			f->AddRef();
		}
		inside = false;
		add(e);
		return S_OK;
	}

	static std::string describe(IDeckLinkVideoInputFrame *f)
	{
		if (!f)
			return "null";
		std::string e = "frame";
		if (f->GetFlags() & bmdFrameHasNoInputSource)
			e += " nosignal";
		IDeckLinkVideoFrameAncillaryPackets *anc = nullptr;
		if (f->QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets, (void **)&anc) != S_OK)
			return e + " noanc";
		IDeckLinkAncillaryPacketIterator *it = nullptr;
		if (anc->GetPacketIterator(&it) != S_OK) {
			anc->Release();
			return e + " noiter";
		}
		IDeckLinkAncillaryPacket *p = nullptr;
		while (it->Next(&p) == S_OK) {
			char head[32];
			std::snprintf(head, sizeof head, " %02X/%02X@%u=", p->GetDID(), p->GetSDID(),
				      p->GetLineNumber());
			e += head;
			const void *data = nullptr;
			uint32_t size = 0;
			if (p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size) != S_OK) {
				e += "fail";
			} else {
				for (uint32_t i = 0; i < size; i++) {
					char hx[3];
					std::snprintf(hx, sizeof hx, "%02X", ((const uint8_t *)data)[i]);
					e += hx;
				}
			}
			p->Release();
		}
		it->Release();
		anc->Release();
		return e;
	}

	/*
	 * A frame's timecode of format as the card gives it: "HH:MM:SS:FF"
	 * (';' drop-frame, '*' after it with the field mark), "-" for none.
	 */
	static std::string timecode_of(IDeckLinkVideoInputFrame *f, BMDTimecodeFormat format)
	{
		IDeckLinkTimecode *tc = nullptr;
		if (f->GetTimecode(format, &tc) != S_OK || tc == nullptr)
			return "-";
		uint8_t h = 0, m = 0, s = 0, fr = 0;
		tc->GetComponents(&h, &m, &s, &fr);
		const BMDTimecodeFlags flags = tc->GetFlags();
		tc->Release();
		char buf[24];
		std::snprintf(buf, sizeof buf, "%02u:%02u:%02u%c%02u%s", h, m, s,
			      flags & bmdTimecodeIsDropFrame ? ';' : ':', fr,
			      flags & bmdTimecodeFieldMark ? "*" : "");
		return buf;
	}

	/* Timecodes (RP188 any, LTC, HFR, VITC) and times (at scale) of a frame. */
	static std::string times_of(IDeckLinkVideoInputFrame *f, BMDTimeScale scale)
	{
		if (!f)
			return "null";
		std::string e;
		for (BMDTimecodeFormat format : {bmdTimecodeRP188Any, bmdTimecodeRP188LTC,
						 bmdTimecodeRP188HighFrameRate, bmdTimecodeVITC})
			e += timecode_of(f, format) + " ";
		BMDTimeValue t = -1, d = -1, hw = -1, hwd = -1;
		f->GetStreamTime(&t, &d, scale);
		f->GetHardwareReferenceTimestamp(scale, &hw, &hwd);
		return e + "t=" + std::to_string(t) + "/" + std::to_string(d) +
		       " hw=" + std::to_string(hw - 1000 * scale) + "/" + std::to_string(hwd);
	}

	void add(const std::string &e)
	{
		std::lock_guard<std::mutex> g(lock);
		events.push_back(e);
		cv.notify_all();
	}

	/* Waits until n events arrived (a generous bound only against hangs). */
	std::vector<std::string> wait_for(size_t n)
	{
		std::unique_lock<std::mutex> g(lock);
		cv.wait_for(g, std::chrono::seconds(20), [&] { return events.size() >= n; });
		return events;
	}
};

/* The first device of the loaded scenario and its input. */
struct rig {
	IDeckLink *device = nullptr;
	IDeckLinkInput *input = nullptr;

	explicit rig(const char *scenario)
	{
		EXPECT_EQ(decklink_sim_load(scenario), 0);
		IDeckLinkIterator *it = CreateDeckLinkIteratorInstance_0004();
		EXPECT_NE(it, nullptr);
		EXPECT_EQ(it->Next(&device), S_OK);
		it->Release();
		EXPECT_EQ(device->QueryInterface(IID_IDeckLinkInput, (void **)&input), S_OK);
	}
	~rig()
	{
		input->Release();
		device->Release();
	}
	void start(BMDDisplayMode mode, BMDVideoInputFlags flags = bmdVideoInputEnableFormatDetection)
	{
		ASSERT_EQ(input->EnableVideoInput(mode, bmdFormat10BitYUV, flags), S_OK);
		ASSERT_EQ(input->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 8), S_OK);
		ASSERT_EQ(input->StartStreams(), S_OK);
	}
	void stop()
	{
		input->StopStreams();
		input->DisableAudioInput();
		input->DisableVideoInput();
	}
};

TEST(sim_scenario, invalid_scenarios_are_reported_with_their_place)
{
	struct {
		const char *json;
		const char *message;
	} cases[] = {
		{"{\"devices\": [", "parse error"},
		{"{\"devises\": []}", "top level: unknown key \"devises\""},
		{"{\"devices\": [{\"timeline\": [{\"frame\": {}}, {\"frme\": {}}]}]}",
		 "devices[0].timeline[1]: unknown key \"frme\""},
		{"{\"devices\": [{\"timeline\": [{\"frame\": {}, \"pause_ms\": 3}]}]}",
		 "devices[0].timeline[0]: needs exactly one of"},
		{"{\"devices\": [{}, {\"timeline\": [{\"mode_change\": {\"mode\": \"Hp99\"}}]}]}",
		 "devices[1].timeline[0].mode_change.mode: not a mode of this device"},
		{"{\"devices\": [{\"timeline\": [{\"frame\": {\"packets\": [{\"did\": 65, \"sdid\": 7, \"bytes\": \"0G\"}]}}]}]}",
		 "devices[0].timeline[0].frame.packets[0].bytes: not a hex digit: 'G'"},
		{"{\"devices\": [{\"timeline\": [{\"frame\": {\"packets\": [{\"did\": 256, \"sdid\": 7}]}}]}]}",
		 "packets[0].did: out of range: 256"},
		{"{\"devices\": [{\"fail\": [\"start\"]}]}", "devices[0].fail: unknown failure \"start\""},
		/* A failure word per failure: a missing name or interface is said with "name" and "interfaces". */
		{"{\"devices\": [{\"fail\": [\"next\", \"display_name\"]}]}",
		 "devices[0].fail: unknown failure \"display_name\""},
		{"{\"devices\": [{\"fail\": [\"query_input\"]}]}", "unknown failure \"query_input\""},
		{"{\"devices\": [{\"fail\": [\"get_flag\"]}]}", "unknown failure \"get_flag\""},
		{"{\"devices\": [{\"interfaces\": [\"input\", \"output\"]}]}",
		 "devices[0].interfaces: unknown interface \"output\""},
		{"{\"pace\": \"slow\"}", ".pace: expected \"realtime\" or \"fast\""},
		{"{\"devices\": [{\"end\": \"pause\"}]}", "devices[0].end: expected \"stop\", \"loop\""},
		{"{\"devices\": [{\"modes\": [{\"name\": \"x\", \"code\": 1}]}]}", "devices[0].modes[0]: missing \"width\""},
		{"{\"devices\": [{\"end\": {\"signal\": \"SIGFOO\"}}]}", "devices[0].end.signal: not a number: \"SIGFOO\""},
		{"{\"speed\": 0}", ".speed: expected a positive number"},
		{"{\"devices\": [{\"timecode\": {\"start\": \"1:00:00:00\"}}]}",
		 "devices[0].timecode.start: expected \"HH:MM:SS:FF\""},
		{"{\"devices\": [{\"timecode\": {\"formats\": [\"rp188\"]}}]}",
		 "devices[0].timecode.formats: unknown timecode format \"rp188\""},
		{"{\"devices\": [{\"timecode\": {\"drop\": true}}]}", "devices[0].timecode: unknown key \"drop\""},
		{"{\"devices\": [{\"timeline\": [{\"signal\": \"SIGFOO\"}]}]}",
		 "devices[0].timeline[0].signal: not a number: \"SIGFOO\""},
	};
	for (auto &c : cases) {
		testing::internal::CaptureStderr();
		int rc = decklink_sim_load(c.json);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(rc, -EINVAL) << c.json;
		EXPECT_NE(err.find(c.message), std::string::npos) << c.json << "\nstderr: " << err;
	}
	EXPECT_EQ(decklink_sim_load_file("/nonexistent/scenario.json"), -EINVAL);
}

TEST(sim_devices, iteration_order_names_interfaces_and_failures)
{
	ASSERT_EQ(decklink_sim_load(R"({"devices": [
		{"name": "first"},
		{"name": null, "interfaces": ["input"], "format_detection": false},
		{"name": "third", "format_detection": "fail", "fail": ["display_mode_iterator"]},
		{"name": "fourth", "fail": ["next"]},
		{"name": "never reached"}]})"),
		  0);
	struct expect {
		HRESULT name_rc;
		const char *name;
		bool input, status, attributes;
		HRESULT flag_rc;
		bool flag;
		HRESULT modes_rc;
	} want[] = {
		{S_OK, "first", true, true, true, S_OK, true, S_OK},
		{E_FAIL, nullptr, true, false, false, 0, false, S_OK},
		{S_OK, "third", true, true, true, E_FAIL, false, E_FAIL},
	};
	IDeckLinkIterator *it = CreateDeckLinkIteratorInstance_0004();
	ASSERT_NE(it, nullptr);
	for (auto &w : want) {
		IDeckLink *d = nullptr;
		ASSERT_EQ(it->Next(&d), S_OK);
		const char *name = nullptr;
		EXPECT_EQ(d->GetDisplayName(&name), w.name_rc);
		EXPECT_STREQ(name, w.name);
		free((void *)name);
		IDeckLinkInput *in = nullptr;
		IDeckLinkStatus *st = nullptr;
		IDeckLinkProfileAttributes *at = nullptr;
		EXPECT_EQ(d->QueryInterface(IID_IDeckLinkInput, (void **)&in) == S_OK, w.input);
		EXPECT_EQ(d->QueryInterface(IID_IDeckLinkStatus, (void **)&st) == S_OK, w.status);
		HRESULT at_rc = d->QueryInterface(IID_IDeckLinkProfileAttributes, (void **)&at);
		EXPECT_EQ(at_rc == S_OK, w.attributes);
		if (at) {
			bool flag = false;
			EXPECT_EQ(at->GetFlag(BMDDeckLinkSupportsInputFormatDetection, &flag), w.flag_rc);
			EXPECT_EQ(flag, w.flag);
			at->Release();
		} else {
			EXPECT_EQ(at_rc, E_NOINTERFACE);
		}
		IDeckLinkDisplayModeIterator *mi = nullptr;
		EXPECT_EQ(in->GetDisplayModeIterator(&mi), w.modes_rc);
		if (mi)
			mi->Release();
		if (st)
			st->Release();
		in->Release();
		d->Release();
	}
	IDeckLink *d = nullptr;
	EXPECT_EQ(it->Next(&d), E_FAIL);
	EXPECT_EQ(d, nullptr);
	it->Release();
	EXPECT_EQ(ledger(), "ledger: balanced\n");

	ASSERT_EQ(decklink_sim_load(R"({"fail": ["create_iterator"], "devices": [{}]})"), 0);
	EXPECT_EQ(CreateDeckLinkIteratorInstance_0004(), nullptr);
}

TEST(sim_devices, default_mode_list_runs_from_ntsc_to_2160p60)
{
	rig r(R"({"devices": [{}]})");
	IDeckLinkDisplayModeIterator *mi = nullptr;
	ASSERT_EQ(r.input->GetDisplayModeIterator(&mi), S_OK);
	std::vector<std::string> got;
	IDeckLinkDisplayMode *m = nullptr;
	while (mi->Next(&m) == S_OK) {
		const char *name = nullptr;
		m->GetName(&name);
		BMDTimeValue dur = 0;
		BMDTimeScale scale = 0;
		m->GetFrameRate(&dur, &scale);
		char line[128];
		std::snprintf(line, sizeof line, "%s %08X %ldx%ld %lld/%lld %08X", name, m->GetDisplayMode(),
			      m->GetWidth(), m->GetHeight(), (long long)dur, (long long)scale,
			      m->GetFieldDominance());
		got.push_back(line);
		free((void *)name);
		m->Release();
	}
	EXPECT_EQ(m, nullptr);
	mi->Release();
	ASSERT_EQ(got.size(), 24u);
	EXPECT_EQ(got[0], "NTSC 6E747363 720x486 1001/30000 6C6F7772");
	EXPECT_EQ(got[1], "PAL 70616C20 720x576 1000/25000 75707072");
	EXPECT_EQ(got[5], "1080i50 48693530 1920x1080 1000/25000 75707072");
	EXPECT_EQ(got[10], "1080p25 48703235 1920x1080 1000/25000 70726F67");
	EXPECT_EQ(got[23], "2160p60 346B3630 3840x2160 1000/60000 70726F67");
}

const char *const timeline_scenario = R"({"pace": "fast", "devices": [{"timeline": [
	{"frame": {"packets": [{"did": "0x61", "sdid": 1, "line": 12, "bytes": "AA"},
			       {"did": "0x41", "sdid": "0x07", "line": 13, "bytes": "08 FF 01"}]}},
	{"frame": {"no_signal": true}, "repeat": 2},
	{"frame": {"null": true}},
	{"frame": {"no_audio": true, "no_ancillary": true}},
	{"frame": {"fail_packet_iterator": true}},
	{"frame": {"fail_get_bytes": true, "packets": [{"did": 65, "sdid": 7, "line": 9, "bytes": "01"}]}},
	{"mode_change": {"mode": "1080p25", "events": 3, "detected": 16}},
	{"frame": {}},
	{"mode_change": {"mode": "Hi50", "events": 4}},
	{"pause_ms": 1},
	{"frame": {}}
], "end": "stop"}]})";

TEST(sim_stream, delivers_the_timeline_in_order_and_resumes_after_a_mode_change)
{
	{
		rig r(timeline_scenario);
		recorder cb;
		EXPECT_EQ(r.input->StartStreams(), E_FAIL) << "no video input enabled";
		r.input->SetCallback(&cb);
		EXPECT_EQ(cb.refs, 2);
		r.start(0x48693530);
		const std::vector<std::string> first = {
			"frame 61/01@12=AA 41/07@13=08FF01",
			"frame nosignal",
			"frame nosignal",
			"null",
			"frame noanc noaudio",
			"frame noiter",
			"frame 41/07@9=fail",
			"mode 1080p25 events=3 detected=16",
		};
		EXPECT_EQ(cb.wait_for(first.size()), first);
		/* The display-mode change holds the input until capture restarts. */
		r.stop();
		EXPECT_EQ(cb.events.size(), first.size());
		r.start(0x48703235);
		std::vector<std::string> all = first;
		all.insert(all.end(), {"frame", "mode 1080i50 events=4 detected=0", "frame"});
		EXPECT_EQ(cb.wait_for(all.size()), all);
		r.stop();
		r.input->SetCallback(nullptr);
		EXPECT_EQ(cb.refs, 1);
		EXPECT_EQ(cb.events, all) << "nothing after the end of the timeline";
	}
	EXPECT_EQ(ledger(), "ledger: balanced\n");
}

/*
 * The input's timecode counts up one frame per frame at the mode's rate,
 * drop-frame and field mark as a card gives them; stream time restarts
 * with the streams, the card's clock does not.
 */
TEST(sim_stream, timecode_and_frame_times_follow_the_frame_count)
{
	const struct {
		const char *timecode; /* the device's "timecode" value */
		const char *frames;   /* its timeline */
		BMDDisplayMode mode;
		BMDTimeScale scale;
		std::vector<std::string> want;
	} cases[] = {
		{R"({"start": "00:00:59;28"})",
		 R"([{"frame": {}, "repeat": 2}, {"frame": {"no_timecode": true}}, {"frame": {"no_signal": true}}, {"frame": {}}])",
		 0x48703239 /* Hp29 */, 30000,
		 {"00:00:59;28 - - 00:00:59;28 t=0/1001 hw=0/1001",
		  "00:00:59;29 - - 00:00:59;29 t=1001/1001 hw=1001/1001",
		  "- - - - t=2002/1001 hw=2002/1001", "- - - - t=3003/1001 hw=3003/1001",
		  "00:01:00;04 - - 00:01:00;04 t=4004/1001 hw=4004/1001"}},
		/* 59.94: RP188 counts frame pairs, the field mark tells the second; VITC is SD's. */
		{R"({"start": "00:00:59;58", "drop_frame": true, "formats": ["rp188_ltc", "vitc"]})",
		 R"([{"frame": {}, "repeat": 3}])", 0x48703539 /* Hp59 */, 60000,
		 {"00:00:59;29 00:00:59;29 - 00:00:59;29 t=0/1001 hw=0/1001",
		  "00:00:59;29* 00:00:59;29* - 00:00:59;29* t=1001/1001 hw=1001/1001",
		  "00:01:00;02 00:01:00;02 - 00:01:00;02 t=2002/1001 hw=2002/1001"}},
		/* A high-frame-rate timecode counts every frame, and "any" prefers it. */
		{R"({"start": "10:00:00:58", "formats": ["rp188_hfr", "rp188_ltc"]})",
		 R"([{"frame": {}, "repeat": 3}])", 0x48703630 /* Hp60 */, 60000,
		 {"10:00:00:58 10:00:00:29 10:00:00:58 - t=0/1000 hw=0/1000",
		  "10:00:00:59 10:00:00:29* 10:00:00:59 - t=1000/1000 hw=1000/1000",
		  "10:00:01:00 10:00:01:00 10:00:01:00 - t=2000/1000 hw=2000/1000"}},
		{R"({"start": "01:00:00:00", "formats": "none"})", R"([{"frame": {}}])", 0x48703235, 25000,
		 {"- - - - t=0/1000 hw=0/1000"}},
		{R"({"start": "23:59:59:24"})", R"([{"frame": {}, "repeat": 2}])", 0x48703235 /* Hp25 */, 25000,
		 {"23:59:59:24 - - 23:59:59:24 t=0/1000 hw=0/1000", "00:00:00:00 - - 00:00:00:00 t=1000/1000 hw=1000/1000"}},
	};
	for (const auto &c : cases) {
		const std::string scenario = std::string(R"({"pace": "fast", "devices": [{"timecode": )") +
					     c.timecode + R"(, "timeline": )" + c.frames + "}]}";
		{
			rig r(scenario.c_str());
			recorder cb;
			cb.times_scale = c.scale;
			r.input->SetCallback(&cb);
			r.start(c.mode);
			EXPECT_EQ(c.want, cb.wait_for(c.want.size())) << scenario;
			r.stop();
			r.input->SetCallback(nullptr);
		}
	}

	/* Stream time counts from each start; the card's clock and the timecode run on. */
	{
		rig r(R"({"pace": "fast", "devices": [{"timecode": {"start": "01:00:00:00"},
			"timeline": [{"frame": {}, "repeat": 2}, {"mode_change": {"mode": "Hp50"}},
			{"frame": {}, "repeat": 2}]}]})");
		recorder cb;
		cb.times_scale = 50000;
		r.input->SetCallback(&cb);
		r.start(0x48703235 /* Hp25 */);
		cb.wait_for(3);
		r.stop();
		r.start(0x48703530 /* Hp50 */);
		std::vector<std::string> got = cb.wait_for(5);
		r.stop();
		r.input->SetCallback(nullptr);
		EXPECT_EQ((std::vector<std::string>{
				  "01:00:00:00 - - 01:00:00:00 t=0/2000 hw=0/2000",
				  "01:00:00:01 - - 01:00:00:01 t=2000/2000 hw=2000/2000",
				  "mode 1080p50 events=1 detected=0",
				  "01:00:00:02 - - 01:00:00:02 t=0/1000 hw=4000/1000",
				  "01:00:00:02* - - 01:00:00:02* t=1000/1000 hw=5000/1000",
			  }),
			  got);
	}

	/* The timecode object: its other methods answer, are counted, and it is released. */
	sim_frame_spec desc = {};
	desc.timecode = "01:02:03;29";
	desc.duration = 1001;
	desc.scale = 60000;
	desc.frame_number = 3;
	IDeckLinkVideoInputFrame *f = decklink_sim_make_frame(&desc);
	EXPECT_EQ(recorder::timecode_of(f, bmdTimecodeRP188VITC1), "01:02:03;14*");
	EXPECT_EQ(recorder::timecode_of(f, bmdTimecodeRP188VITC2), "-");
	EXPECT_EQ(recorder::times_of(f, 60000), "01:02:03;14* - - 01:02:03;14* t=3003/1001 hw=3003/1001");
	IDeckLinkTimecode *tc = nullptr;
	ASSERT_EQ(f->GetTimecode(bmdTimecodeRP188Any, &tc), S_OK);
	IDeckLinkTimecode *same = nullptr;
	ASSERT_EQ(tc->QueryInterface(IID_IDeckLinkTimecode, (void **)&same), S_OK);
	same->Release();
	EXPECT_EQ(tc->GetBCD(), 0x01020314u);
	const char *text = nullptr;
	ASSERT_EQ(tc->GetString(&text), S_OK);
	EXPECT_STREQ(text, "01:02:03;14");
	free((void *)text);
	BMDTimecodeUserBits bits = 1;
	EXPECT_EQ(tc->GetTimecodeUserBits(&bits), S_OK);
	EXPECT_EQ(bits, 0u);
	EXPECT_EQ(f->GetTimecode(bmdTimecodeRP188Any, nullptr), E_INVALIDARG);
	BMDTimeValue t = 0;
	EXPECT_EQ(f->GetStreamTime(&t, nullptr, 1000), E_INVALIDARG);
	tc->Release();
	f->Release();
	EXPECT_EQ(ledger(), "ledger: 3 unbalanced\n"
			    "unexpected call: IDeckLinkTimecode::GetBCD (called 1 time)\n"
			    "unexpected call: IDeckLinkTimecode::GetString (called 1 time)\n"
			    "unexpected call: IDeckLinkTimecode::GetTimecodeUserBits (called 1 time)\n");
}

TEST(sim_stream, mode_changes_reach_only_inputs_with_format_detection)
{
	rig r(R"({"pace": "fast", "devices": [{"timeline": [
		{"mode_change": {"mode": "Hp25"}}, {"frame": {}}]}]})");
	recorder cb;
	r.input->SetCallback(&cb);
	r.start(0x48693530, bmdVideoInputFlagDefault);
	EXPECT_EQ(cb.wait_for(1), std::vector<std::string>{"frame"});
	r.stop();
	r.input->SetCallback(nullptr);
}

TEST(sim_stream, stop_waits_for_the_running_callback_and_none_follows)
{
	{
		rig r(R"({"pace": "fast", "devices": [{}]})");
		recorder cb;
		cb.delay_ms = 20;
		r.input->SetCallback(&cb);
		r.start(0x48693530);
		cb.wait_for(1);
		while (!cb.inside)
			std::this_thread::yield();
		r.input->StopStreams();
		EXPECT_FALSE(cb.inside) << "StopStreams returned while a callback ran";
		int calls = cb.calls;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_EQ(cb.calls, calls);
		r.input->SetCallback(nullptr);
	}
	EXPECT_EQ(ledger(), "ledger: balanced\n");
}

TEST(sim_stream, set_callback_null_ends_calls_while_streaming_and_drops_the_reference)
{
	{
		rig r(R"({"pace": "fast", "devices": [{}]})");
		recorder cb;
		cb.delay_ms = 1;
		r.input->SetCallback(&cb);
		r.start(0x48693530);
		cb.wait_for(3);
		r.input->SetCallback(nullptr);
		EXPECT_FALSE(cb.inside);
		EXPECT_EQ(cb.refs, 1);
		int calls = cb.calls;
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		EXPECT_EQ(cb.calls, calls);
		r.stop();
	}
	EXPECT_EQ(ledger(), "ledger: balanced\n");
}

TEST(sim_stream, enable_and_start_failures)
{
	{
		rig r(R"({"devices": [{"fail": ["enable_video_restart"]},
				      {"format_detection": false, "fail": ["enable_audio", "start_streams"]}]})");
		IDeckLinkInput *in = r.input;
		EXPECT_EQ(in->EnableVideoInput(0x48693530, bmdFormat10BitYUV, 0), S_OK);
		EXPECT_EQ(in->EnableVideoInput(0x48693530, bmdFormat10BitYUV, 0), E_FAIL) << "a restart";

		IDeckLinkIterator *it = CreateDeckLinkIteratorInstance_0004();
		IDeckLink *d = nullptr;
		it->Next(&d);
		d->Release();
		it->Next(&d);
		it->Release();
		IDeckLinkInput *in2 = nullptr;
		ASSERT_EQ(d->QueryInterface(IID_IDeckLinkInput, (void **)&in2), S_OK);
		EXPECT_EQ(in2->EnableVideoInput(0x12345678, bmdFormat10BitYUV, 0), E_FAIL) << "unknown mode";
		EXPECT_EQ(in2->EnableVideoInput(0x48693530, bmdFormat10BitYUV, bmdVideoInputEnableFormatDetection), E_FAIL)
			<< "format detection on a device without it";
		EXPECT_EQ(in2->EnableVideoInput(0x48693530, 0x32767579, 0), E_FAIL) << "not v210";
		EXPECT_EQ(in2->EnableVideoInput(0x48693530, bmdFormat10BitYUV, 0), S_OK);
		EXPECT_EQ(in2->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 8), E_FAIL);
		EXPECT_EQ(in2->StartStreams(), E_FAIL);
		in2->Release();
		d->Release();
	}
	EXPECT_EQ(ledger(), "ledger: balanced\n");
}

std::atomic<int> raised{0};

TEST(sim_stream, end_action_raises_the_signal)
{
	std::signal(SIGUSR1, [](int) { raised = 1; });
	rig r(R"({"pace": "fast", "devices": [{"timeline": [{"frame": {}}],
		"end": {"signal": "SIGUSR1", "delay_ms": 5}}]})");
	r.start(0x48693530);
	for (int i = 0; i < 20000 && !raised; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(raised, 1);
	r.stop();
}

/* A signal step: its handler has run before the next frame is delivered. */
TEST(sim_stream, signal_step_raises_between_its_neighbours)
{
	static std::atomic<int> step_raised{0};
	std::signal(SIGUSR2, [](int) { step_raised = 1; });
	std::vector<int> seen;
	{
		rig r(R"({"pace": "fast", "devices": [{"timeline": [{"frame": {}}, {"signal": "SIGUSR2"},
			{"frame": {"no_signal": true}}]}]})");
		recorder cb;
		cb.on_frame = [&] { seen.push_back(step_raised.load()); };
		r.input->SetCallback(&cb);
		r.start(0x48693530);
		EXPECT_EQ(cb.wait_for(2), (std::vector<std::string>{"frame", "frame nosignal"}));
		r.stop();
		r.input->SetCallback(nullptr);
	}
	EXPECT_EQ(seen, (std::vector<int>{0, 1}));
	EXPECT_EQ(ledger(), "ledger: balanced\n");
}

TEST(sim_ledger, reports_leaks_over_releases_and_a_registered_callback)
{
	static const uint8_t bytes[] = {1, 2, 3};
	sim_packet_spec pk = {0x41, 0x07, 13, bytes, 3};
	sim_frame_spec desc = {};
	desc.packets = &pk;
	desc.count = 1;
	IDeckLinkVideoInputFrame *leaked = decklink_sim_make_frame(&desc);
	leaked->AddRef();
	leaked->Release();
	IDeckLinkAudioInputPacket *twice = decklink_sim_make_audio();
	EXPECT_EQ(twice->Release(), 0u);
	EXPECT_EQ(twice->Release(), 0u) << "over-release must be harmless";
	IDeckLinkDisplayMode *mode = decklink_sim_make_mode("1080i50", 0x48693530, 1920, 1080, 1000,
							    25000, bmdUpperFieldFirst);
	mode->Release();

	EXPECT_EQ(ledger(), "ledger: 2 unbalanced\n"
			    "frame #1: still referenced (taken 2, released 1)\n"
			    "audio #1: released too often (taken 1, released 2)\n");
	leaked->Release();

	{
		rig r(R"({"devices": [{}]})");
		recorder cb;
		r.input->SetCallback(&cb);
		/* the input's last Release with the callback still registered */
	}
	char small[16];
	EXPECT_EQ(decklink_sim_ledger_check(small, sizeof small), 2);
	EXPECT_STREQ(small, "ledger: 2 unbal");
	EXPECT_EQ(ledger(), "ledger: 2 unbalanced\n"
			    "audio #1: released too often (taken 1, released 2)\n"
			    "callback: simulator still holds 1 reference\n");
}

/*
 * The methods the service never calls are there for the driver's layout:
 * they answer as documented in sim/README.md, and every call of one shows
 * in the ledger.
 */
TEST(sim_ledger, methods_the_service_never_calls_answer_and_are_reported)
{
	static const uint8_t bytes[] = {1, 2, 3};
	sim_packet_spec pk = {0x41, 0x07, 13, bytes, 3};
	sim_frame_spec desc = {};
	desc.packets = &pk;
	desc.count = 1;
	IDeckLinkVideoInputFrame *made = decklink_sim_make_frame(&desc);
	IDeckLinkVideoFrameAncillaryPackets *anc = nullptr;
	ASSERT_EQ(made->QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets, (void **)&anc), S_OK);
	IDeckLinkAncillaryPacket *p = nullptr;
	EXPECT_EQ(anc->GetFirstPacketByID(0x41, 0x07, &p), E_NOTIMPL);
	EXPECT_EQ(p, nullptr);
	IDeckLinkAncillaryPacketIterator *it = nullptr;
	ASSERT_EQ(anc->GetPacketIterator(&it), S_OK);
	ASSERT_EQ(it->Next(&p), S_OK);
	EXPECT_EQ(p->GetDataSpace(), bmdAncillaryDataSpaceVANC);
	EXPECT_EQ(p->GetDataStreamIndex(), 0);
	p->Release();
	it->Release();
	anc->Release();
	made->Release();

	IDeckLinkAudioInputPacket *a = decklink_sim_make_audio();
	EXPECT_EQ(a->GetSampleFrameCount(), 0);
	void *samples = &pk;
	EXPECT_EQ(a->GetBytes(&samples), E_NOTIMPL);
	EXPECT_EQ(samples, nullptr);
	a->Release();

	{ /* the rig and its device and input are released at the end of the block */
		rig r(R"({"pace": "fast", "devices": [{"name": "studio"}]})");
		recorder cb;
		cb.keep_first = true;
		r.input->SetCallback(&cb);
		r.start(0x68703530 /* hp50: 720p50 */);
		cb.wait_for(1);
		r.stop();
		r.input->SetCallback(nullptr);
		ASSERT_NE(cb.keep, nullptr);

		IDeckLinkVideoInputFrame *f = cb.keep;
		EXPECT_EQ(f->GetWidth(), 1280);
		EXPECT_EQ(f->GetHeight(), 720);
		EXPECT_EQ(f->GetRowBytes(), 3456) << "27 groups of 48 pixels in 128 bytes";
		EXPECT_EQ(f->GetPixelFormat(), bmdFormat10BitYUV);
		/* A device without timecode: every format answers "none", the times still count. */
		IDeckLinkTimecode *tc = reinterpret_cast<IDeckLinkTimecode *>(&cb);
		EXPECT_EQ(f->GetTimecode(bmdTimecodeRP188Any, &tc), S_FALSE);
		EXPECT_EQ(tc, nullptr);
		BMDTimeValue t = -1, d = 0;
		EXPECT_EQ(f->GetStreamTime(&t, &d, 50000), S_OK);
		EXPECT_EQ(t, 0);
		EXPECT_EQ(d, 1000);
		f->Release();

		const char *model = nullptr;
		EXPECT_EQ(r.device->GetModelName(&model), S_OK);
		EXPECT_STREQ(model, DECKLINK_SIM_MODEL_NAME);
		free((void *)model);

		IDeckLinkDisplayMode *mode = nullptr;
		ASSERT_EQ(r.input->GetDisplayMode(0x68703530, &mode), S_OK);
		const char *name = nullptr;
		mode->GetName(&name);
		EXPECT_STREQ(name, "720p50");
		free((void *)name);
		EXPECT_EQ(mode->GetFlags(), 0u);
		mode->Release();
		mode = reinterpret_cast<IDeckLinkDisplayMode *>(&cb);
		EXPECT_EQ(r.input->GetDisplayMode(0x12345678, &mode), E_INVALIDARG);
		EXPECT_EQ(mode, nullptr);
		BMDDisplayMode actual = 0;
		bool supported = false;
		EXPECT_EQ(r.input->DoesSupportVideoMode(0, 0x68703530, bmdFormat10BitYUV, 0, 0, &actual,
							 &supported),
			  E_NOTIMPL);
		uint32_t count = 99;
		EXPECT_EQ(r.input->GetAvailableVideoFrameCount(&count), S_OK);
		EXPECT_EQ(count, 0u);
		EXPECT_EQ(r.input->PauseStreams(), E_NOTIMPL);
		EXPECT_EQ(r.input->FlushStreams(), S_OK);

		IDeckLinkStatus *st = nullptr;
		ASSERT_EQ(r.device->QueryInterface(IID_IDeckLinkStatus, (void **)&st), S_OK);
		int64_t value = 0;
		EXPECT_EQ(st->GetInt(0, &value), E_NOTIMPL);
		st->Release();
		IDeckLinkProfileAttributes *at = nullptr;
		ASSERT_EQ(r.device->QueryInterface(IID_IDeckLinkProfileAttributes, (void **)&at), S_OK);
		const char *text = "";
		EXPECT_EQ(at->GetString(0, &text), E_NOTIMPL);
		EXPECT_EQ(text, nullptr);
		at->Release();
	}

	EXPECT_EQ(ledger(), "ledger: 18 unbalanced\n"
			    "unexpected call: IDeckLink::GetModelName (called 1 time)\n"
			    "unexpected call: IDeckLinkAncillaryPacket::GetDataSpace (called 1 time)\n"
			    "unexpected call: IDeckLinkAncillaryPacket::GetDataStreamIndex (called 1 time)\n"
			    "unexpected call: IDeckLinkAudioInputPacket::GetBytes (called 1 time)\n"
			    "unexpected call: IDeckLinkAudioInputPacket::GetSampleFrameCount (called 1 time)\n"
			    "unexpected call: IDeckLinkDisplayMode::GetFlags (called 1 time)\n"
			    "unexpected call: IDeckLinkInput::DoesSupportVideoMode (called 1 time)\n"
			    "unexpected call: IDeckLinkInput::FlushStreams (called 1 time)\n"
			    "unexpected call: IDeckLinkInput::GetAvailableVideoFrameCount (called 1 time)\n"
			    "unexpected call: IDeckLinkInput::GetDisplayMode (called 2 times)\n"
			    "unexpected call: IDeckLinkInput::PauseStreams (called 1 time)\n"
			    "unexpected call: IDeckLinkProfileAttributes::GetString (called 1 time)\n"
			    "unexpected call: IDeckLinkStatus::GetInt (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrame::GetHeight (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrame::GetPixelFormat (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrame::GetRowBytes (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrame::GetWidth (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrameAncillaryPackets::GetFirstPacketByID (called 1 time)\n");
}

TEST(sim_ledger, kept_frame_is_reported_and_the_report_is_written_at_exit)
{
	char path[] = "/tmp/sim_ledger_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setenv(DECKLINK_SIM_LEDGER_ENV, path, 1);
		rig *r = new rig(R"({"pace": "fast", "devices": [{}]})");
		recorder cb;
		cb.keep_first = true;
		r->input->SetCallback(&cb);
		r->start(0x48693530);
		cb.wait_for(2);
		r->stop();
		r->input->SetCallback(nullptr);
		delete r;
		std::exit(0);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	EXPECT_EQ(status, 0);
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	unlink(path);
	EXPECT_EQ(ss.str(), "ledger: 1 unbalanced\nframe #1: still referenced (taken 2, released 1)\n");
}

TEST(sim_ledger, released_objects_are_reused_and_a_late_release_is_only_counted)
{
	std::set<IDeckLinkVideoInputFrame *> distinct;
	for (int i = 0; i < 1000; i++) {
		IDeckLinkVideoInputFrame *f = decklink_sim_make_frame(nullptr);
		distinct.insert(f);
		f->Release();
	}
	EXPECT_LT(distinct.size(), 100u) << "released frames are not reused";
	IDeckLinkVideoInputFrame *late = decklink_sim_make_frame(nullptr);
	late->Release();
	late->Release();
	EXPECT_EQ(ledger(), "ledger: 1 unbalanced\nframe #1001: released too often (taken 1, released 2)\n");
}

} // namespace
