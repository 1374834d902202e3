/*
 * Counts the heap allocations made through operator new, per thread, by
 * replacing the global operator new and delete.  Include it in exactly one
 * source file of a binary (a test or the benchmarks).  support_allocations()
 * gives the calling thread's count so far.  While support_alloc_attributing
 * is set on a thread, support_own_allocations() leaves out its allocations
 * called from the card's library (libDeckLinkAPI.so: the simulator here,
 * the driver's on a real card), whose objects are its own affair; the look
 * up costs, so it is off elsewhere.  Memory comes from malloc, as the
 * library's own operator new does.
 */
#ifndef TARNWICK_TESTS_SUPPORT_ALLOC_COUNT_H
#define TARNWICK_TESTS_SUPPORT_ALLOC_COUNT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>

static thread_local uint64_t support_alloc_count;
static thread_local uint64_t support_alloc_card;
static thread_local bool support_alloc_attributing;

static inline uint64_t support_allocations(void)
{
	return support_alloc_count;
}

static inline uint64_t support_own_allocations(void)
{
	return support_alloc_count - support_alloc_card;
}

/* Counts one allocation asked for at the return address caller. */
static inline void support_alloc_counted(const void *caller)
{
	support_alloc_count++;
	Dl_info info;
	if (support_alloc_attributing && dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
	    strstr(info.dli_fname, "libDeckLinkAPI") != nullptr)
		support_alloc_card++;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size)
{
	support_alloc_counted(__builtin_return_address(0));
	if (void *p = malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}
void *operator new[](size_t size)
{
	support_alloc_counted(__builtin_return_address(0));
	if (void *p = malloc(size ? size : 1))
		return p;
	throw std::bad_alloc();
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
	support_alloc_counted(__builtin_return_address(0));
	return malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
	support_alloc_counted(__builtin_return_address(0));
	return malloc(size ? size : 1);
}
void operator delete(void *p) noexcept
{
	free(p);
}
void operator delete[](void *p) noexcept
{
	free(p);
}
void operator delete(void *p, size_t) noexcept
{
	free(p);
}
void operator delete[](void *p, size_t) noexcept
{
	free(p);
}
#pragma GCC diagnostic pop

#endif
