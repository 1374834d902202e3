/*
 * The lock files beside the log and the events file.  See app/file_lock.h.
 */
#include "app/file_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/utils_fs.h"

#define FILE_LOCK_PATH_SIZE 4096

int file_lock_name(char *buf, size_t size, const char *path, bool in_root)
{
	const char *root = in_root && path[0] != '/' ? "/" : "";
	int n = snprintf(buf, size, "%s%s%s", root, path, FILE_LOCK_SUFFIX);

	if (n < 0 || static_cast<size_t>(n) >= size) {
		if (size > 0)
			buf[0] = '\0';
		return -ENAMETOOLONG;
	}
	return 0;
}

/* The directories above path, made the way the log writer makes its own. */
static void make_parents(const char *path)
{
	char dir[FILE_LOCK_PATH_SIZE];
	const char *slash = strrchr(path, '/');

	if (slash == nullptr || slash == path || static_cast<size_t>(slash - path) >= sizeof dir)
		return;
	memcpy(dir, path, static_cast<size_t>(slash - path));
	dir[slash - path] = '\0';
	/* A failure shows through the open that follows. */
	(void)utils_mkdir_p(dir, 0755);
}

static bool same_file(int a, int b)
{
	struct stat sa, sb;

	return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int file_lock_take(const char *lock_path, int held)
{
	struct stat st;

	make_parents(lock_path);
	int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
	if (fd < 0)
		return -errno;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return -EINVAL;
	}
	/* A second lock of this process's own on the same file would refuse itself. */
	if (held >= 0 && same_file(fd, held)) {
		close(fd);
		return held;
	}
	if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		int e = errno;
		close(fd);
		return -e;
	}
	return fd;
}

/* Locks one file's lock file; -EWOULDBLOCK (after the message) when another process has it. */
static int lock_one(const char *path, bool in_root, int *held)
{
	char lock_path[FILE_LOCK_PATH_SIZE];
	int rc = file_lock_name(lock_path, sizeof lock_path, path, in_root);

	if (rc == 0)
		rc = file_lock_take(lock_path, *held);
	if (rc >= 0) {
		*held = rc;
		return 0;
	}
	if (rc == -EWOULDBLOCK) {
		fprintf(stderr, "tarnwick: %s is in use by another process (lock file %s); not started\n", path,
			lock_path);
		return rc;
	}
	char reason[128];
	fprintf(stderr, "tarnwick: cannot lock %s (lock file %s): %s; running without the lock\n", path,
		lock_path, strerror_r(-rc, reason, sizeof reason));
	return 0;
}

int file_lock_service(const char *log_path, const char *events_path, bool in_root)
{
	/* Never closed: the locks last as long as the process. */
	int held = -1;

	if (log_path[0] != '\0' && lock_one(log_path, in_root, &held) != 0)
		return -EWOULDBLOCK;
	if (events_path[0] != '\0' && lock_one(events_path, in_root, &held) != 0)
		return -EWOULDBLOCK;
	return 0;
}
