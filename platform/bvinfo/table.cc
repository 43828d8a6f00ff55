// The program's table of identifiers: entries in the order of their names'
// bytes, in one block that grows with realloc, so that nothing throws.
#include "platform/bvinfo/table.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bvinfo::table {

namespace {

// Owns both strings, each a heap copy made by copy_of() and freed by set() or clear(). The plain
// fields let realloc and memmove move entries as bytes.
struct Entry {
    char *name;
    size_t name_size;
    char *swid;
    size_t swid_size;
};

// Guards the entries. The count is also kept apart, so that a lookup in an
// empty table, the usual case, takes no lock.
std::mutex g_mutex;
Entry *g_entries = nullptr;
// The first g_count of g_capacity slots are in use, sorted by name with no name twice; the binary
// search relies on that order.
size_t g_count = 0, g_capacity = 0;
std::atomic<size_t> g_published_count{0};

int compare(const Entry &e, std::string_view name) {
    return std::string_view(e.name, e.name_size).compare(name);
}

// The first entry whose name is not below `name`.
size_t lower_bound(std::string_view name) {
    // The caller holds g_mutex. Entries before lo sort below `name`, those from hi on do not. With
    // a, c, e and the name d: mid 1 (c) sets lo to 2, mid 2 (e) sets hi to 2, and 2 is returned; a
    // result of g_count means that every name is below.
    size_t lo = 0, hi = g_count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (compare(g_entries[mid], name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

char *copy_of(const char *s, size_t n) {
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (!p) return nullptr;
    std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

}  // namespace

Found look_up(std::string_view name, Text &swid) {
    if (g_published_count.load(std::memory_order_acquire) == 0) return Found::no;
    std::lock_guard<std::mutex> lock(g_mutex);
    const size_t i = lower_bound(name);
    if (i == g_count || compare(g_entries[i], name) != 0) return Found::no;
    // Copied out under the lock, because a later set() or clear() may free the entry's string.
    return swid.assign({g_entries[i].swid, g_entries[i].swid_size}) ? Found::yes : Found::out_of_memory;
}

int set(std::string_view name, const char *swid) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const size_t i = lower_bound(name);
    const bool there = i < g_count && compare(g_entries[i], name) == 0;
    if (!swid) {
        if (!there) return 0;
        std::free(g_entries[i].name);
        std::free(g_entries[i].swid);
        std::memmove(g_entries + i, g_entries + i + 1, (g_count - i - 1) * sizeof(Entry));
        g_published_count.store(--g_count, std::memory_order_release);
        return 0;
    }
    const size_t swid_size = std::strlen(swid);
    // Copied before anything changes, so that ENOMEM leaves an existing entry with its old
    // identifier.
    char *copy = copy_of(swid, swid_size);
    if (!copy) return ENOMEM;
    if (there) {
        std::free(g_entries[i].swid);
        g_entries[i].swid = copy;
        g_entries[i].swid_size = swid_size;
        return 0;
    }
    char *name_copy = copy_of(name.data(), name.size());
    if (!name_copy) {
        std::free(copy);
        return ENOMEM;
    }
    if (g_count == g_capacity) {
        // Capacity goes 8, 16, 32 and so on. A failed realloc leaves the old block valid, so
        // g_entries is replaced only on success.
        const size_t capacity = g_capacity ? 2 * g_capacity : 8;
        auto *grown = static_cast<Entry *>(std::realloc(g_entries, capacity * sizeof(Entry)));
        if (!grown) {
            std::free(copy);
            std::free(name_copy);
            return ENOMEM;
        }
        g_entries = grown;
        g_capacity = capacity;
    }
    // Opens slot i and keeps the order: with 3 entries and i = 1, entries 1 and 2 move to 2 and 3.
    std::memmove(g_entries + i + 1, g_entries + i, (g_count - i) * sizeof(Entry));
    g_entries[i] = {name_copy, name.size(), copy, swid_size};
    g_published_count.store(++g_count, std::memory_order_release);
    return 0;
}

void clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < g_count; ++i) {
        std::free(g_entries[i].name);
        std::free(g_entries[i].swid);
    }
    // The block and g_capacity stay for later calls of set().
    g_count = 0;
    g_published_count.store(0, std::memory_order_release);
}

}  // namespace bvinfo::table
