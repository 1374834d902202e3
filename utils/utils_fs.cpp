#include "utils/utils_fs.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "log/log.h"
#include "utils/utils_str.h"

#define UTILS_PATH_SIZE 4096

/* strerror is not thread-safe; the GNU strerror_r gives the same text without a shared buffer. */
namespace {
struct err_text {
	char buf[128];
	const char *text;
	explicit err_text(int e) : buf{}, text(strerror_r(e, buf, sizeof(buf))) {}
};
} // namespace

int64_t utils_timeval_diff_us(const struct timeval *a, const struct timeval *b)
{
	return (static_cast<int64_t>(a->tv_sec) - b->tv_sec) * 1000000 +
	       (static_cast<int64_t>(a->tv_usec) - b->tv_usec);
}

int utils_mkdir_p(char *path, int mode)
{
	if (!path[0])
		return 0;
	/* From index 1: a leading '/' must not cause an attempt on the empty name. */
	for (char *p = path + 1; *p; p++) {
		if (*p != '/')
			continue;
		*p = '\0';
		/* A failure here shows through the final mkdir. */
		(void)mkdir(path, static_cast<mode_t>(mode));
		*p = '/';
	}
	if (mkdir(path, static_cast<mode_t>(mode)) == 0 || errno == EEXIST)
		return 0;
	return -errno;
}

/*
 * Removes one entry of the directory path.  Its result is only for the
 * reader: like every failure below the top level, it is logged and reaches
 * the caller of utils_rmdir_r only through that directory's final rmdir.
 */
static int rmdir_entry(const char *path, const char *name)
{
	char *entry = static_cast<char *>(malloc(UTILS_PATH_SIZE));
	if (!entry) {
		log_put(LOG_ERR, "utils_rmdir_r: no memory for the path of %s/%s", path, name);
		return -ENOMEM;
	}
	int r = 0;
	const int n = snprintf(entry, UTILS_PATH_SIZE, "%s/%s", path, name);
	if (n < 0 || n >= UTILS_PATH_SIZE) {
		/* A cut path may name another file: never act on it. */
		log_put(LOG_ERR, "utils_rmdir_r: path of %s/%s is longer than %d characters, skipped",
			path, name, UTILS_PATH_SIZE - 1);
		r = -ENAMETOOLONG;
	} else {
		struct stat st;
		if (lstat(entry, &st) != 0) {
			r = -errno;
			log_put(LOG_ERR, "utils_rmdir_r: stat(%s) failed, errno=%d", entry, r);
		} else if (S_ISDIR(st.st_mode)) {
			r = utils_rmdir_r(entry);
		} else if (remove(entry) == 0) {
			log_put(LOG_ERR, "utils_rmdir_r: remove(%s)", entry);
		} else {
			r = -errno;
			log_put(LOG_ERR, "utils_rmdir_r: remove(%s) failed, errno=%d (%s)", entry, r,
				err_text(-r).text);
		}
	}
	free(entry);
	return r;
}

int utils_rmdir_r(const char *path)
{
	/*
	 * O_NOFOLLOW: a link given as path, or a directory swapped for a link
	 * after its lstat, is not followed, so nothing outside the tree is removed.
	 */
	DIR *dir = nullptr;
	int e = 0;
	const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		e = errno;
	} else if (!(dir = fdopendir(fd))) {
		e = errno;
		close(fd);
	}
	if (!dir) {
		log_put(LOG_ERR, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", path, -e,
			err_text(e).text);
		return -e;
	}
	while (const struct dirent *de = readdir(dir)) {
		if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
			continue;
		(void)rmdir_entry(path, de->d_name);
	}
	closedir(dir);
	if (rmdir(path) != 0) {
		e = errno;
		log_put(LOG_ERR, "utils_rmdir_r: rmdir(%s) failed, errno=%d (%s)", path, -e,
			err_text(e).text);
		return -e;
	}
	log_put(LOG_ERR, "utils_rmdir_r: rmdir(%s)", path);
	return 0;
}

int utils_load_file(const char *path, uint8_t **data, int32_t *size)
{
	struct stat st;
	if (stat(path, &st) != 0) {
		const int e = errno;
		log_put(LOG_ERR, "utils_load_file: stat(%s) failed, r=%d: %s", path, e, err_text(e).text);
		return -e;
	}
	if (!S_ISREG(st.st_mode))
		return -ENOENT;
	/* The size is stored in 32 bits: a larger file would come back with a wrong size. */
	if (st.st_size > INT32_MAX) {
		log_put(LOG_ERR, "utils_load_file: '%s' is too large (%lld bytes)", path,
			static_cast<long long>(st.st_size));
		return -EFBIG;
	}
	FILE *f = fopen(path, "rb");
	if (!f) {
		const int e = errno;
		log_put(LOG_ERR, "utils_load_file: failed to open '%s'", path);
		return -e;
	}
	const size_t len = static_cast<size_t>(st.st_size);
	/*
	 * One byte more, zero, so the contents serve as a terminated text.  Only
	 * the file size is read: a file that grew meanwhile must not overwrite
	 * the terminator.
	 */
	auto *buf = static_cast<uint8_t *>(calloc(len + 1, 1));
	/* A file that shrank meanwhile gives what it still holds. */
	size_t got = buf ? fread(buf, 1, len, f) : len;
	fclose(f);
	*data = buf;
	*size = static_cast<int32_t>(got);
	return 0;
}

int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total)
{
	struct statvfs vfs;
	if (statvfs(path, &vfs) != 0)
		return -errno;
	*avail = static_cast<uint64_t>(vfs.f_bsize) * vfs.f_bavail;
	*total = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks;
	return 0;
}

char *utils_find_near_exe(char *buf, int size, const char *name, ...)
{
	const size_t cap = size > 0 ? static_cast<size_t>(size) : 0;
	/* Zero-filled and one byte longer than the read, so always terminated. */
	char exe[UTILS_PATH_SIZE + 1] = {};
	(void)!readlink("/proc/self/exe", exe, UTILS_PATH_SIZE);
	char *slash = strrchr(exe, '/');
	if (slash)
		slash[1] = '\0';
	else
		exe[0] = '\0';

	va_list ap;
	va_start(ap, name);
	while (const char *sub = va_arg(ap, const char *)) {
		const int n = snprintf(buf, cap, "%s%s/%s", exe, sub, name);
		/* A cut candidate may name another file: skip it. */
		if (n < 0 || static_cast<size_t>(n) >= cap)
			continue;
		struct stat st;
		if (stat(buf, &st) == 0) {
			va_end(ap);
			return buf;
		}
	}
	va_end(ap);
	strlcpy(buf, name, cap);
	return buf;
}
