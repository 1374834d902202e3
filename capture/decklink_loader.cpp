/*
 * The factory of the DeckLink SDK, defined by the project in every build:
 * it opens the SDK library on first use and hands each call on to the
 * library's versioned entry point.
 */
#include <dlfcn.h>
#include <cstdio>
#include <mutex>

#include "capture/decklink.h"

typedef IDeckLinkIterator *(*decklink_factory)(void);

static std::once_flag load_once;
static decklink_factory factory; /* written once, inside call_once */

static void report_dl_error(void)
{
	const char *msg = dlerror();

	/* A symbol whose value is null resolves without an error text. */
	fprintf(stderr, "%s\n", msg != nullptr ? msg : DECKLINK_API_FACTORY ": null entry point");
}

/*
 * One attempt per process: a library that is missing at the first call
 * stays missing, so the capture loop fails the same way every time rather
 * than picking up a library installed under a running service.
 */
static void load_library(void)
{
	void *lib = dlopen(DECKLINK_API_LIBRARY, RTLD_NOW | RTLD_GLOBAL);

	if (lib == nullptr) {
		report_dl_error();
		return;
	}
	dlerror();
	void *sym = dlsym(lib, DECKLINK_API_FACTORY);
	if (sym == nullptr) {
		report_dl_error();
		dlclose(lib);
		return;
	}
	factory = reinterpret_cast<decklink_factory>(sym);
}

extern "C" IDeckLinkIterator *CreateDeckLinkIteratorInstance(void)
{
	std::call_once(load_once, load_library);
	return factory != nullptr ? factory() : nullptr;
}
