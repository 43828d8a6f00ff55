// The store file as the info library reads it. This file alone is built
// with exceptions: the store's reader reports memory running out by one,
// and it is caught here, at the edge of the library's own code.
#include "platform/bvinfo/store_file.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <bvinfo.h>

#include "common/store/store.h"

namespace bvinfo {

namespace {

// Guards the store file's contents, shared by every thread.
std::mutex g_mutex;
std::optional<bvstore::File> g_store;

std::string store_path() {
    const char *env = std::getenv(bvstore::kPathEnv);
    return env && *env ? env : bvstore::kDefaultPath;
}

}  // namespace

uint32_t look_up_store_file(const char *name, Text &swid, Text &why) noexcept {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::string path = store_path();
        if (!g_store || g_store->path() != path) g_store.emplace(path);
        g_store->refresh();
        if (!g_store->loaded()) {
            const char *env = std::getenv(bvstore::kPathEnv);
            why += "; read ";
            why += g_store->error();
            if (!(env && *env)) {
                why += " (";
                why += bvstore::kPathEnv;
                why += " is not set)";
            }
            why += "; start bootvard with the same MTS_RUNTIME_DIR, or set ";
            why += bvstore::kPathEnv;
            why += " to its store file";
            return BVINFO_ERR_STORE;
        }
        if (auto var = g_store->contents().find(name)) {
            if (!swid.assign(var->swid())) return kStoreOutOfMemory;
            return 0;
        }
        why += "; the store file ";
        why += path;
        why += " does not hold the variable";
        return BVINFO_ERR_UNKNOWN;
    } catch (...) {
        return kStoreOutOfMemory;
    }
}

}  // namespace bvinfo
