#include <gtest/gtest.h>

#include <cerrno>

#include "core/app_context.h"

TEST(AppContext, CreateGivesAZeroFilledRecordAndDestroyClearsThePointer)
{
	app_context *ctx = nullptr;
	ASSERT_EQ(0, app_context_create(&ctx));
	ASSERT_NE(nullptr, ctx);

	EXPECT_EQ(0, ctx->opt_device);
	EXPECT_EQ(0, ctx->opt_mode);
	for (int i = 0; i < APP_VANC_PAYLOAD_SIZE; i++)
		ASSERT_EQ(0, ctx->vanc_payload[i]) << "vanc_payload[" << i << "]";
	EXPECT_EQ(0, ctx->opt_port);
	EXPECT_EQ(0, ctx->opt_cpu_affinity);
	EXPECT_EQ(0, ctx->opt_realtime_io);
	EXPECT_EQ(0, ctx->opt_realtime_cpu);
	EXPECT_EQ(nullptr, ctx->stop_requests);
	EXPECT_EQ(0, ctx->opt_debug);
	EXPECT_EQ(0, ctx->opt_demonize);
	EXPECT_EQ(0, ctx->opt_nodemonize);
	EXPECT_STREQ("", ctx->opt_file_path);
	EXPECT_STREQ("", ctx->opt_log_file_name);
	EXPECT_EQ(0, ctx->opt_log_rotate_interval);
	EXPECT_EQ(4000, ctx->opt_min_pre_roll) << "the one default the record holds";

	EXPECT_EQ(0, app_context_destroy(&ctx));
	EXPECT_EQ(nullptr, ctx);
	/* A second destroy finds no record: -ENOMEM, nothing freed (ASan would see a double free). */
	EXPECT_EQ(-ENOMEM, app_context_destroy(&ctx));
	EXPECT_EQ(nullptr, ctx);
}

TEST(AppContext, NullReferencesAreRefused)
{
	EXPECT_EQ(-EINVAL, app_context_create(nullptr));
	EXPECT_EQ(-EINVAL, app_context_destroy(nullptr));
}
