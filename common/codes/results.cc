// Names and exit statuses of result codes.
#include "common/codes/results.h"

#include <cstdio>
#include <cstring>

#include "common/codes/status_table.h"  // kNamedCodes, written from statuses.txt

namespace bvcodes {

namespace {

// Scans the table from the front and takes the first match. A null result is how callers learn
// that a code has no entry, after which they try it as an errno.
const NamedCode *named(bootvar_result code) {
    for (const auto &n : kNamedCodes)
        if (n.code == code) return &n;
    return nullptr;
}

// An errno-derived code is the base with at most the low 12 bits set.
bool errno_derived(bootvar_result code) {
    // 0x8045006E without its low 12 bits is 0x80450000, the base, so it passes; 0x80451001 leaves
    // 0x80451000 and fails.
    return (code & ~kErrnoMask) == kErrnoBase;
}

// The symbolic name of an errno value; glibc names 0 "0", which is none.
const char *symbolic_errno(int err) {
    const char *name = strerrorname_np(err);
    return name && name[0] == 'E' ? name : nullptr;
}

}  // namespace

Origin origin_of(bootvar_result code) {
    // The table is asked before the errno test, so an entry wins even when its value also has the
    // errno form.
    if (const NamedCode *n = named(code)) return n->origin;
    if (errno_derived(code)) return Origin::system;
    return Origin::unknown;
}

std::string code_name(bootvar_result code) {
    const NamedCode *n = named(code);
    return n ? n->name : "";
}

std::string code_text(bootvar_result code) {
    if (const NamedCode *n = named(code)) return n->text;
    // glibc calls errno 0 "Success", which a failure is not.
    if (errno_derived(code)) return errno_of(code) ? std::strerror(errno_of(code)) : "no errno";
    return "unknown status";
}

std::string answered_by(bootvar_result code, bool info_asked) {
    switch (origin_of(code)) {
    case Origin::info_library:
        return "the boot-variable info library";
    case Origin::unknown:
        return info_asked ? "the service or the boot-variable info library" : "the service";
    default:
        return "the service";
    }
}

std::string source_of(bootvar_result code, bool info_asked) {
    switch (origin_of(code)) {
    case Origin::ok:
    case Origin::refused:
    case Origin::bad_response:
    case Origin::no_memory:
        return "library";
    case Origin::system:
        return "errno";
    case Origin::service:
        return "service";
    case Origin::info_library:
        return "info-library";
    case Origin::unknown:
        return info_asked ? "" : "service";
    }
    // Every enumerator has returned by now; this covers a value outside them.
    return "";
}

// Doesn't check that the code is errno-derived, so callers do that first: 0x8045006E gives 0x6E,
// which is 110.
int errno_of(bootvar_result code) { return static_cast<int>(code & kErrnoMask); }

std::string errno_name(int err) {
    const char *name = symbolic_errno(err);
    return name ? name : "";
}

std::string hex32(uint32_t value) {
    // Ten characters and the closing NUL fit with room to spare.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

std::string describe(bootvar_result code) {
    switch (origin_of(code)) {
    case Origin::system: {
        int err = errno_of(code);
        const char *name = symbolic_errno(err);
        // A number without a symbol stands alone, as in "errno 4095 [0x80450FFF]".
        std::string shown = name ? std::string(name) + " (" + std::to_string(err) + ")"
                                 : std::to_string(err);
        return "errno " + shown + " [" + hex32(code) + "]";
    }
    case Origin::unknown:
        return "status " + hex32(code);
    default:
        // These origins come from the table alone, so code_name() finds the entry again.
        return code_name(code) + " (" + hex32(code) + ")";
    }
}

void put_code(nlohmann::ordered_json &j, const std::string &field, bootvar_result code) {
    j[field] = code;
    j[field + "_hex"] = hex32(code);
    // Errno-derived codes have no symbol here, so their object lacks the name key and readers must
    // allow for that.
    std::string name = code_name(code);
    if (!name.empty()) j[field + "_name"] = name;
    j[field + "_text"] = code_text(code);
}

}  // namespace bvcodes
