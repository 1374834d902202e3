/*
 * tarnwick-scte104: decodes SCTE-104 payloads and prints one JSON line for
 * each message: the payload, the splice request parser's verdict ("check")
 * and the full decode ("message"), the same object the events file
 * carries, with the SCTE-35 section ("scte35") of each request that maps
 * to one.
 *
 * Inputs, in the order given: a hex argument is one payload; any other
 * argument names a file of hex payloads, one a line; "-" (and no input at
 * all) is standard input, read the same way; --binary FILE is one raw
 * payload.  Blanks inside a line and a leading "0x" are allowed; blank
 * lines are skipped.  With --join the payloads are the packets of one
 * frame: consecutive pieces are joined into one message, as the events
 * file does, and each message's line lists its "payloads".
 *
 * Input is bounded so that no input, /dev/zero included, grows memory:
 * a line longer than LINE_LIMIT characters, a binary file larger than
 * PAYLOAD_LIMIT bytes and joined payloads beyond PAYLOAD_LIMIT bytes are
 * reported and skipped, and a NUL byte ends a text input (it is not
 * text).  Input echoed in a message is cut to a short prefix with its
 * non-printable bytes escaped.
 *
 * Exit status: 0; 1 when an input was not hex, too long or unreadable
 * (reported on stderr, the others still decoded); 2 for a usage error,
 * a failed write to standard output, or no memory left.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "scte104/scte104_decode.h"
#include "scte104/scte35.h"

#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION is the version --version prints"
#endif

namespace {

constexpr size_t LINE_LIMIT = 1 << 20;    /* characters of one hex line */
constexpr size_t PAYLOAD_LIMIT = 1 << 20; /* bytes of a binary file, and of all joined payloads */
constexpr size_t ECHO_LIMIT = 40;         /* bytes of bad input a message shows */
constexpr size_t NAME_LIMIT = 512;        /* bytes of a file name a message shows */

const char USAGE[] =
	"Usage: tarnwick-scte104 [--join] [--binary FILE]... [--] [HEX | FILE | -]...\n"
	"Decodes SCTE-104 payloads (payload_descriptor byte first) and prints one JSON\n"
	"object per message.  A HEX argument is one payload; a FILE, and standard input\n"
	"(\"-\", or when no input is given), holds one hex payload per line.\n"
	"  --binary FILE  FILE holds one raw payload\n"
	"  --join         decode the payloads as the packets of one frame, pieces joined\n"
	"  -h, --help     print this text and exit\n"
	"  --version      print the version and exit\n"
	"Exit status: 0; 1 when an input was not hex, too long or unreadable;\n"
	"2 for a usage error or when standard output cannot be written.\n";

const char PROG[] = "tarnwick-scte104";

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* One line on stderr, after the program's name. */
void say(const char *fmt, ...)
{
	char text[2048];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	fprintf(stderr, "%s: %s\n", PROG, text);
}

/* The output cannot be written: nothing after this can be seen, so stop. */
[[noreturn]] void write_failed(int err)
{
	say("cannot write standard output: %s", strerror(err));
	_exit(2);
}

void put(const char *data, size_t size)
{
	if (fwrite(data, 1, size, stdout) != size || ferror(stdout))
		write_failed(errno != 0 ? errno : EIO);
}

/*
 * At most limit bytes of text for a message, printable ASCII as is (a
 * backslash doubled), every other byte as \xHH, so that no input can
 * drive the terminal.
 */
std::string echo(const char *data, size_t size, size_t limit = ECHO_LIMIT)
{
	std::string out;
	for (size_t i = 0; i < size && i < limit; i++) {
		const unsigned char c = static_cast<unsigned char>(data[i]);
		char esc[8];
		if (c == '\\') {
			out += "\\\\";
		} else if (c >= 0x20 && c < 0x7F) {
			out += static_cast<char>(c);
		} else {
			snprintf(esc, sizeof esc, "\\x%02x", c);
			out += esc;
		}
	}
	if (size > limit)
		out += "... (" + std::to_string(size) + " bytes)";
	return out;
}

/* A file name for a message. */
std::string name(const char *path)
{
	return echo(path, strlen(path), NAME_LIMIT);
}

