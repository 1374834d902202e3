/*
 * Timecode arithmetic: labels and counts at the modes' rates, drop-frame
 * minute boundaries, pre-roll rounding, the text form.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "timing/timecode.h"

namespace {

const tc_rate R25{25, false}, R30{30, false}, DF30{30, true}, DF60{60, true}, R24{24, false},
	R50{50, false};

std::string text(const timecode &tc, bool drop)
{
	char buf[TIMECODE_TEXT_SIZE];
	return timecode_format(tc, drop, buf);
}

timecode parsed(const char *s)
{
	timecode tc{};
	bool drop = false;
	EXPECT_EQ(0, timecode_parse(s, &tc, &drop)) << s;
	return tc;
}

TEST(Timecode, FrameCountsAndLabelsAtEachRate)
{
	const struct {
		tc_rate rate;
		int64_t frames;
		const char *label;
	} cases[] = {
		{R25, 0, "00:00:00:00"},
		{R25, 24, "00:00:00:24"},
		{R25, 25, "00:00:01:00"},
		{R25, 90000, "01:00:00:00"},
		{R24, 86399, "00:59:59:23"},
		{R30, 1800, "00:01:00:00"},
		{R50, 2999, "00:00:59:49"},
		/* 29.97 drop-frame: 00 and 01 skipped at every minute but the tenth. */
		{DF30, 1799, "00:00:59;29"},
		{DF30, 1800, "00:01:00;02"},
		{DF30, 3597, "00:01:59;29"},
		{DF30, 3598, "00:02:00;02"},
		{DF30, 17981, "00:09:59;29"},
		{DF30, 17982, "00:10:00;00"},
		{DF30, 17983, "00:10:00;01"},
		{DF30, 19782, "00:11:00;02"},
		{DF30, 107892, "01:00:00;00"},
		{DF30, 2589407, "23:59:59;29"},
		/* 59.94 drop-frame, frames unfolded: 00 to 03 skipped. */
		{DF60, 3599, "00:00:59;59"},
		{DF60, 3600, "00:01:00;04"},
		{DF60, 35963, "00:09:59;59"},
		{DF60, 35964, "00:10:00;00"},
		{DF60, 215784, "01:00:00;00"},
	};
	for (const auto &c : cases) {
		const timecode tc = timecode_from_frames(c.frames, c.rate);
		EXPECT_EQ(c.label, text(tc, c.rate.drop)) << c.frames << " at " << c.rate.fps;
		int64_t back = -1;
		EXPECT_EQ(0, timecode_to_frames(parsed(c.label), c.rate, &back)) << c.label;
		EXPECT_EQ(c.frames, back) << c.label;
	}
}

/* One frame on is the next label, through a whole day, and the day wraps to 00:00:00:00. */
TEST(Timecode, EveryFrameOfADayIsTheNextLabel)
{
	for (tc_rate r : {R25, DF30, DF60, R30}) {
		const int64_t day = timecode_frames_per_day(r);
		timecode prev = timecode_from_frames(0, r);
		for (int64_t n = 1; n <= day; n++) {
			timecode want = prev;
			do {
				if (++want.frames == r.fps) {
					want.frames = 0;
					if (++want.seconds == 60) {
						want.seconds = 0;
						if (++want.minutes == 60) {
							want.minutes = 0;
							want.hours = (want.hours + 1) % 24;
						}
					}
				}
			} while (r.drop && want.seconds == 0 && want.minutes % 10 != 0 &&
				 want.frames < r.fps / 15);
			const timecode got = timecode_from_frames(n, r);
			ASSERT_EQ(text(want, r.drop), text(got, r.drop)) << "frame " << n << " at " << r.fps;
			int64_t back = -1;
			ASSERT_EQ(0, timecode_to_frames(got, r, &back));
			ASSERT_EQ(n % day, back);
			prev = got;
		}
	}
	EXPECT_EQ(2589408, timecode_frames_per_day(DF30));
	EXPECT_EQ(5178816, timecode_frames_per_day(DF60));
	EXPECT_EQ("23:59:59;29", text(timecode_from_frames(-1, DF30), true));
}

TEST(Timecode, LabelsThatDoNotExistAreRefused)
{
	const struct {
		tc_rate rate;
		timecode tc;
	} cases[] = {
		{DF30, {0, 1, 0, 0}},  {DF30, {0, 1, 0, 1}},  {DF60, {0, 1, 0, 3}},
		{R25, {0, 0, 0, 25}},  {R25, {24, 0, 0, 0}},  {R25, {0, 60, 0, 0}},
		{R25, {0, 0, 60, 0}},  {DF30, {1, 59, 0, 1}},
	};
	for (const auto &c : cases) {
		int64_t n = 0;
		EXPECT_EQ(-EINVAL, timecode_to_frames(c.tc, c.rate, &n)) << text(c.tc, c.rate.drop);
	}
	int64_t n = -1;
	EXPECT_EQ(0, timecode_to_frames({0, 10, 0, 0}, DF30, &n)); /* the tenth minute keeps 00 */
	EXPECT_EQ(17982, n);
}

