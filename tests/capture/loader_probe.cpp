/*
 * Runs the service's loader twice in a process of its own, without any
 * path to the simulator built in, and writes what each call gave on stdout
 * ("iterator" or "null", one word per call).  The loader writes its own
 * failure message on stderr.
 */
#include <cstdio>

#include "capture/decklink.h"

int main()
{
	for (int call = 0; call < 2; call++) {
		IDeckLinkIterator *iter = CreateDeckLinkIteratorInstance();

		printf("%s%s", call ? " " : "", iter != nullptr ? "iterator" : "null");
		if (iter != nullptr)
			iter->Release();
	}
	printf("\n");
	return 0;
}
