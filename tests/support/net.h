/*
 * Loopback HTTP for the tests of the metrics listener and of a real
 * Prometheus server: a free port, one GET, the body of a 200 answer.
 */
#ifndef TARNWICK_TESTS_SUPPORT_NET_H
#define TARNWICK_TESTS_SUPPORT_NET_H

#include <string>

/* A TCP port nothing listens on now on 127.0.0.1 (the kernel's pick, released). */
int support_free_port(void);

/*
 * GET target (path and query) from 127.0.0.1:port over HTTP/1.0; the whole
 * response, head and body; empty when nothing answers.
 */
std::string support_http_get(int port, const std::string &target);

/* The body of response when its status is 200; empty otherwise. */
std::string support_http_body(const std::string &response);

#endif
