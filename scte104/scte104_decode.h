/*
 * The full SCTE-104 decoder: every message kind and operation, beside the
 * splice request parser of scte104.h, which it leaves as it is and whose
 * checks give the parser's verdict here (scte104_verdict).
 *
 * Input is what VANC packets with DID 0x41/SDID 0x07 carry: per packet a
 * payload_descriptor byte followed by an SCTE-104 message or a piece of
 * one.  A payload that begins with FF FF (a descriptor with its reserved
 * bits set, so it cannot be one) is taken as a multiple_operation_message
 * sent without its descriptor.  Pieces of one message (descriptor with
 * continued_pkt or following_pkt set) are joined, in packet order and
 * without their descriptors, until the joined bytes hold messageSize.
 *
 * The result is a plain record: header fields, the timestamp, one entry
 * per operation with its named fields, and spans (offset, length) into the
 * record's own copy of the message for everything variable in length.
 * Every field that lies wholly inside the bytes that arrived (and, in an
 * operation, inside its data_length) is decoded.  An operation whose
 * data_length is too short for its fields keeps the fields it has and an
 * error of its own, and the walk goes on to the next operation, which
 * data_length still frames.  Only framing that cannot go on (a header cut
 * short, a data_length past the message's end, an undefined time_type, a
 * message whose pieces never complete) stops the walk, with the message's
 * one error naming the field and the message byte where it stopped;
 * offsets count from the message's first byte (the byte after the
 * descriptor).  Nothing outside the given bytes is ever read.
 */
#ifndef TARNWICK_SCTE104_SCTE104_DECODE_H
#define TARNWICK_SCTE104_SCTE104_DECODE_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "scte104/scte104.h"

/* Header bytes of a multiple_operation_message (reserved .. SCTE35_protocol_version). */
#define SCTE104_MOM_HEADER 10
/* Header bytes of a single_operation_message (opID .. DPI_PID_index). */
#define SCTE104_SOM_HEADER 13

/* A run of message bytes: offset from the message's first byte, and length. */
struct scte104_span {
	uint32_t offset;
	uint32_t length;
};

enum scte104_kind {
	SCTE104_KIND_NONE = 0,   /* fewer than 2 message bytes: nothing to tell */
	SCTE104_KIND_MULTIPLE,   /* multiple_operation_message (reserved 0xFFFF) */
	SCTE104_KIND_SINGLE,     /* single_operation_message */
};

/* Where and why decoding stopped; field is null when it did not. */
struct scte104_error {
	const char *field; /* the standard's name of the field */
	uint32_t offset;   /* message byte where that field begins */
	std::string reason;
};

/* opID 0x010B: the fields up to segments_expected, then those later editions added. */
#define SCTE104_SEGMENTATION_TAIL 9
struct scte104_segmentation {
	uint32_t segmentation_event_id;
	uint8_t segmentation_event_cancel_indicator;
	uint16_t duration; /* seconds */
	uint8_t segmentation_upid_type;
	uint8_t segmentation_upid_length;
	scte104_span segmentation_upid;
	uint8_t segmentation_type_id;
	uint8_t segment_num;
	uint8_t segments_expected;
	/* duration_extension_frames ... sub_segments_expected, the first tail_count of them present */
	uint8_t tail_count;
	uint8_t tail[SCTE104_SEGMENTATION_TAIL];
};

/* One operation of a multiple_operation_message. */
struct scte104_op {
	uint16_t opID;
	bool has_data_length; /* false: the message ends inside data_length */
	uint16_t data_length;
	/* the data bytes that arrived: all data_length of them unless the message ends first */
	scte104_span data;
	/* True for opIDs with named fields (below); the others are shown as raw data. */
	bool decoded;
	/*
	 * How many of the named fields were read, in the layout's order: all
	 * of them unless error.field is set.  A list (descriptors,
	 * provider_avail_id) counts as read once its count is; its span then
	 * holds the entries that arrived whole.
	 */
	uint8_t fields;
	scte104_span trailing; /* data bytes beyond the op's fields (length 0: none) */
	/* The field the op's data ended before; field null when every field arrived. */
	scte104_error error;
	union {
		struct {
			uint8_t SCTE35_command_type;
			scte104_span SCTE35_section;
		} inject_section;           /* 0x0100 */
		splice_request splice;      /* 0x0101 */
		uint16_t pre_roll_time;     /* 0x0104, milliseconds */
		struct {
			uint8_t descriptor_count;
			scte104_span descriptors; /* descriptor_count of tag (1), length (1), bytes */
		} descriptors;              /* 0x0108 */
		struct {
			uint8_t pre_roll; /* tenths of a second */
			uint8_t dtmf_length;
			scte104_span DTMF_char;
		} dtmf;                     /* 0x0109 */
		struct {
			uint8_t num_provider_avails;
			scte104_span provider_avail_id; /* 4 bytes each */
		} avail;                    /* 0x010A */
		scte104_segmentation segmentation; /* 0x010B */
		struct {
			uint32_t proprietary_id;
			uint8_t proprietary_command;
			scte104_span proprietary_data;
		} proprietary;              /* 0x010C */
		uint16_t tier_data;         /* 0x010F; the tier is the low 12 bits */
		struct {
			uint64_t TAI_seconds; /* 48 bits */
			uint32_t TAI_ns;
			uint16_t UTC_offset;
		} time_descriptor;          /* 0x0110 */
	} f;
};

