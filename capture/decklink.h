/*
 * The DeckLink SDK as the service sees it.  A build configured with
 * DECKLINK_SDK_DIR compiles against the vendor's DeckLinkAPI.h; every other
 * build uses the project's own declarations, which have the driver's
 * virtual-table layout and which the simulated card implements, so both
 * builds call the same slots and either binary runs on the driver's
 * library.  Every test run compiles the vendor branch against a stand-in
 * header (tests/capture/vendor_sdk/DeckLinkAPI.h).  Either way
 * CreateDeckLinkIteratorInstance() is the project's loader
 * (capture/decklink_loader.cpp).
 */
#ifndef TARNWICK_CAPTURE_DECKLINK_H
#define TARNWICK_CAPTURE_DECKLINK_H

#ifdef TARNWICK_VENDOR_SDK
#include <DeckLinkAPI.h>
#else
#include "capture/decklink_sdk.h"
#endif

#include <cstring>

/* The name of the SDK library and the versioned factory it exports. */
#define DECKLINK_API_LIBRARY "libDeckLinkAPI.so"
#define DECKLINK_API_FACTORY "CreateDeckLinkIteratorInstance_0004"

/* True when two interface identifiers are the same 16 bytes. */
static inline bool decklink_iid_equal(const REFIID &a, const REFIID &b)
{
	return std::memcmp(&a, &b, sizeof(REFIID)) == 0;
}

#endif
