// Placeholder transport: every call fails with ENOSYS until the host
// transport is built.
#include "mts.h"

#include <cerrno>

extern "C" {
uint32_t mts_my_addr_get(int) { return 0; }
int mts_send(int, mts_addr, uint32_t, const void *, uint32_t, mts_msg *, uint32_t, uint32_t) {
    errno = ENOSYS;
    return -1;
}
uint32_t mts_rr_token_get(const mts_msg *) { return 0; }
int mts_recv(int, mts_msg *, const mts_recv_opts *) {
    errno = ENOSYS;
    return -1;
}
int mts_errno_get(int) { return ENOSYS; }
void *mts_payload_get(const mts_msg *) { return nullptr; }
uint32_t mts_payload_size_get(const mts_msg *) { return 0; }
uint32_t mts_opc_get(const mts_msg *) { return 0; }
int mts_is_response(const mts_msg *) { return 0; }
void mts_drop(int, mts_msg *) {}
int mts_queue_open(uint32_t, uint32_t) {
    errno = ENOSYS;
    return -1;
}
int mts_queue_close(int) {
    errno = ENOSYS;
    return -1;
}
int mts_reply(int, const mts_msg *, const void *, uint32_t) {
    errno = ENOSYS;
    return -1;
}
int mts_src_get(const mts_msg *, mts_addr *) {
    errno = ENOSYS;
    return -1;
}
int mts_queue_fd(int) {
    errno = ENOSYS;
    return -1;
}
}
