/*
 * The SCTE-35 splice_info_section that an encoder should insert for an
 * SCTE-104 request, built from SCTE-35's section layout:
 *
 *   splice_request_data (0x0101)      splice_insert (0x05)
 *   time_signal_request_data (0x0104) time_signal (0x06)
 *   splice_null_request_data (0x0102) splice_null (0x00)
 *
 * Every section of a message (a splice_null's too, which carries a time
 * descriptor as a heartbeat does) has a splice_descriptor for each of
 * the message's segmentation (0x010B),
 * avail (0x010A, one per provider_avail_id), DTMF (0x0109) and time
 * (0x0110) requests, in message order; the message's insert_tier_data
 * (0x010F) gives every section's tier (its low 12 bits; 0xFFF without
 * one).  pts_time counts from the frame that carried the request (its PTS
 * is 0): pre_roll_time x 90, modulo 2^33, with pts_adjustment 0.  No
 * encryption; CRC_32 is MPEG-2's.  The mapping table is in README.md.
 */
#ifndef TARNWICK_SCTE104_SCTE35_H
#define TARNWICK_SCTE104_SCTE35_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "scte104/scte104_decode.h"

/* The largest section_length SCTE-35 allows. */
#define SCTE35_SECTION_LENGTH_MAX 4093

/*
 * Builds into out (replaced) the section that operation op_index of the
 * decoded message m maps to.  Returns its size in bytes; 0, out empty,
 * when the operation maps to none (another opID, one not decoded, a
 * splice_insert_type of 0 or above 5, an index past the operations);
 * -EMSGSIZE, out empty, when the section or one of its descriptors would
 * not fit its length field.
 */
int scte35_from_scte104(const scte104_message &m, size_t op_index, std::vector<uint8_t> &out);

/* MPEG-2's CRC-32 (polynomial 0x04C11DB7, initial 0xFFFFFFFF, not reflected, no final xor). */
uint32_t scte35_crc32(const uint8_t *data, size_t size);

/* Standard base64 (RFC 4648, '+' '/' and '=' padding) of size bytes. */
std::string scte35_base64(const uint8_t *data, size_t size);

/*
 * Adds "scte35" (the section in base64) to every operation object of
 * message, the JSON form of m (scte104_to_json), that maps to a section;
 * "scte35": null where the section does not fit.  Operations that map to
 * none get nothing.
 */
void scte35_annotate(const scte104_message &m, nlohmann::ordered_json &message);

#endif
