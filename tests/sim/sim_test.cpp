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
		std::string e = describe(f) + (a ? "" : " noaudio");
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
		IDeckLinkTimecode *tc = reinterpret_cast<IDeckLinkTimecode *>(&cb);
		EXPECT_EQ(f->GetTimecode(0, &tc), E_NOTIMPL);
		EXPECT_EQ(tc, nullptr);
		BMDTimeValue t = 0, d = 0;
		EXPECT_EQ(f->GetStreamTime(&t, &d, 25000), E_NOTIMPL);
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

	EXPECT_EQ(ledger(), "ledger: 20 unbalanced\n"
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
			    "unexpected call: IDeckLinkVideoFrame::GetTimecode (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrame::GetWidth (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoFrameAncillaryPackets::GetFirstPacketByID (called 1 time)\n"
			    "unexpected call: IDeckLinkVideoInputFrame::GetStreamTime (called 1 time)\n");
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
