/* A library under the SDK library's name that lacks the SDK's factory. */
extern "C" __attribute__((visibility("default"))) int tarnwick_not_the_sdk(void)
{
	return 0;
}
