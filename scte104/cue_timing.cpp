/*
 * Cue timing and repeats.  See scte104/cue_timing.h.
 */
#include "scte104/cue_timing.h"

#include <nlohmann/json.hpp>

#include "scte104/scte35.h"

namespace {

enum : uint16_t { OP_SPLICE = 0x0101, OP_TIME_SIGNAL = 0x0104 };

/* duplicate_msg: bit 0 of a payload_descriptor. */
constexpr uint8_t DUPLICATE_MSG = 0x01;

} // namespace

bool cue_splice_pre_roll(const scte104_op &op, uint16_t *pre_roll)
{
	if (!op.decoded)
		return false;
	if (op.opID == OP_SPLICE &&
	    (op.f.splice.splice_insert_type == 1 || op.f.splice.splice_insert_type == 3))
		*pre_roll = op.f.splice.pre_roll_time;
	else if (op.opID == OP_TIME_SIGNAL)
		*pre_roll = op.f.pre_roll_time;
	else
		return false;
	return true;
}

void cue_timing_annotate(const scte104_message &m, const frame_time &t, int32_t min_pre_roll,
			 nlohmann::ordered_json &message)
{
	scte35_annotate(m, message);
	auto ops = message.find("operations");
	if (ops == message.end() || !ops->is_array() || m.kind != SCTE104_KIND_MULTIPLE)
		return;
	for (size_t i = 0; i < m.ops.size() && i < ops->size(); i++) {
		const scte104_op &op = m.ops[i];
		uint16_t pre_roll;
		if (!cue_splice_pre_roll(op, &pre_roll))
			continue;
		timecode at;
		char text[TIMECODE_TEXT_SIZE];
		nlohmann::ordered_json &o = (*ops)[i];
		if (frame_time_after(t, pre_roll, &at) == 0)
			o["splice_timecode"] = timecode_format(at, t.drop, text);
		else
			o["splice_timecode"] = nullptr;
		if (op.opID == OP_SPLICE)
			o["pre_roll_ok"] = static_cast<int64_t>(pre_roll) >= min_pre_roll;
	}
}

int cue_repeat_check(cue_repeats &r, const scte104_message &m, uint64_t seq, uint64_t *first)
{
	int verdict = CUE_NEW;
	uint64_t of = seq;
	for (size_t i = 0; i < r.count && verdict == CUE_NEW; i++) {
		if (r.ring[i].first != 0 && r.ring[i].bytes == m.bytes) {
			verdict = CUE_REPEAT;
			of = r.ring[i].first;
		}
	}
	for (size_t i = 0; i < m.descriptors.size() && verdict == CUE_NEW; i++)
		if (m.descriptors[i] & DUPLICATE_MSG)
			verdict = CUE_DUPLICATE;
	cue_repeats::entry &e = r.ring[r.next];
	e.bytes = m.bytes;
	e.first = of;
	r.next = (r.next + 1) % CUE_REPEAT_WINDOW;
	if (r.count < CUE_REPEAT_WINDOW)
		r.count++;
	if (verdict == CUE_REPEAT)
		*first = of;
	return verdict;
}

void cue_repeats_forget_after(cue_repeats &r, uint64_t seq)
{
	for (size_t i = 0; i < r.count; i++)
		if (r.ring[i].first > seq)
			r.ring[i].first = 0;
}
