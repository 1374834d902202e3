/*
 * Fuzz target: the options-file reader and the option parser on arbitrary
 * file contents.  The record's texts must stay terminated whatever the
 * file holds.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/app_context.h"
#include "app/opts.h"

static std::string file_path;
static int null_fd = -1;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	char tmpl[] = "/tmp/tw_opts_fuzz_XXXXXX";
	int fd = mkstemp(tmpl);
	if (fd < 0)
		return 0;
	close(fd);
	file_path = tmpl;
	null_fd = open("/dev/null", O_WRONLY);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (file_path.empty())
		return 0;
	FILE *f = fopen(file_path.c_str(), "wb");
	if (!f)
		return 0;
	fwrite(data, 1, size, f);
	fclose(f);

	app_context *ctx = nullptr;
	if (app_context_create(&ctx) != 0)
		return 0;
	std::string arg0 = "tarnwick", arg1 = file_path;
	char *argv[] = {arg0.data(), arg1.data(), nullptr};
	/* Usage texts and error messages are the parser's output, not the fuzzer's. */
	fflush(stderr);
	int saved = dup(2);
	if (null_fd >= 0)
		dup2(null_fd, 2);
	opts_parse(ctx, 2, argv);
	fflush(stderr);
	if (saved >= 0) {
		dup2(saved, 2);
		close(saved);
	}
	if (memchr(ctx->opt_log_file_name, '\0', sizeof ctx->opt_log_file_name) == nullptr ||
	    memchr(ctx->opt_file_path, '\0', sizeof ctx->opt_file_path) == nullptr)
		__builtin_trap();
	app_context_destroy(&ctx);
	return 0;
}
