// The autocopy status probe: one request/response call, answered 1 when an
// autocopy is in progress and 0 when it is not or when asking failed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <bootvar.h>
#include <cmi.h>
#include "src/frame/export.h"

namespace bv {
namespace {

constexpr uint32_t kFlags = 2;
constexpr uint32_t kTimeout = 10;
constexpr uint32_t kInProgress = 1;

// Owns the heap buffer in which a reply was delivered.
class reply_buffer {
  public:
    explicit reply_buffer(void *p) : p_(p) {}
    ~reply_buffer() { std::free(p_); }
    reply_buffer(const reply_buffer &) = delete;
    reply_buffer &operator=(const reply_buffer &) = delete;

  private:
    void *p_;
};

}  // namespace

uint32_t is_autocopy_in_progress(uint32_t arg) {
    void *rsp = nullptr;
    uint32_t rsp_len = 0;
    // On failure the call leaves rsp alone: nothing to read or release.
    if (cmi_req_resp(MTS_OPC_AUTOCOPY_STATUS, kFlags, nullptr, &rsp, &rsp_len, 0, 0, BOOTVAR_SAP,
                     arg, kTimeout) != 0)
        return 0;
    if (!rsp) return 0;
    const reply_buffer owned(rsp);
    uint32_t status;
    // A reply that the call says is too short for the status word is no
    // answer: never read past it. The call need not set the length, and a
    // length of 0 is the one it had before the call: that tells nothing,
    // and the reply is taken as it came.
    if (rsp_len != 0 && rsp_len < sizeof status) return 0;
    // The status word is read in host byte order, as it lies.
    std::memcpy(&status, rsp, sizeof status);
    return status == kInProgress ? 1 : 0;
}

}  // namespace bv

BOOTVAR_EXPORT uint32_t bootvar_is_autocopy_in_progress(uint32_t arg) {
    return bv::is_autocopy_in_progress(arg);
}
