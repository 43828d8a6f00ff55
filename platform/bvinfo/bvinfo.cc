// Boot-variable info library of the host: software identifiers from a table
// that callers set and from the boot-variable store file.
#include "bvinfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "store.h"

#define BVINFO_EXPORT __attribute__((visibility("default")))

namespace {

// What the last fetch of this thread found.
struct Selection {
    bool fetched = false;
    uint32_t status = 0;
    std::string swid;
};

thread_local Selection t_selection;

// The table and the store file are shared by every thread.
std::mutex g_mutex;
std::map<std::string, std::string> g_table;
std::optional<bvstore::File> g_store;

std::string store_path() {
    const char *env = std::getenv(bvstore::kPathEnv);
    return env && *env ? env : bvstore::kDefaultPath;
}

// Looks `name` up with g_mutex held; the outcome goes into `sel`.
void look_up(const std::string &name, Selection &sel) {
    if (auto it = g_table.find(name); it != g_table.end()) {
        sel.swid = it->second;
        return;
    }
    std::string path = store_path();
    if (!g_store || g_store->path() != path) g_store.emplace(path);
    g_store->refresh();
    if (!g_store->loaded()) {
        sel.status = BVINFO_ERR_STORE;
        return;
    }
    const auto &vars = g_store->store().variables;
    if (auto it = vars.find(name); it != vars.end())
        sel.swid = it->second.swid;
    else
        sel.status = BVINFO_ERR_UNKNOWN;
}

}  // namespace

extern "C" {

BVINFO_EXPORT int bvinfo_fetch_by_name(const char *name, uint32_t flags) {
    (void)flags;
    Selection &sel = t_selection;
    sel.fetched = true;
    sel.status = 0;
    sel.swid.clear();
    if (!name) {
        sel.status = BVINFO_ERR_INVALID;
        errno = EINVAL;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        look_up(name, sel);
    } catch (...) {
        sel.status = BVINFO_ERR_STORE;
        sel.swid.clear();
        errno = ENOMEM;
        return -1;
    }
    switch (sel.status) {
    case 0:
        return 0;
    case BVINFO_ERR_UNKNOWN:
        errno = ENOENT;
        return -1;
    default:
        errno = EIO;
        return -1;
    }
}

BVINFO_EXPORT const char *bvinfo_swid_get(uint32_t *status) {
    if (!status) {
        errno = EINVAL;
        return nullptr;
    }
    const Selection &sel = t_selection;
    if (!sel.fetched) {
        *status = BVINFO_ERR_NOT_FETCHED;
        return nullptr;
    }
    if (sel.status != 0) {
        *status = sel.status;
        return nullptr;
    }
    return sel.swid.c_str();
}

BVINFO_EXPORT int bvinfo_table_set(const char *name, const char *swid) {
    if (!name || !*name || std::strlen(name) > bvstore::kNameMax) {
        errno = EINVAL;
        return -1;
    }
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (swid)
            g_table[name] = swid;
        else
            g_table.erase(name);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

BVINFO_EXPORT void bvinfo_table_clear(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_table.clear();
}

}  // extern "C"
