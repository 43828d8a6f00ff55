/*
 * Wraps glibc's malloc and free for the whole test program, steered by two process-wide one-shot
 * atomics and a per-thread call counter.
 */
#include "tests/support/alloc_hooks.h"

#include <atomic>

#ifndef BVTEST_NO_ALLOC_HOOKS
extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);
#endif

namespace {
std::atomic<size_t> g_fail_size{0};
std::atomic<const void *> g_watched{nullptr};
thread_local unsigned long t_count = 0;
}  // namespace

namespace alloc {

#ifdef BVTEST_NO_ALLOC_HOOKS
bool available() { return false; }
#else
bool available() { return true; }
#endif

void fail_next(size_t size) { g_fail_size.store(size); }
void watch_free(const void *p) { g_watched.store(p); }
unsigned long count() { return t_count; }

}  // namespace alloc

#ifndef BVTEST_NO_ALLOC_HOOKS
extern "C" void *malloc(size_t size) {
    ++t_count;
    size_t want = size;
    // A match also resets the size to 0, so just one call fails.
    if (size != 0 && g_fail_size.compare_exchange_strong(want, 0)) return nullptr;
    return __libc_malloc(size);
}

extern "C" void free(void *p) {
    const void *w = p;
    // The exchange ends the watch first, so frees made while recording the event are not reported.
    if (p && g_watched.compare_exchange_strong(w, nullptr)) fake_note_free();
    __libc_free(p);
}
#endif
