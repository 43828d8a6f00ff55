// Boot-variable info library of the host: software identifiers from a table
// that callers set, from what the running boot-variable service published
// beside its socket or, where it published nothing, from the service asked,
// and from the boot-variable store file when no service answers.
#include <bvinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/swids/format.h"
#include "platform/bvinfo/ask_service.h"
#include "platform/bvinfo/service_link.h"
#include "platform/bvinfo/snapshot.h"
#include "platform/bvinfo/store_file.h"
#include "platform/bvinfo/table.h"
#include "platform/bvinfo/text.h"

#define BVINFO_EXPORT __attribute__((visibility("default")))

namespace {

// The longest name that the table takes: it fits the 64-byte name area of
// the wire with its NUL.
constexpr size_t kNameMax = bvswids::kNameMax;

// What the last fetch of this thread found.
struct Selection {
    bool fetched = false;
    uint32_t status = 0;
    bvinfo::Text swid;
    bvinfo::Text why;  // of a failure: what was tried
};

thread_local Selection t_selection;

// A process whose transport captures its messages (MTS_CAPTURE) asks the
// service for every identifier, so that its capture holds each lookup, as
// a replay of it needs.
bool capturing() {
    const char *capture = std::getenv("MTS_CAPTURE");
    return capture && *capture;
}

// The service's verdict on a name it did not answer with an identifier.
void refused(Selection &sel, uint32_t status) {
    sel.status = status;
    sel.why.clear();
    sel.why += bvinfo::kServiceWhere;
    sel.why += status == BVINFO_ERR_UNKNOWN ? " does not know the variable" : " refused the name";
}

// Looks `name` up in what the service published, or asks it; false when
// neither answered, with the reasons in `sel`, or memory ran out
// (`out_of_memory`).
bool look_up_service(std::string_view name, Selection &sel, bool &out_of_memory) {
    bvinfo::LinkUse link;
    if (!capturing()) {
        switch (bvinfo::look_up_published(link, name, sel.swid, sel.why)) {
        case bvinfo::Published::found:
            return true;
        case bvinfo::Published::unknown:
            refused(sel, BVINFO_ERR_UNKNOWN);
            return true;
        case bvinfo::Published::invalid:
            refused(sel, BVINFO_ERR_INVALID);
            return true;
        case bvinfo::Published::none:
            break;
        }
    }
    sel.why += "asked ";
    sel.why += bvinfo::kServiceWhere;
    sel.why += ": ";
    const bvinfo::ServiceAnswer a = bvinfo::ask_service(link, name, sel.swid, sel.why);
    switch (a.kind) {
    case bvinfo::ServiceAnswer::Kind::found:
        return true;
    case bvinfo::ServiceAnswer::Kind::refused:
        refused(sel, a.status);
        return true;
    case bvinfo::ServiceAnswer::Kind::no_answer:
        break;
    }
    out_of_memory = sel.why.short_of_memory();
    return false;
}

int fail_out_of_memory(Selection &sel) {
    sel.status = BVINFO_ERR_STORE;
    sel.swid.clear();
    sel.why.clear();
    errno = ENOMEM;
    return -1;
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
    const std::string_view n(name);
    bool out_of_memory = false;
    switch (bvinfo::table::look_up(n, sel.swid)) {
    case bvinfo::table::Found::yes:
        return 0;
    case bvinfo::table::Found::out_of_memory:
        return fail_out_of_memory(sel);
    case bvinfo::table::Found::no:
        break;
    }
    if (!look_up_service(n, sel, out_of_memory)) {
        if (out_of_memory) return fail_out_of_memory(sel);
        sel.status = bvinfo::look_up_store_file(name, sel.swid, sel.why);
        if (sel.status == bvinfo::kStoreOutOfMemory) return fail_out_of_memory(sel);
    }
    if (sel.status == 0) sel.why.clear();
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
    if (!name || !*name || std::strlen(name) > kNameMax) {
        errno = EINVAL;
        return -1;
    }
    if (const int err = bvinfo::table::set(name, swid)) {
        errno = err;
        return -1;
    }
    return 0;
}

BVINFO_EXPORT void bvinfo_table_clear(void) { bvinfo::table::clear(); }

}  // extern "C"
