#include "core/app_context.h"

#include <cerrno>
#include <cstdlib>

int32_t app_context_create(app_context **out)
{
	if (!out)
		return -EINVAL;
	/* calloc, so the record is zero-filled: numbers 0, texts empty, pointer null. */
	auto *ctx = static_cast<app_context *>(calloc(1, sizeof(app_context)));
	if (!ctx)
		return -ENOMEM;
	/* Options files do not reset it: its default is the record's. */
	ctx->opt_min_pre_roll = APP_DEFAULT_MIN_PRE_ROLL;
	*out = ctx;
	return 0;
}

int32_t app_context_destroy(app_context **ref)
{
	if (!ref)
		return -EINVAL;
	app_context *ctx = *ref;
	/* Cleared before the free, so the owner never holds a dangling pointer. */
	*ref = nullptr;
	if (!ctx)
		return -ENOMEM;
	free(ctx);
	return 0;
}
