/*
 * Folds the many origins of a result code into the tool's few exit statuses, so that a script can
 * tell a refused argument from a service or transport failure.
 */
#include "tools/bootvarctl/exit_status.h"

#include "common/codes/results.h"

namespace bvctl {

using bvcodes::Origin;

int exit_status_of(bootvar_result code) {
    switch (bvcodes::origin_of(code)) {
    case bvcodes::Origin::ok:
        return kExitOk;
    case bvcodes::Origin::refused:
        return kExitUsage;
    case bvcodes::Origin::bad_response:
    case bvcodes::Origin::service:
    case bvcodes::Origin::info_library:
    case bvcodes::Origin::unknown:
        return kExitService;
    case bvcodes::Origin::no_memory:
    case bvcodes::Origin::system:
        return kExitTransport;
    }
    // An origin that matches no case counts as a service failure.
    return kExitService;
}

}  // namespace bvctl
