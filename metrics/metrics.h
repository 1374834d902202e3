/*
 * Prometheus metrics: the health counters (health/health.h), the log's and
 * the events file's loss counters, and build information, served in the
 * text exposition format at GET /metrics by the Prometheus C++ client's
 * HTTP server on threads of its own.
 *
 * The values are read from the counters' atomics when a scrape asks for
 * them (a collectable of our own), so the capture path never touches the
 * client library.  Every counter is exposed from the start, at 0.
 */
#ifndef TARNWICK_METRICS_METRICS_H
#define TARNWICK_METRICS_METRICS_H

#include <cstdint>
#include <string>

/* Where to listen: an IPv4 address, an IPv6 address, and a port. */
struct metrics_listen {
	int family;        /* AF_INET or AF_INET6 */
	char host[64];     /* the address as given, without brackets */
	uint16_t port;     /* 1 to 65535 */
	char server[80];   /* the HTTP server's form: "127.0.0.1:9100", "[::1]:9100" */
};

/*
 * Reads text: "ADDR:PORT" with a dotted IPv4 address, "[ADDR]:PORT" with an
 * IPv6 address, or a bare "PORT", which means 127.0.0.1.  PORT is decimal,
 * 1 to 65535; nothing else is accepted (no host names).  Returns 0 with
 * *out filled, or -EINVAL (*out unspecified).
 */
int metrics_parse_listen(const char *text, metrics_listen *out);

/*
 * Starts serving on where (a text metrics_parse_listen accepts), with
 * version and instance as labels of tarnwick_build_info, and turns on the
 * capture loop's operation counting.  Returns 0; -EINVAL for a text
 * metrics_parse_listen refuses; -EBUSY when already serving; the negated
 * errno of binding the address (-EADDRINUSE, -EACCES, -EADDRNOTAVAIL);
 * -EIO when the server failed to start for another reason.  Nothing is
 * served after a failure.
 */
int metrics_start(const char *where, const char *version, const char *instance);

/* Stops serving and waits for the server's threads.  No-op when not serving. */
void metrics_stop(void);

/* The text a scrape gets now; works whether or not serving (version, instance as given). */
std::string metrics_text(const char *version, const char *instance);

#endif
