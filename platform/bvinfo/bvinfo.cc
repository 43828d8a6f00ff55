// Placeholder info library: knows no variable yet.
#include "bvinfo.h"

#include <cerrno>

extern "C" {
int bvinfo_fetch_by_name(const char *, uint32_t) {
    errno = ENOSYS;
    return -1;
}
const char *bvinfo_swid_get(uint32_t *status) {
    errno = ENOSYS;
    if (status) *status = static_cast<uint32_t>(-1);
    return nullptr;
}
}
