// The caller's identity: the queue handle and service name that
// bootvarlib_init stored. Read inline on every request and reply; the
// variables are hidden, so a read is one load relative to the code.
#pragma once

#include "src/frame/export.h"

namespace bv {

namespace detail {
BOOTVAR_HIDDEN extern int g_queue_handle;
BOOTVAR_HIDDEN extern const char *g_service_name;  // the environment's own string; never copied
}  // namespace detail

inline int queue_handle() { return detail::g_queue_handle; }
inline const char *service_name() { return detail::g_service_name; }

}  // namespace bv
