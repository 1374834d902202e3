/*
 * The capture callback and its frame queue, on the in-process fakes of
 * fake_decklink.h: every case ends with a balanced ledger, so a reference
 * taken for a dropped frame, a pair released twice or a pending mode left
 * behind fails it.
 */
#include "capture/input_callback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/capture/fake_decklink.h"
#include "tests/support/log_capture.h"

namespace {

std::string info(const std::string &text)
{
	return "  " + text;
}

std::string err(const std::string &text)
{
	return "! " + text;
}

const BMDFrameFlags no_input = bmdFrameHasNoInputSource;

class callback_test : public ::testing::Test {
protected:
	app_context ctx{};

	void TearDown() override
	{
		EXPECT_EQ("", fake_ledger_report());
		fake_reset();
	}
};

TEST_F(callback_test, IUnknownCountsAndRefusesEveryInterface)
{
	log_capture log;
	auto *cb = new decklink_input_callback(&ctx, 5);

	EXPECT_EQ(2u, cb->AddRef());
	EXPECT_EQ(1u, cb->Release());

	const REFIID unknown = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
	for (const REFIID &iid : {unknown, IID_IDeckLinkInput, IID_IDeckLinkVideoFrameAncillaryPackets}) {
		void *out = &ctx;
		EXPECT_EQ(E_NOINTERFACE, cb->QueryInterface(iid, &out));
		EXPECT_EQ(static_cast<void *>(&ctx), out);
	}
	EXPECT_EQ(0u, cb->Release());
	EXPECT_TRUE(log.lines().empty());
}

/* Both ways an object ends give back every queued pair and a pending mode. */
TEST_F(callback_test, DestructionReleasesQueuedPairsAndPendingMode)
{
	for (bool by_release : {true, false}) {
		SCOPED_TRACE(by_release ? "Release to 0" : "delete");
		auto *cb = new decklink_input_callback(&ctx, 5);
		fake_frame *f1 = fake_make_frame("f1", 0), *f2 = fake_make_frame("f2", 0);
		fake_audio *a1 = fake_make_audio("a1");
		fake_mode *mode = fake_make_mode("mode");

		cb->VideoInputFrameArrived(f1, a1);
		cb->VideoInputFrameArrived(f2, nullptr);
		cb->VideoInputFormatChanged(bmdVideoInputDisplayModeChanged, mode, 0);
		ASSERT_EQ(2, f1->refs.load());
		ASSERT_EQ(2, mode->refs.load());
		if (by_release)
			EXPECT_EQ(0u, cb->Release());
		else
			delete cb;
		EXPECT_EQ(1, f1->refs.load());
		EXPECT_EQ(1, f2->refs.load());
		EXPECT_EQ(1, a1->refs.load());
		EXPECT_EQ(1, mode->refs.load());
		for (fake_counted *o : std::vector<fake_counted *>{f1, f2, a1, mode})
			dynamic_cast<IUnknown *>(o)->Release();
		EXPECT_EQ("", fake_ledger_report());
		fake_reset();
	}
}

enum pending_after { NONE_PENDING, FIRST_PENDING, SECOND_PENDING };

struct format_case {
	const char *name;
	BMDVideoInputFormatChangedEvents events;
	bool already_pending; /* a first mode was recorded before this call */
	bool null_mode;
	std::vector<std::string> lines;
	pending_after pending; /* which mode waits to be taken after the call */
};

TEST_F(callback_test, FormatChangeLogsItsEventsAndKeepsTheLatestMode)
{
	const std::string t = "VideoInputFormatChanged:";
	const format_case cases[] = {
		{"all three, none pending", 0x7, false, false,
		 {info(t), info(t + " DisplayModeChanged"), info(t + " DisplayModeChanged flaged"),
		  info(t + " FieldDominanceChanged"), info(t + " ColorspaceChanged")},
		 SECOND_PENDING},
		/* a burst: the later mode replaces the one not yet taken, which is released */
		{"all three while pending", 0x7, true, false,
		 {info(t), info(t + " DisplayModeChanged"), info(t + " DisplayModeChanged flaged"),
		  info(t + " FieldDominanceChanged"), info(t + " ColorspaceChanged")},
		 SECOND_PENDING},
		{"mode change without a mode", 0x1, false, true,
		 {info(t), info(t + " DisplayModeChanged")}, NONE_PENDING},
		{"mode change without a mode while pending", 0x1, true, true,
		 {info(t), info(t + " DisplayModeChanged")}, FIRST_PENDING},
		{"field dominance while pending", 0x2, true, false, {info(t), info(t + " FieldDominanceChanged")},
		 FIRST_PENDING},
		{"field dominance", 0x2, false, false, {info(t), info(t + " FieldDominanceChanged")}, NONE_PENDING},
		{"colour space", 0x4, false, false, {info(t), info(t + " ColorspaceChanged")}, NONE_PENDING},
		{"other bits only", 0xFFFFFFF8u, false, false, {info(t)}, NONE_PENDING},
	};
	for (const format_case &c : cases) {
		SCOPED_TRACE(c.name);
		auto *cb = new decklink_input_callback(&ctx, 5);
		fake_mode *first = fake_make_mode("first"), *second = fake_make_mode("second");

		if (c.already_pending)
			cb->VideoInputFormatChanged(bmdVideoInputDisplayModeChanged, first, 0);
		std::vector<std::string> lines;
		{
			log_capture log;
			EXPECT_EQ(S_OK, cb->VideoInputFormatChanged(c.events, c.null_mode ? nullptr : second,
								    0xFFFFFFFFu));
			lines = log.lines();
		}
		EXPECT_EQ(c.lines, lines);

		IDeckLinkDisplayMode *expected = c.pending == FIRST_PENDING    ? first
						 : c.pending == SECOND_PENDING ? second
									       : nullptr;
		EXPECT_EQ(expected != nullptr, cb->mode_pending());
		EXPECT_EQ(c.pending == FIRST_PENDING ? 2 : 1, first->refs.load());
		EXPECT_EQ(c.pending == SECOND_PENDING ? 2 : 1, second->refs.load());
		IDeckLinkDisplayMode *taken = cb->take_pending_mode();
		EXPECT_EQ(expected, taken);
		EXPECT_FALSE(cb->mode_pending());
		EXPECT_EQ(nullptr, cb->take_pending_mode());
		if (taken != nullptr)
			taken->Release();
		delete cb;
		first->Release();
		second->Release();
		EXPECT_EQ("", fake_ledger_report());
		fake_reset();
	}
}

/*
 * A sequence of arrivals: 'A' a frame with input and audio, 'a' one with
 * input and no audio, 'L' a frame flagged without input, 'N' a null frame.
 */
struct arrival_case {
	const char *arrivals;
	uint32_t limit;
	std::vector<std::string> lines;
	size_t queued; /* the first frames with input, in arrival order */
};

TEST_F(callback_test, ArrivalsQueueUpToTheLimitAndTrackTheSignal)
{
	const std::string lost = info("VideoInputFrameArrived: signal lost");
	const std::string found = info("VideoInputFrameArrived: signal found");
	const std::string overflow = err("VideoInputFrameArrived: queue overflow");
	const arrival_case cases[] = {
		{"A", 5, {}, 1},
		{"AaAaAAa", 5, {overflow, overflow}, 5},
		{"AA", 0, {overflow, overflow}, 0},
		{"LLNA", 5, {lost, found}, 1},
		{"NaALa", 5, {lost, found, lost, found}, 3},
		{"ALA", 1, {lost, overflow, found}, 1},
	};
	for (const arrival_case &c : cases) {
		SCOPED_TRACE(c.arrivals);
		auto *cb = new decklink_input_callback(&ctx, c.limit);
		std::vector<fake_frame *> frames;      /* each frame made, in order */
		std::vector<fake_audio *> audios;      /* with its audio or null */
		std::vector<size_t> with_input;        /* indices of frames with input */
		std::vector<std::string> lines;
		{
			log_capture log;
			for (size_t i = 0; c.arrivals[i] != '\0'; i++) {
				const char kind = c.arrivals[i];
				const std::string n = std::to_string(i);
				fake_frame *f = kind == 'N' ? nullptr
					      : fake_make_frame("frame" + n,
								kind == 'L' ? no_input : 0u);
				fake_audio *a = kind == 'a' ? nullptr : fake_make_audio("audio" + n);
				frames.push_back(f);
				audios.push_back(a);
				if (kind == 'A' || kind == 'a')
					with_input.push_back(i);
				EXPECT_EQ(S_OK, cb->VideoInputFrameArrived(f, a));
			}
			lines = log.lines();
		}
		EXPECT_EQ(c.lines, lines);

		/* Only queued pairs hold a reference, and they leave in arrival order. */
		for (size_t i = 0; i < frames.size(); i++) {
			bool queued = false;
			for (size_t q = 0; q < c.queued && q < with_input.size(); q++)
				queued = queued || with_input[q] == i;
			if (frames[i] != nullptr) {
				EXPECT_EQ(queued ? 2 : 1, frames[i]->refs.load()) << "frame " << i;
			}
			if (audios[i] != nullptr) {
				EXPECT_EQ(queued ? 2 : 1, audios[i]->refs.load()) << "audio " << i;
			}
		}
		for (size_t q = 0; q < c.queued; q++) {
			IDeckLinkVideoInputFrame *f = nullptr;
			IDeckLinkAudioInputPacket *a = nullptr;
			ASSERT_EQ(0, cb->pop_frame(&f, &a));
			EXPECT_EQ(frames[with_input[q]], f);
			EXPECT_EQ(audios[with_input[q]], a);
			f->Release();
			if (a != nullptr)
				a->Release();
		}
		/* A time-out clears outputs that held something. */
		auto *f = reinterpret_cast<IDeckLinkVideoInputFrame *>(&ctx);
		auto *a = reinterpret_cast<IDeckLinkAudioInputPacket *>(&ctx);
		EXPECT_EQ(-ETIMEDOUT, cb->pop_frame(&f, &a));
		EXPECT_EQ(nullptr, f);
		EXPECT_EQ(nullptr, a);

		delete cb;
		for (size_t i = 0; i < frames.size(); i++) {
			if (frames[i] != nullptr)
				frames[i]->Release();
			if (audios[i] != nullptr)
				audios[i]->Release();
		}
		EXPECT_EQ("", fake_ledger_report());
		fake_reset();
	}
}

TEST_F(callback_test, FlushReleasesNewestFirstEachFrameBeforeItsAudio)
{
	auto *cb = new decklink_input_callback(&ctx, 5);
	fake_frame *f1 = fake_make_frame("f1", 0), *f2 = fake_make_frame("f2", 0),
		   *f3 = fake_make_frame("f3", 0);
	fake_audio *a1 = fake_make_audio("a1"), *a3 = fake_make_audio("a3");

	EXPECT_EQ(0u, cb->flush_queues());
	cb->VideoInputFrameArrived(f1, a1);
	cb->VideoInputFrameArrived(f2, nullptr);
	cb->VideoInputFrameArrived(f3, a3);
	EXPECT_EQ(3u, cb->flush_queues()) << "the count of pairs dropped";
	EXPECT_EQ((std::vector<std::string>{"f3", "a3", "f2", "f1", "a1"}), fake_releases());
	/* Nothing is left queued. */
	IDeckLinkVideoInputFrame *left = f1;
	IDeckLinkAudioInputPacket *left_audio = a1;
	EXPECT_EQ(-EAGAIN, cb->take_frame(&left, &left_audio));
	EXPECT_EQ(nullptr, left);
	EXPECT_EQ(nullptr, left_audio);
	EXPECT_EQ(0u, cb->flush_queues());
	EXPECT_EQ(5u, fake_releases().size());

	/* The queue still works after a flush. */
	cb->VideoInputFrameArrived(f2, nullptr);
	IDeckLinkVideoInputFrame *f = nullptr;
	IDeckLinkAudioInputPacket *a = a1;
	EXPECT_EQ(0, cb->pop_frame(&f, &a));
	EXPECT_EQ(f2, f);
	EXPECT_EQ(nullptr, a);
	f->Release();

	delete cb;
	for (IUnknown *o : std::vector<IUnknown *>{f1, f2, f3, a1, a3})
		o->Release();
}

/* take_frame never waits: pairs in arrival order while any is queued, then -EAGAIN at once. */
TEST_F(callback_test, TakeFrameReturnsQueuedPairsWithoutWaiting)
{
	auto *cb = new decklink_input_callback(&ctx, 5);
	fake_frame *f1 = fake_make_frame("f1", 0), *f2 = fake_make_frame("f2", 0);
	fake_audio *a1 = fake_make_audio("a1");
	IDeckLinkVideoInputFrame *f = f1;
	IDeckLinkAudioInputPacket *a = a1;

	EXPECT_EQ(-EAGAIN, cb->take_frame(&f, &a));
	EXPECT_EQ(nullptr, f);
	EXPECT_EQ(nullptr, a);
	cb->VideoInputFrameArrived(f1, a1);
	cb->VideoInputFrameArrived(f2, nullptr);
	for (auto [frame, audio] : std::vector<std::pair<IDeckLinkVideoInputFrame *, IDeckLinkAudioInputPacket *>>{
		     {f1, a1}, {f2, nullptr}}) {
		ASSERT_EQ(0, cb->take_frame(&f, &a));
		EXPECT_EQ(frame, f);
		EXPECT_EQ(audio, a);
		f->Release();
		if (a != nullptr)
			a->Release();
	}
	EXPECT_EQ(-EAGAIN, cb->take_frame(&f, &a));

	delete cb;
	for (IUnknown *o : std::vector<IUnknown *>{f1, f2, a1})
		o->Release();
}

TEST_F(callback_test, PopReturnsAPairQueuedDuringItsWait)
{
	auto *cb = new decklink_input_callback(&ctx, 5);
	fake_frame *frame = fake_make_frame("frame", 0);
	fake_audio *audio = fake_make_audio("audio");
	std::atomic<bool> popping{false};

	std::thread producer([&] {
		while (!popping.load())
			std::this_thread::yield();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		cb->VideoInputFrameArrived(frame, audio);
	});
	IDeckLinkVideoInputFrame *f = nullptr;
	IDeckLinkAudioInputPacket *a = nullptr;
	popping.store(true);
	EXPECT_EQ(0, cb->pop_frame(&f, &a));
	producer.join();
	EXPECT_EQ(frame, f);
	EXPECT_EQ(audio, a);
	if (f != nullptr)
		f->Release();
	if (a != nullptr)
		a->Release();
	delete cb;
	frame->Release();
	audio->Release();
}

TEST(callback_deadline, CarriesNanosecondsIntoSeconds)
{
	const struct {
		timespec now, deadline;
	} cases[] = {
		{{5, 0}, {5, 125000000}},
		{{5, 900000000}, {6, 25000000}},
		{{5, 874999999}, {5, 999999999}},
		{{5, 875000000}, {6, 0}},
		{{5, 999999999}, {6, 124999999}},
	};
	for (const auto &c : cases) {
		const timespec d = callback_pop_deadline(c.now);
		EXPECT_EQ(c.deadline.tv_sec, d.tv_sec) << c.now.tv_nsec;
		EXPECT_EQ(c.deadline.tv_nsec, d.tv_nsec) << c.now.tv_nsec;
	}
}

/*
 * The callback thread delivering while the capture loop pops and flushes:
 * every frame with input is either popped (in arrival order), flushed or
 * dropped with one overflow line, and its reference comes back exactly once.
 */
TEST_F(callback_test, ArrivalsRacePopAndFlushWithoutLosingAReference)
{
	const size_t count = 2000;
	std::vector<fake_frame *> frames;
	std::vector<fake_audio *> audios;
	for (size_t i = 0; i < count; i++) {
		const std::string n = std::to_string(i);
		frames.push_back(fake_make_frame("frame" + n, i % 97 == 96 ? no_input : 0u));
		audios.push_back(i % 3 == 0 ? nullptr : fake_make_audio("audio" + n));
		frames.back()->record = false;
		if (audios.back() != nullptr)
			audios.back()->record = false;
	}
	auto *cb = new decklink_input_callback(&ctx, 5);
	std::vector<std::string> lines;
	std::vector<size_t> popped;
	{
		log_capture log;
		std::atomic<bool> done{false};
		std::thread producer([&] {
			for (size_t i = 0; i < count; i++) {
				cb->VideoInputFrameArrived(frames[i], audios[i]);
				if (i % 16 == 0)
					std::this_thread::yield();
			}
			done.store(true);
		});
		for (unsigned turn = 0;; turn++) {
			const bool last = done.load();
			IDeckLinkVideoInputFrame *f = nullptr;
			IDeckLinkAudioInputPacket *a = nullptr;
			if (cb->pop_frame(&f, &a) == 0) {
				size_t i = 0;
				while (i < count && frames[i] != f)
					i++;
				EXPECT_LT(i, count);
				if (i < count) {
					EXPECT_EQ(audios[i], a);
					popped.push_back(i);
				}
				f->Release();
				if (a != nullptr)
					a->Release();
			} else if (last) {
				break;
			}
			if (turn % 5 == 4)
				cb->flush_queues();
		}
		producer.join();
		lines = log.lines();
	}
	delete cb;

	for (size_t k = 1; k < popped.size(); k++)
		EXPECT_LT(popped[k - 1], popped[k]);
	size_t overflows = 0, unreferenced = 0, lost = 0, found = 0;
	for (const std::string &l : lines) {
		overflows += l == err("VideoInputFrameArrived: queue overflow");
		lost += l == info("VideoInputFrameArrived: signal lost");
		found += l == info("VideoInputFrameArrived: signal found");
	}
	for (size_t i = 0; i < count; i++) {
		const bool input = i % 97 != 96;
		EXPECT_LE(frames[i]->adds.load(), input ? 1 : 0) << i;
		unreferenced += input && frames[i]->adds.load() == 0;
		frames[i]->Release();
		if (audios[i] != nullptr) {
			EXPECT_EQ(frames[i]->adds.load(), audios[i]->adds.load()) << i;
			audios[i]->Release();
		}
	}
	EXPECT_EQ(unreferenced, overflows);
	EXPECT_EQ(count / 97, lost);
	EXPECT_EQ(count / 97, found);
	EXPECT_EQ(lines.size(), overflows + lost + found);
}

} // namespace
