// The exit statuses of bootvarctl, one meaning each; the man page lists the
// same.
#pragma once

#include <bootvar.h>

namespace bvctl {

// Exit statuses of bootvarctl, one meaning each; the man page lists the same.
enum Exit : int {
    kExitOk = 0,         // success, or the answer is yes
    kExitNo = 1,         // the answer is no (is-set, check-*, autocopy), or clear-all not confirmed
    kExitUsage = 2,      // usage error, or an argument the library refused
    kExitService = 3,    // a failure status, or an unusable reply
    kExitTransport = 4,  // no answer: transport failure, timeout, no memory for the request
    kExitOutput = 5,     // standard output could not be written
};

// The exit status that the tool reports for a result code.
int exit_status_of(bootvar_result code);

}  // namespace bvctl
