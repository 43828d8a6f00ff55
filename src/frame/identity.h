// The caller's identity: the queue handle and service name that
// bootvarlib_init stored.
#pragma once

namespace bv {

int queue_handle();
const char *service_name();

}  // namespace bv
