// What a bootvar_result means to a person and to a script: the code's name,
// where it came from, and the exit status that the tool reports for it.
#pragma once

#include <bootvar.h>

#include <string>

namespace bvctl {

// Exit statuses of bootvarctl; the man page lists the same values.
enum Exit : int {
    kExitOk = 0,         // success; for is-set and autocopy: yes
    kExitNo = 1,         // the answer is no (is-set, autocopy)
    kExitUsage = 2,      // usage error, or an argument the library refused
    kExitService = 3,    // the service answered with a failure status or an unusable reply
    kExitTransport = 4,  // no answer: transport failure, timeout, no memory for the request
};

// Where a result code comes from.
enum class Origin {
    ok,            // BOOTVAR_OK
    refused,       // BOOTVAR_ERR_INVALID_ARG, BOOTVAR_ERR_TOO_LONG
    bad_response,  // BOOTVAR_ERR_BAD_RESPONSE
    no_memory,     // BOOTVAR_ERR_NOMEM
    system,        // BOOTVAR_ERR_ERRNO_BASE | errno
    service,       // any other value: a status passed on from the service
};

Origin origin_of(bootvar_result code);
int exit_status_of(bootvar_result code);

// The library's name of a code ("BOOTVAR_ERR_TOO_LONG"), or empty for codes
// that are not the library's own.
std::string code_name(bootvar_result code);

// The errno that an errno-derived code carries (its low 12 bits).
int errno_of(bootvar_result code);

// The name of an errno value ("ETIMEDOUT"), or empty when it has none.
std::string errno_name(int err);

// A code as the tool prints it:
//   BOOTVAR_OK (0x00000000)
//   BOOTVAR_ERR_TOO_LONG (0x40450018)
//   errno ETIMEDOUT (110) [0x8045006E]
//   status 0x40460003
std::string describe(bootvar_result code);

// 0x-prefixed, eight upper-case hex digits.
std::string hex32(uint32_t value);

}  // namespace bvctl
