// What a bootvar_result means to a person and to a script: the code's name,
// who gave it, and its text.
#pragma once

#include <bootvar.h>

#include <nlohmann/json.hpp>
#include <string>

namespace bvcodes {

// Who gave a result code.
enum class Origin {
    ok,            // BOOTVAR_OK
    refused,       // BOOTVAR_ERR_INVALID_ARG, BOOTVAR_ERR_TOO_LONG
    bad_response,  // BOOTVAR_ERR_BAD_RESPONSE
    no_memory,     // BOOTVAR_ERR_NOMEM
    system,        // BOOTVAR_ERR_ERRNO_BASE | errno
    service,       // a status of bootvard
    info_library,  // a status of the host's boot-variable info library
    unknown,       // any other value: a status that neither of them names
};

Origin origin_of(bootvar_result code);

// The symbol of a code: the library's ("BOOTVAR_ERR_TOO_LONG"), the info
// library's ("BVINFO_ERR_STORE"), bootvard's ("BOOTVARD_NOT_SET"); empty for
// errno-derived and unknown codes.
std::string code_name(bootvar_result code);

// What a code means, in words: "not set", "text too long"; for an
// errno-derived code the system's text of its errno ("Connection timed
// out"); "unknown status" for a code that nobody names.
std::string code_text(bootvar_result code);

// Who gave a status, in words: "the service", "the boot-variable info
// library"; for an unknown status, "the service", or "the service or the
// boot-variable info library" when the info library was asked too.
std::string answered_by(bootvar_result code, bool info_asked);
// The same as a JSON word: "library", "errno", "service", "info-library",
// or empty when it cannot be told.
std::string source_of(bootvar_result code, bool info_asked);

// The errno that an errno-derived code carries (its low 12 bits).
int errno_of(bootvar_result code);

// The name of an errno value ("ETIMEDOUT"), or empty when it has none.
std::string errno_name(int err);

// A code as the tool prints it, its symbol and its value:
//   BOOTVAR_ERR_TOO_LONG (0x40450018)
//   errno ETIMEDOUT (110) [0x8045006E]
//   BOOTVARD_NOT_SET (0x40460004)
//   BVINFO_ERR_STORE (0x40470003)
//   status 0x00000005
std::string describe(bootvar_result code);

// A code as a JSON object holds it, under `field` ("result", "status"):
// `field` the number, `field`_hex, `field`_name (when it has a symbol) and
// `field`_text.
void put_code(nlohmann::ordered_json &j, const std::string &field, bootvar_result code);

// 0x-prefixed, eight upper-case hex digits.
std::string hex32(uint32_t value);

}  // namespace bvcodes
