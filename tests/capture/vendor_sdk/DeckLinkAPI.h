/*
 * A stand-in for the vendor's DeckLinkAPI.h, so that the vendor branch of
 * capture/decklink.h is compiled in every test run: it offers the
 * project's own declarations, which have the driver's layout.
 */
#ifndef TARNWICK_TESTS_VENDOR_SDK_DECKLINKAPI_H
#define TARNWICK_TESTS_VENDOR_SDK_DECKLINKAPI_H

#include "capture/decklink_sdk.h"

#endif
