/*
 * Reading --metrics-listen's address.  See metrics/metrics.h.  Apart from
 * the server, so that the option parser can check the text without the
 * Prometheus client.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "metrics/metrics.h"

namespace {

bool port_text(const char *text, uint16_t *port)
{
	if (text[0] == '\0' || strlen(text) > 5)
		return false;
	unsigned long v = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + static_cast<unsigned long>(*p - '0');
	}
	if (v < 1 || v > 65535)
		return false;
	*port = static_cast<uint16_t>(v);
	return true;
}

} // namespace

int metrics_parse_listen(const char *text, metrics_listen *out)
{
	if (text == nullptr || out == nullptr)
		return -EINVAL;
	*out = metrics_listen{};
	const char *colon = strrchr(text, ':');
	if (colon == nullptr) {
		out->family = AF_INET;
		strcpy(out->host, "127.0.0.1");
		if (!port_text(text, &out->port))
			return -EINVAL;
	} else {
		size_t len = static_cast<size_t>(colon - text);
		const char *host = text;
		if (text[0] == '[') {
			if (len < 3 || text[len - 1] != ']')
				return -EINVAL;
			host = text + 1;
			len -= 2;
			out->family = AF_INET6;
		} else {
			out->family = AF_INET;
		}
		if (len == 0 || len >= sizeof out->host)
			return -EINVAL;
		memcpy(out->host, host, len);
		out->host[len] = '\0';
		unsigned char addr[sizeof(struct in6_addr)];
		if (inet_pton(out->family, out->host, addr) != 1 || !port_text(colon + 1, &out->port))
			return -EINVAL;
	}
	snprintf(out->server, sizeof out->server, out->family == AF_INET6 ? "[%s]:%u" : "%s:%u",
		 out->host, static_cast<unsigned>(out->port));
	return 0;
}