TEST(Timecode, RatesOfTheModes)
{
	const struct {
		int64_t duration, scale;
		bool drop_asked;
		int rc;
		uint32_t fps;
		bool drop;
	} cases[] = {
		{1001, 30000, true, 0, 30, true},  {1001, 60000, true, 0, 60, true},
		{1001, 30000, false, 0, 30, false}, {1000, 30000, true, 0, 30, false},
		{1000, 25000, true, 0, 25, false},  {1001, 24000, true, 0, 24, false},
		{1000, 50000, false, 0, 50, false}, {1, 30, true, 0, 30, false},
		{0, 25000, false, -EINVAL, 0, false}, {1000, 0, false, -EINVAL, 0, false},
		{1000, 1, false, -EINVAL, 0, false},
	};
	for (const auto &c : cases) {
		tc_rate r{0, false};
		EXPECT_EQ(c.rc, timecode_rate_of(c.duration, c.scale, c.drop_asked, &r))
			<< c.duration << "/" << c.scale;
		if (c.rc == 0) {
			EXPECT_EQ(c.fps, r.fps) << c.duration << "/" << c.scale;
			EXPECT_EQ(c.drop, r.drop) << c.duration << "/" << c.scale;
		}
	}
}

/* pre_roll_time added to the carrying frame's timecode, to the nearest frame. */
TEST(Timecode, PreRollToTheNearestFrame)
{
	const struct {
		const char *at;
		tc_rate rate;
		int64_t duration, scale, ms;
		int64_t frames;
		const char *splice;
	} cases[] = {
		{"01:00:00:00", R25, 1000, 25000, 4000, 100, "01:00:04:00"},
		{"01:00:00:00", R25, 1000, 25000, 0, 0, "01:00:00:00"},
		{"01:00:00:00", R25, 1000, 25000, 20, 1, "01:00:00:01"},  /* half a frame rounds up */
		{"01:00:00:00", R25, 1000, 25000, 19, 0, "01:00:00:00"},
		{"00:00:58;00", DF30, 1001, 30000, 4000, 120, "00:01:02;02"},
		{"00:00:59;29", DF30, 1001, 30000, 33, 1, "00:01:00;02"},
		{"00:09:59;29", DF30, 1001, 30000, 33, 1, "00:10:00;00"},
		{"00:00:59;50", DF60, 1001, 60000, 500, 30, "00:01:00;24"},
		{"23:59:59:24", R25, 1000, 25000, 40, 1, "00:00:00:00"},
		{"00:00:00:00", R25, 1000, 25000, 65535, 1638, "00:01:05:13"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.frames, timecode_frames_for_ms(c.ms, c.duration, c.scale)) << c.at << " + " << c.ms;
		timecode out{};
		ASSERT_EQ(0, timecode_add_ms(parsed(c.at), c.rate, c.ms, c.duration, c.scale, &out)) << c.at;
		EXPECT_EQ(c.splice, text(out, c.rate.drop)) << c.at << " + " << c.ms << " ms";
	}
	timecode out{};
	EXPECT_EQ(-EINVAL, timecode_add_ms({0, 1, 0, 0}, DF30, 1000, 1001, 30000, &out));
}

TEST(Timecode, FieldMarkUnfoldsAboveThirtyFrames)
{
	EXPECT_EQ(59, timecode_unfold(29, true, 60, false));
	EXPECT_EQ(58, timecode_unfold(29, false, 60, false));
	EXPECT_EQ(49, timecode_unfold(24, true, 50, false));
	EXPECT_EQ(45, timecode_unfold(45, false, 60, true)); /* high frame rate counts frames */
	EXPECT_EQ(29, timecode_unfold(29, true, 30, false)); /* at 30 and below the mark is a field's */
}

TEST(Timecode, TextForms)
{
	EXPECT_EQ("01:02:03:04", text({1, 2, 3, 4}, false));
	EXPECT_EQ("23:59:59;59", text({23, 59, 59, 59}, true));
	const struct {
		const char *in;
		int rc;
		bool drop;
	} cases[] = {
		{"01:02:03:04", 0, false}, {"01:02:03;04", 0, true}, {"01:02:03.04", 0, true},
		{"01:02:03,04", 0, true},  {"1:02:03:04", -EINVAL, false}, {"01:02:03:04 ", -EINVAL, false},
		{"01-02-03-04", -EINVAL, false}, {"01:02:03:0x", -EINVAL, false}, {"", -EINVAL, false},
	};
	for (const auto &c : cases) {
		timecode tc{};
		bool drop = !c.drop;
		EXPECT_EQ(c.rc, timecode_parse(c.in, &tc, &drop)) << c.in;
		if (c.rc == 0) {
			EXPECT_EQ(c.drop, drop) << c.in;
			EXPECT_EQ(std::string(c.in).substr(0, 8), text(tc, drop).substr(0, 8));
		}
	}
	EXPECT_EQ(-EINVAL, timecode_parse(nullptr, nullptr, nullptr));
}

} // namespace