struct scte104_message {
	/* payload_descriptor of each packet, as received; empty when sent without one */
	std::vector<uint8_t> descriptors;
	std::vector<uint8_t> bytes; /* the message: descriptors removed, pieces joined */

	scte104_kind kind;
	uint32_t header_end; /* message bytes of the header read so far: the fields below it are set */
	uint16_t opID;       /* single_operation_message only; 0xFFFF for the other kind */
	uint16_t messageSize;
	uint16_t result, result_extension; /* single_operation_message */
	uint8_t protocol_version;
	uint8_t AS_index;
	uint8_t message_number;
	uint16_t DPI_PID_index;
	uint8_t SCTE35_protocol_version; /* multiple_operation_message */

	/* multiple_operation_message: timestamp(), set once has_timestamp */
	bool has_timestamp;
	uint8_t time_type;
	uint32_t UTC_seconds;
	uint16_t UTC_microseconds;
	uint8_t hours, minutes, seconds, frames;
	uint8_t GPI_number, GPI_edge;

	bool has_num_ops;
	uint8_t num_ops;
	std::vector<scte104_op> ops;

	/* single_operation_message: data() and, for alive request/response, its time() */
	scte104_span data;
	bool has_time;
	uint32_t time_seconds, time_microseconds; /* since 1980-01-06 00:00:00 UTC */

	/* bytes after the decoded content, up to the end of what arrived */
	scte104_span trailing;
	scte104_error error;
};

/* One VANC packet's user data words, borrowed. */
struct scte104_packet {
	const uint8_t *data;
	uint32_t size;
};

/*
 * Decodes one message that starts at packets[0]: a whole message, or the
 * pieces of one joined from packets[0] on, as far as they run on (each
 * further packet with continued_pkt or following_pkt set, until messageSize
 * bytes are joined).  count > 0.  Fills *out afresh (its storage is reused)
 * and returns how many packets the message took, at least 1.  A message
 * whose pieces run out before messageSize bytes is incomplete: its prefix
 * is decoded and the error names messageSize.
 */
uint32_t scte104_decode_packets(const scte104_packet *packets, uint32_t count,
				scte104_message *out);

/*
 * How many messages scte104_decode_packets finds in packets[0..count),
 * called from the first packet on, without decoding them: it joins
 * pieces by the same rule but copies nothing and allocates nothing.
 */
uint32_t scte104_message_count(const scte104_packet *packets, uint32_t count);

/*
 * Decodes one payload as a whole (one packet).  Returns 0 when the message
 * decoded without error, -EBADMSG when out->error says where it stopped
 * or an operation's error names a field its data_length left out.
 */
int scte104_decode_payload(const uint8_t *payload, uint32_t size, scte104_message *out);

/* The standard's name of an opID, by message kind; "unknown" for opIDs it does not define. */
const char *scte104_op_name(scte104_kind kind, uint16_t opID);

/*
 * The verdict of scte_104_parse on the same payload, without its log
 * line: "accepted", or the reason scte_104_check gives, which is the text
 * of the parser's reason line after the tag and colon ("num_ops=2 != 1").
 */
std::string scte104_verdict(const uint8_t *payload, uint32_t size);

/* The decode as a JSON object under the standard's syntax names (see README). */
nlohmann::ordered_json scte104_to_json(const scte104_message &m);

/*
 * The names and texts both JSON forms of a decode write
 * (scte104_to_json, cue_timing_append_json): the name of every
 * splice_insert_type ("reserved" for 0 and those above 5); the name of a
 * segmentation_type_id, null for one without; the names of a
 * segmentation request's optional tail, in order; bytes s of m as text,
 * each byte one character (ISO 8859-1), so that the JSON stays valid UTF-8.
 */
const char *scte104_splice_insert_type_name(uint8_t t);
const char *scte104_segmentation_type_name(uint8_t t);
extern const char *const scte104_segmentation_tail_names[SCTE104_SEGMENTATION_TAIL];
std::string scte104_latin1(const scte104_message &m, scte104_span s);

/* Lower-case hex of size bytes, no separators. */
std::string scte104_hex(const uint8_t *data, size_t size);

#endif
