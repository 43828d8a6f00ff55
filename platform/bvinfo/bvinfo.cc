// Boot-variable info library of the host: software identifiers from a table
// that callers set, from the running boot-variable service, and from the
// boot-variable store file when no service answers.
#include <bvinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bvinfo/ask_service.h"
#include "common/store/store.h"

#define BVINFO_EXPORT __attribute__((visibility("default")))

namespace {

// What the last fetch of this thread found.
struct Selection {
    bool fetched = false;
    uint32_t status = 0;
    std::string swid;
    std::string why;  // of a failure: what was tried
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

// Looks `name` up in the table; false when it holds no entry.
bool look_up_table(const std::string &name, Selection &sel) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_table.find(name);
    if (it == g_table.end()) return false;
    sel.swid = it->second;
    return true;
}

// Asks the service; false when it did not answer, with the reason in `sel`.
bool look_up_service(const std::string &name, Selection &sel) {
    bvinfo::ServiceAnswer a = bvinfo::ask_service(name);
    switch (a.kind) {
    case bvinfo::ServiceAnswer::Kind::found:
        sel.swid = std::move(a.swid);
        return true;
    case bvinfo::ServiceAnswer::Kind::refused:
        sel.status = a.status;
        sel.why = std::string(bvinfo::kServiceWhere) +
                  (a.status == BVINFO_ERR_UNKNOWN ? " does not know the variable"
                                                  : " refused the name");
        return true;
    case bvinfo::ServiceAnswer::Kind::no_answer:
        break;
    }
    sel.why = "asked " + std::string(bvinfo::kServiceWhere) + ": " + a.why;
    return false;
}

// Looks `name` up in the store file with g_mutex held; the outcome goes
// into `sel`.
void look_up(const std::string &name, Selection &sel) {
    std::string path = store_path();
    if (!g_store || g_store->path() != path) g_store.emplace(path);
    g_store->refresh();
    if (!g_store->loaded()) {
        sel.status = BVINFO_ERR_STORE;
        const char *env = std::getenv(bvstore::kPathEnv);
        sel.why += "; read " + g_store->error() +
                   (env && *env ? "" : std::string(" (") + bvstore::kPathEnv + " is not set)") +
                   "; start bootvard with the same MTS_RUNTIME_DIR, or set " + bvstore::kPathEnv +
                   " to its store file";
        return;
    }
    if (auto var = g_store->contents().find(name)) {
        sel.swid = var->swid();
    } else {
        sel.status = BVINFO_ERR_UNKNOWN;
        sel.why += "; the store file " + path + " does not hold the variable";
    }
}

}  // namespace

extern "C" {

BVINFO_EXPORT int bvinfo_fetch_by_name(const char *name, uint32_t flags) {
    (void)flags;
    Selection &sel = t_selection;
    sel.fetched = true;
    sel.status = 0;
    sel.swid.clear();
    sel.why.clear();
    if (!name) {
        sel.status = BVINFO_ERR_INVALID;
        errno = EINVAL;
        return -1;
    }
    try {
        if (!look_up_table(name, sel) && !look_up_service(name, sel)) {
            std::lock_guard<std::mutex> lock(g_mutex);
            look_up(name, sel);
        }
        if (sel.status == 0) sel.why.clear();
    } catch (...) {
        sel.status = BVINFO_ERR_STORE;
        sel.swid.clear();
        sel.why.clear();
        errno = ENOMEM;
        return -1;
    }
    switch (sel.status) {
    case 0:
        return 0;
    case BVINFO_ERR_UNKNOWN:
        errno = ENOENT;
        return -1;
    case BVINFO_ERR_INVALID:
        errno = EINVAL;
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

BVINFO_EXPORT const char *bvinfo_error_text(void) {
    const Selection &sel = t_selection;
    return sel.status ? sel.why.c_str() : "";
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
