/*
 * The platform's request/response call: sends one request of `opcode` to
 * service access point `sap` and waits for its reply, which it delivers in a
 * heap buffer (*rsp, released by the caller with free()) of *rsp_len bytes.
 * 0 on success (*rsp may then be null: a reply without data), otherwise
 * non-zero and *rsp untouched.
 */
#ifndef CMI_H
#define CMI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int cmi_req_resp(uint32_t opcode, uint32_t flags, const void *req, void **rsp,
                 uint32_t *rsp_len, uint32_t req_len, uint32_t reserved, uint32_t sap,
                 uint32_t arg, uint32_t timeout);

#ifdef __cplusplus
}
#endif

#endif /* CMI_H */
