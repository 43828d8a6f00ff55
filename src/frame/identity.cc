// Initialisation and the caller's identity. The state is written only by
// bootvarlib_init, which the calling program completes before it uses any
// other entry point, so it is read without synchronisation.
#include "src/frame/identity.h"

#include <cstdlib>

#include <bootvar.h>
#include "src/frame/export.h"
#include "src/frame/registry.h"

namespace bv {
namespace {
constexpr const char kServiceNameVar[] = "SYSMGR_SERVICE_NAME";
}  // namespace

namespace detail {
int g_queue_handle = 0;
const char *g_service_name = nullptr;
}  // namespace detail

}  // namespace bv

BOOTVAR_EXPORT int bootvarlib_init(int q) {
    if (q < 0) return -1;
    bv::detail::g_queue_handle = q;
    // Before the resolution, so that its log lines carry the new name.
    bv::detail::g_service_name = std::getenv(bv::kServiceNameVar);
    bv::cb_init();
    return 0;
}

BOOTVAR_EXPORT const char *bootvar_caller_service_name(void) { return bv::service_name(); }

BOOTVAR_EXPORT int bootvar_caller_mts_q_handle(void) { return bv::queue_handle(); }
