/*
 * Moving a log file aside.  See log/log_rotate.h.
 */
#include "log/log_rotate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr size_t name_size = 4096;
/* Clashing rotated names tried before the file is left in place. */
constexpr int counter_max = 1000;

} // namespace

int log_rotate_aside(const char *path, int64_t now)
{
	struct stat st;
	/* A symbolic link is not a regular file here: it stays where it is. */
	if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
		return -ENOENT;
	size_t len = strnlen(path, name_size);
	if (len + LOG_ROTATION_SUFFIX_LEN > name_size - 1)
		return -ENAMETOOLONG;
	char rotated[name_size];
	memcpy(rotated, path, len);
	time_t t = static_cast<time_t>(now);
	struct tm tm;
	localtime_r(&t, &tm);
	if (strftime(rotated + len, name_size - len, "-%Y%m%d_%H%M%S", &tm) != LOG_ROTATION_SUFFIX_LEN)
		return -ENAMETOOLONG;
	const size_t base = len + LOG_ROTATION_SUFFIX_LEN;
	for (int counter = 0; counter <= counter_max; counter++) {
		if (counter > 0) {
			int n = snprintf(rotated + base, name_size - base, ".%d", counter);
			if (n < 0 || static_cast<size_t>(n) >= name_size - base)
				return -ENAMETOOLONG;
		}
		if (renameat2(AT_FDCWD, path, AT_FDCWD, rotated, RENAME_NOREPLACE) == 0)
			return 0;
		if (errno == EEXIST)
			continue;
		if (errno != EINVAL && errno != ENOSYS)
			return -errno;
		/* A file system without the no-replace rename: look first. */
		struct stat taken;
		if (lstat(rotated, &taken) == 0)
			continue;
		return rename(path, rotated) == 0 ? 0 : -errno;
	}
	return -EEXIST;
}

void log_make_parents(const char *path)
{
	char part[name_size];
	for (size_t i = 1; i < name_size - 1 && path[i] != '\0'; i++) {
		if (path[i] != '/')
			continue;
		memcpy(part, path, i);
		part[i] = '\0';
		mkdir(part, 0755);
	}
}
