// Allocation hooks of the test programs: the test program defines malloc
// and free itself (forwarding to the C library's), so that a test can make
// one allocation of the library fail for real, watch a block being freed,
// and count allocations. Sanitizer runtimes own malloc themselves; there the
// hooks are absent and available() is false.
#pragma once

#include <cstddef>

namespace alloc {

bool available();

// The next malloc of exactly `size` bytes, on any thread, returns null.
void fail_next(size_t size);

// free(p) of this block is reported to the fake transport as an event.
void watch_free(const void *p);

// Number of malloc calls made by this thread so far.
unsigned long count();

}  // namespace alloc

// Defined by the fake transport: the watched block was freed.
void fake_note_free();
