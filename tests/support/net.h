/*
 * Loopback HTTP for the tests of the metrics listener and of a real
 * Prometheus server: a free port, one GET, the body of a 200 answer.
 * Header only, for the benchmarks too.
 */
#ifndef TARNWICK_TESTS_SUPPORT_NET_H
#define TARNWICK_TESTS_SUPPORT_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

/* 127.0.0.1:port as a socket address. */
inline struct sockaddr_in support_loopback(int port)
{
	struct sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

/* A TCP port nothing listens on now on 127.0.0.1 (the kernel's pick, released); -1 on failure. */
inline int support_free_port(void)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in a = support_loopback(0);
	socklen_t len = sizeof a;
	int port = -1;
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
	    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
		port = ntohs(a.sin_port);
	close(fd);
	return port;
}

/*
 * GET target (path and query) from 127.0.0.1:port over HTTP/1.0; the whole
 * response, head and body; empty when nothing answers.
 */
inline std::string support_http_get(int port, const std::string &target)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return "";
	struct sockaddr_in a = support_loopback(port);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return "";
	}
	const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
	(void)!write(fd, req.data(), req.size());
	std::string out;
	char buf[8192];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	close(fd);
	return out;
}

/* The body of response when its status is 200; empty otherwise. */
inline std::string support_http_body(const std::string &response)
{
	const size_t body = response.find("\r\n\r\n");
	if (response.rfind("HTTP/1.", 0) != 0 || response.find(" 200 ") > 12 || body == std::string::npos)
		return "";
	return response.substr(body + 4);
}

#endif