bool space(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* The bytes a text spells; false when it is not hex (a bad character, an odd digit count). */
bool parse_hex(const char *text, size_t size, std::vector<uint8_t> &out)
{
	size_t i = 0;
	while (i < size && space(text[i]))
		i++;
	if (i + 1 < size && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X'))
		i += 2;
	out.clear();
	int high = -1;
	for (; i < size; i++) {
		if (space(text[i]))
			continue;
		const int d = hex_digit(text[i]);
		if (d < 0)
			return false;
		if (high < 0) {
			high = d;
		} else {
			out.push_back(static_cast<uint8_t>(high << 4 | d));
			high = -1;
		}
	}
	return high < 0;
}

bool blank(const char *text, size_t size)
{
	for (size_t i = 0; i < size; i++)
		if (!space(text[i]))
			return false;
	return true;
}

/* What the run has seen, and the pieces --join collects. */
struct run {
	bool join = false;
	bool faulty = false; /* an input was not hex, too long or unreadable: exit status 1 */
	scte104_message m;
	std::vector<std::vector<uint8_t>> pieces;
	size_t piece_bytes = 0;
	bool join_full = false;
};

void print_json(const nlohmann::ordered_json &out)
{
	std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
	text += '\n';
	put(text.data(), text.size());
}

/* One payload: decoded and printed now, or kept for --join. */
void payload(run &r, std::vector<uint8_t> &&bytes)
{
	if (r.join) {
		if (r.piece_bytes + bytes.size() > PAYLOAD_LIMIT) {
			if (!r.join_full)
				say("more than %zu bytes to join: the payloads from here on are skipped",
				    PAYLOAD_LIMIT);
			r.join_full = true;
			r.faulty = true;
			return;
		}
		r.piece_bytes += bytes.size();
		r.pieces.push_back(std::move(bytes));
		return;
	}
	const uint32_t size = static_cast<uint32_t>(bytes.size());
	scte104_decode_payload(bytes.data(), size, &r.m);
	nlohmann::ordered_json out;
	out["payload"] = scte104_hex(bytes.data(), bytes.size());
	out["check"] = scte104_verdict(bytes.data(), size);
	out["message"] = scte104_to_json(r.m);
	scte35_annotate(r.m, out["message"]);
	print_json(out);
}

/* The collected pieces, message by message, as the events file decodes one frame's packets. */
void decode_joined(run &r)
{
	std::vector<scte104_packet> packets;
	for (const std::vector<uint8_t> &p : r.pieces)
		packets.push_back(scte104_packet{p.data(), static_cast<uint32_t>(p.size())});
	const uint32_t count = static_cast<uint32_t>(packets.size());
	for (uint32_t at = 0; at < count;) {
		const uint32_t used = scte104_decode_packets(&packets[at], count - at, &r.m);
		nlohmann::ordered_json out;
		nlohmann::ordered_json payloads = nlohmann::ordered_json::array();
		for (uint32_t i = at; i < at + used; i++)
			payloads.push_back(scte104_hex(packets[i].data, packets[i].size));
		out["payloads"] = std::move(payloads);
		out["check"] = scte104_verdict(packets[at].data, packets[at].size);
		out["message"] = scte104_to_json(r.m);
		scte35_annotate(r.m, out["message"]);
		print_json(out);
		at += used;
	}
}

/* One line of hex text: a payload, or a report when it is not hex. */
void hex_line(run &r, const char *text, size_t size, const std::string &where)
{
	if (blank(text, size))
		return;
	std::vector<uint8_t> bytes;
	if (!parse_hex(text, size, bytes)) {
		say("%s is not hex: %s", where.c_str(), echo(text, size).c_str());
		r.faulty = true;
		return;
	}
	payload(r, std::move(bytes));
}

/* Reads exactly what fd holds, retrying interrupted reads. */
ssize_t read_some(int fd, char *buf, size_t size)
{
	ssize_t n;
	do
		n = read(fd, buf, size);
	while (n < 0 && errno == EINTR);
	return n;
}

/*
 * A text input, line by line, in bounded memory: a line beyond LINE_LIMIT
 * is reported as soon as it gets there and skipped to its end; a NUL byte
 * ends the input.  path is the file's name, null for standard input.
 */
void hex_input(run &r, int fd, const char *path)
{
	const std::string shown = path == nullptr ? "standard input" : name(path);
	const std::string prefix = path == nullptr ? "" : shown + " ";
	std::vector<char> buf(64 * 1024);
	std::string line;
	long number = 1;
	bool skipping = false;
	for (;;) {
		const ssize_t n = read_some(fd, buf.data(), buf.size());
		if (n < 0) {
			say("cannot read %s: %s", shown.c_str(), strerror(errno));
			r.faulty = true;
			return;
		}
		if (n == 0)
			break;
		const char *p = buf.data(), *end = p + n;
		while (p < end) {
			const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
			const char *stop = nl != nullptr ? nl : end;
			if (memchr(p, '\0', static_cast<size_t>(stop - p)) != nullptr) {
				say("%sline %ld holds a NUL byte: %s is not text, the rest of it is skipped",
				    prefix.c_str(), number, shown.c_str());
				r.faulty = true;
				return;
			}
			if (!skipping) {
				const size_t take = static_cast<size_t>(stop - p);
				if (line.size() + take > LINE_LIMIT) {
					say("%sline %ld is longer than %zu characters: skipped", prefix.c_str(),
					    number, LINE_LIMIT);
					r.faulty = true;
					skipping = true;
					line.clear();
				} else {
					line.append(p, take);
				}
			}
			if (nl == nullptr)
				break;
			if (!skipping)
				hex_line(r, line.data(), line.size(), prefix + "line " + std::to_string(number));
			line.clear();
			skipping = false;
			number++;
			p = nl + 1;
		}
	}
	if (!skipping && !line.empty())
		hex_line(r, line.data(), line.size(), prefix + "line " + std::to_string(number));
}

/* A file named on the command line; false (reported) when it cannot be opened. */
int open_input(run &r, const char *path)
{
	int fd;
	do
		fd = open(path, O_RDONLY | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	if (fd < 0) {
		say("cannot open %s: %s", name(path).c_str(), strerror(errno));
		r.faulty = true;
	}
	return fd;
}

/* A file of hex lines, or an argument that is not hex and names no file. */
void hex_file(run &r, const char *path, int index)
{
	int fd;
	do
		fd = open(path, O_RDONLY | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	if (fd < 0 && errno == ENOENT) {
		say("argument %d is not hex, nor a file: %s", index, echo(path, strlen(path)).c_str());
		r.faulty = true;
		return;
	}
	if (fd < 0) {
		say("cannot open %s: %s", name(path).c_str(), strerror(errno));
		r.faulty = true;
		return;
	}
	hex_input(r, fd, path);
	close(fd);
}

/* One raw payload: the whole of a file ("-": standard input), at most PAYLOAD_LIMIT bytes. */
void binary_file(run &r, const char *path)
{
	const bool std_in = strcmp(path, "-") == 0;
	const std::string shown = std_in ? "standard input" : name(path);
	const int fd = std_in ? 0 : open_input(r, path);
	if (fd < 0)
		return;
	std::vector<uint8_t> bytes(PAYLOAD_LIMIT + 1);
	size_t have = 0;
	bool failed = false;
	while (have < bytes.size()) {
		const ssize_t n = read_some(fd, reinterpret_cast<char *>(bytes.data()) + have, bytes.size() - have);
		if (n < 0) {
			say("cannot read %s: %s", shown.c_str(), strerror(errno));
			failed = true;
			break;
		}
		if (n == 0)
			break;
		have += static_cast<size_t>(n);
	}
	if (!std_in)
		close(fd);
	if (!failed && have > PAYLOAD_LIMIT) {
		say("%s is larger than %zu bytes: skipped", shown.c_str(), PAYLOAD_LIMIT);
		failed = true;
	}
	if (failed) {
		r.faulty = true;
		return;
	}
	bytes.resize(have);
	bytes.shrink_to_fit();
	payload(r, std::move(bytes));
}

[[noreturn]] void usage_error(const std::string &message)
{
	fprintf(stderr, "%s: %s\n%s", PROG, message.c_str(), USAGE);
	exit(2);
}

/* An input named on the command line, in order. */
struct input {
	enum { HEX, FILE_OF_HEX, STDIN, BINARY } kind;
	const char *arg;
	int index;
};

int tool_main(int argc, char **argv)
{
	run r;
	std::vector<input> inputs;
	bool options = true;

	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (options && a[0] == '-' && a[1] != '\0') {
			if (strcmp(a, "--") == 0) {
				options = false;
			} else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
				put(USAGE, strlen(USAGE));
				return 0;
			} else if (strcmp(a, "--version") == 0) {
				const std::string v = std::string(PROG) + " " + TARNWICK_VERSION + "\n";
				put(v.data(), v.size());
				return 0;
			} else if (strcmp(a, "--join") == 0) {
				r.join = true;
			} else if (strcmp(a, "--binary") == 0) {
				if (i + 1 >= argc)
					usage_error("option --binary needs a FILE");
				inputs.push_back(input{input::BINARY, argv[++i], i});
			} else if (strncmp(a, "--binary=", 9) == 0) {
				if (a[9] == '\0')
					usage_error("option --binary needs a FILE");
				inputs.push_back(input{input::BINARY, a + 9, i});
			} else {
				usage_error("unknown option " + echo(a, strlen(a)));
			}
			continue;
		}
		std::vector<uint8_t> ignored;
		if (strcmp(a, "-") == 0)
			inputs.push_back(input{input::STDIN, a, i});
		else if (blank(a, strlen(a)) || parse_hex(a, strlen(a), ignored))
			inputs.push_back(input{input::HEX, a, i});
		else
			inputs.push_back(input{input::FILE_OF_HEX, a, i});
	}
	if (inputs.empty())
		inputs.push_back(input{input::STDIN, "-", 0});

	/* Nothing could be seen: say so before reading anything. */
	if (fcntl(1, F_GETFL) < 0)
		write_failed(errno);

	for (const input &in : inputs) {
		switch (in.kind) {
		case input::HEX:
			hex_line(r, in.arg, strlen(in.arg), "argument " + std::to_string(in.index));
			break;
		case input::FILE_OF_HEX:
			hex_file(r, in.arg, in.index);
			break;
		case input::STDIN:
			hex_input(r, 0, nullptr);
			break;
		case input::BINARY:
			binary_file(r, in.arg);
			break;
		}
	}
	if (r.join)
		decode_joined(r);
	if (fflush(stdout) != 0)
		write_failed(errno);
	if (fclose(stdout) != 0)
		write_failed(errno);
	return r.faulty ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	try {
		return tool_main(argc, argv);
	} catch (const std::bad_alloc &) {
		say("out of memory");
	} catch (const std::exception &e) {
		say("%s", e.what());
	}
	return 2;
}
