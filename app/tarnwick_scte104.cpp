/*
 * tarnwick-scte104: decodes SCTE-104 payloads given as hex, one per line,
 * from the arguments or, without arguments, from stdin.  For each it
 * prints one JSON line: the payload, the splice request parser's verdict
 * ("check") and the full decode ("message"), the same object the events
 * file carries, with the SCTE-35 section ("scte35") of each request that
 * maps to one.  Blanks inside a line and a leading "0x" are allowed;
 * blank lines are skipped.  Exit status 0, or 1 when any line is not hex.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scte104/scte104_decode.h"
#include "scte104/scte35.h"

namespace {

const char USAGE[] =
	"Usage: tarnwick-scte104 [HEX...]\n"
	"Decodes SCTE-104 payloads (payload_descriptor first), one per argument or,\n"
	"without arguments, one per line of standard input; prints one JSON object each.\n";

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* The bytes a line spells; false when it is not hex (a bad character, an odd digit count). */
bool parse_hex(const std::string &line, std::vector<uint8_t> &out)
{
	std::string digits;
	size_t i = 0;
	while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
		i++;
	if (line.compare(i, 2, "0x") == 0 || line.compare(i, 2, "0X") == 0)
		i += 2;
	for (; i < line.size(); i++) {
		if (std::isspace(static_cast<unsigned char>(line[i])))
			continue;
		if (hex_digit(line[i]) < 0)
			return false;
		digits += line[i];
	}
	if (digits.size() % 2 != 0)
		return false;
	out.clear();
	for (size_t k = 0; k < digits.size(); k += 2)
		out.push_back(static_cast<uint8_t>(hex_digit(digits[k]) << 4 | hex_digit(digits[k + 1])));
	return true;
}

bool blank(const std::string &line)
{
	for (char c : line)
		if (!std::isspace(static_cast<unsigned char>(c)))
			return false;
	return true;
}

/* Prints the decode of one line; false when it is not hex. */
bool decode_line(const std::string &line, const char *where, long number, scte104_message &m)
{
	std::vector<uint8_t> bytes;
	if (!parse_hex(line, bytes)) {
		fprintf(stderr, "tarnwick-scte104: %s %ld is not hex: %s\n", where, number,
			line.c_str());
		return false;
	}
	const uint32_t size = static_cast<uint32_t>(bytes.size());
	scte104_decode_payload(bytes.data(), size, &m);
	nlohmann::ordered_json out;
	out["payload"] = scte104_hex(bytes.data(), bytes.size());
	out["check"] = scte104_verdict(bytes.data(), size);
	out["message"] = scte104_to_json(m);
	scte35_annotate(m, out["message"]);
	std::cout << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
		  << '\n';
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	scte104_message m;
	bool all_hex = true;

	if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
		fputs(USAGE, stdout);
		return 0;
	}
	if (argc > 1) {
		for (int i = 1; i < argc; i++)
			if (!blank(argv[i]))
				all_hex = decode_line(argv[i], "argument", i, m) && all_hex;
	} else {
		std::string line;
		for (long n = 1; std::getline(std::cin, line); n++)
			if (!blank(line))
				all_hex = decode_line(line, "line", n, m) && all_hex;
	}
	std::cout.flush();
	return all_hex ? 0 : 1;
}
