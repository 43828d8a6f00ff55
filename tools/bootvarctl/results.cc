// Names and exit statuses of result codes.
#include "results.h"

#include <cstdio>
#include <cstring>

namespace bvctl {

namespace {

struct Named {
    bootvar_result code;
    const char *name;
    Origin origin;
};

// Sets both a code's name and, through its origin, its exit status. A code without a row is taken
// for an errno or a service status.
constexpr Named kLibraryCodes[] = {
    {BOOTVAR_OK, "BOOTVAR_OK", Origin::ok},
    {BOOTVAR_ERR_NOMEM, "BOOTVAR_ERR_NOMEM", Origin::no_memory},
    {BOOTVAR_ERR_BAD_RESPONSE, "BOOTVAR_ERR_BAD_RESPONSE", Origin::bad_response},
    {BOOTVAR_ERR_INVALID_ARG, "BOOTVAR_ERR_INVALID_ARG", Origin::refused},
    {BOOTVAR_ERR_TOO_LONG, "BOOTVAR_ERR_TOO_LONG", Origin::refused},
};

const Named *library_code(bootvar_result code) {
    for (const auto &n : kLibraryCodes)
        if (n.code == code) return &n;
    return nullptr;
}

// An errno-derived code is the base with at most the low 12 bits set.
bool errno_derived(bootvar_result code) {
    // 0x8045006E with its low 12 bits cleared is the base, so it counts; 0x40460003 keeps other
    // high bits and does not.
    return (code & ~BOOTVAR_ERRNO_MASK) == BOOTVAR_ERR_ERRNO_BASE;
}

// The symbolic name of an errno value; glibc names 0 "0", which is none.
const char *symbolic_errno(int err) {
    const char *name = strerrorname_np(err);
    return name && name[0] == 'E' ? name : nullptr;
}

}  // namespace

Origin origin_of(bootvar_result code) {
    // The table goes first, so an exact match wins over the bit pattern.
    if (const Named *n = library_code(code)) return n->origin;
    if (errno_derived(code)) return Origin::system;
    return Origin::service;
}

int exit_status_of(bootvar_result code) {
    switch (origin_of(code)) {
    case Origin::ok:
        return kExitOk;
    case Origin::refused:
        return kExitUsage;
    case Origin::bad_response:
    case Origin::service:
        return kExitService;
    case Origin::no_memory:
    case Origin::system:
        return kExitTransport;
    }
    // Reached only by a value outside the enum; without a default case the compiler can warn of an
    // origin not handled.
    return kExitService;
}

std::string code_name(bootvar_result code) {
    const Named *n = library_code(code);
    return n ? n->name : "";
}

// Masks without checking: the result is an errno only when origin_of gives system. For 0x40450018
// it would return 24, which means nothing.
int errno_of(bootvar_result code) { return static_cast<int>(code & BOOTVAR_ERRNO_MASK); }

std::string errno_name(int err) {
    const char *name = symbolic_errno(err);
    return name ? name : "";
}

std::string hex32(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

std::string describe(bootvar_result code) {
    switch (origin_of(code)) {
    case Origin::system: {
        int err = errno_of(code);
        const char *name = symbolic_errno(err);
        // An errno without a name is shown as its bare number.
        std::string shown = name ? std::string(name) + " (" + std::to_string(err) + ")"
                                 : std::to_string(err);
        return "errno " + shown + " [" + hex32(code) + "]";
    }
    case Origin::service:
        return "status " + hex32(code);
    // The origins left come only from the table, so code_name is never empty here.
    default:
        return code_name(code) + " (" + hex32(code) + ")";
    }
}

}  // namespace bvctl
