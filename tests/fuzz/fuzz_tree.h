/*
 * A temporary directory of options files for the options fuzz targets:
 * files f0 .. f7, hard links g0 .. g7 to them (the same file by another
 * name), a FIFO "p", a link "z" to /dev/zero and a directory "d".  Each
 * parse runs with the directory as its working directory, so the names
 * in the fuzzed arguments and files reach only these; '/' is turned into
 * '_' by the targets, so no other file can be named.
 */
#ifndef TARNWICK_TESTS_FUZZ_FUZZ_TREE_H
#define TARNWICK_TESTS_FUZZ_FUZZ_TREE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_context.h"
#include "app/opts.h"

constexpr int FUZZ_TREE_FILES = 8;

struct fuzz_tree {
	std::string dir;
	int home = -1;    /* the working directory to return to */
	int null_fd = -1; /* stderr during a parse */
};

inline fuzz_tree &the_tree()
{
	static fuzz_tree t;
	return t;
}

inline std::string fuzz_tree_path(const char *name)
{
	return the_tree().dir + "/" + name;
}

inline void fuzz_tree_write(int i, const char *text, size_t size)
{
	std::string name = "f" + std::to_string(i);
	FILE *f = fopen(fuzz_tree_path(name.c_str()).c_str(), "wb");
	if (!f)
		return;
	fwrite(text, 1, size, f);
	fclose(f);
}

/* Creates the directory; false when the environment does not allow it. */
inline bool fuzz_tree_init(void)
{
	fuzz_tree &t = the_tree();
	char tmpl[] = "/tmp/tw_opts_tree_XXXXXX";
	if (!mkdtemp(tmpl))
		return false;
	t.dir = tmpl;
	for (int i = 0; i < FUZZ_TREE_FILES; i++) {
		fuzz_tree_write(i, "", 0);
		std::string f = fuzz_tree_path(("f" + std::to_string(i)).c_str());
		std::string g = fuzz_tree_path(("g" + std::to_string(i)).c_str());
		if (link(f.c_str(), g.c_str()) != 0)
			return false;
	}
	if (mkfifo(fuzz_tree_path("p").c_str(), 0600) != 0 ||
	    symlink("/dev/zero", fuzz_tree_path("z").c_str()) != 0 ||
	    mkdir(fuzz_tree_path("d").c_str(), 0700) != 0)
		return false;
	t.home = open(".", O_RDONLY | O_DIRECTORY);
	t.null_fd = open("/dev/null", O_WRONLY);
	return t.home >= 0 && t.null_fd >= 0;
}

/* Turns '/' into '_': names stay inside the directory. */
inline void fuzz_tree_confine(std::string &s)
{
	for (char &c : s)
		if (c == '/')
			c = '_';
}

inline void fuzz_must(bool ok)
{
	if (!ok)
		__builtin_trap();
}

/* opts_parse in the directory, its messages sent to /dev/null. */
inline int32_t fuzz_tree_parse(app_context *ctx, int argc, char **argv)
{
	fuzz_tree &t = the_tree();
	fflush(stderr);
	int saved = dup(2);
	dup2(t.null_fd, 2);
	fuzz_must(chdir(t.dir.c_str()) == 0);
	int32_t rc = opts_parse(ctx, argc, argv);
	fuzz_must(fchdir(t.home) == 0);
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	return rc;
}

/* What every parse must leave: terminated texts that fit, a recorded file that exists. */
inline void fuzz_tree_check(const app_context &ctx, int32_t rc)
{
	fuzz_must(rc == 0 || rc == -1);
	fuzz_must(memchr(ctx.opt_log_file_name, '\0', sizeof ctx.opt_log_file_name) != nullptr);
	fuzz_must(memchr(ctx.opt_file_path, '\0', sizeof ctx.opt_file_path) != nullptr);
	if (ctx.opt_file_path[0] != '\0') {
		struct stat st;
		std::string p = fuzz_tree_path(ctx.opt_file_path);
		fuzz_must(stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode));
	}
	/* Each file read adds at most 4095 arguments. */
	fuzz_must(ctx.opt_debug >= 0 && ctx.opt_debug <= OPTS_MAX_FILES_PER_PARSE * 4095);
}

#endif
