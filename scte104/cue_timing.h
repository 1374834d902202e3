/*
 * When a cue's splice falls, whether it leaves enough pre-roll, which
 * SCTE-35 section it should become, and whether it repeats an earlier
 * message: what the events file adds to a decoded SCTE-104 message, given
 * the time of the frame that carried it (timing/frame_time.h).
 */
#ifndef TARNWICK_SCTE104_CUE_TIMING_H
#define TARNWICK_SCTE104_CUE_TIMING_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "scte104/scte104_decode.h"
#include "timing/frame_time.h"

/*
 * Whether op, decoded, says when its splice falls: a splice_request_data
 * of a normal type (spliceStart_normal, spliceEnd_normal) or a
 * time_signal_request_data.  Then *pre_roll is its pre_roll_time in
 * milliseconds.  The one rule for splice_timecode and pre_roll_ok below.
 */
bool cue_splice_pre_roll(const scte104_op &op, uint16_t *pre_roll);

/*
 * Adds to the operation objects of message (scte104_to_json of m):
 *  - splice_request_data of a normal type (spliceStart_normal,
 *    spliceEnd_normal) and time_signal_request_data: "splice_timecode",
 *    the carrying frame's timecode plus pre_roll_time rounded to a frame
 *    (null when the frame has none);
 *  - splice_request_data of a normal type: "pre_roll_ok", false when
 *    pre_roll_time is below min_pre_roll milliseconds;
 *  - "scte35" as scte35_annotate adds it (scte104/scte35.h).
 */
void cue_timing_annotate(const scte104_message &m, const frame_time &t, int32_t min_pre_roll,
			 nlohmann::ordered_json &message);

/*
 * Appends to out the same message as JSON text: byte for byte the
 * compact dump (dump(-1, ' ', false, error_handler_t::replace)) of
 * scte104_to_json(m) after cue_timing_annotate(m, t, min_pre_roll), built
 * without the JSON tree (the events writer's form; its cost is a few
 * growths of out at most).
 */
void cue_timing_append_json(const scte104_message &m, const frame_time &t, int32_t min_pre_roll,
			    std::string &out);

/* The messages of one input that a new one is compared with. */
#define CUE_REPEAT_WINDOW 16

/*
 * The last CUE_REPEAT_WINDOW messages of an input: their bytes (without
 * payload descriptors, so that a duplicate_msg copy compares equal) and
 * the sequence number of the first message of the same bytes (0: an
 * entry forgotten).  Plain data; one owner thread.
 */
struct cue_repeats {
	struct entry {
		std::vector<uint8_t> bytes;
		uint64_t first;
	};
	entry ring[CUE_REPEAT_WINDOW];
	size_t count = 0, next = 0;
};

/*
 * Records m, the message numbered seq, and tells whether it repeats one:
 * returns CUE_REPEAT with *first the number of the first message of the
 * same bytes when one of the last CUE_REPEAT_WINDOW has them;
 * CUE_DUPLICATE when only a payload descriptor's duplicate_msg says so
 * (its original was not seen); CUE_NEW when it is new (*first untouched
 * for both).  A message that repeats one keeps that one's first number in
 * the window.
 */
enum { CUE_NEW = 0, CUE_REPEAT = 1, CUE_DUPLICATE = 2 };
int cue_repeat_check(cue_repeats &r, const scte104_message &m, uint64_t seq, uint64_t *first);

/*
 * Forgets the entries whose first message is numbered above seq: their
 * numbers were taken back (their lines never reached the file) and will
 * be given to other messages, which a repeat must not name.
 */
void cue_repeats_forget_after(cue_repeats &r, uint64_t seq);

#endif
