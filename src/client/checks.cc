// The twin checks of an image name (type 3) and of a variable text for a
// selector (type 4): the service answers with a name and a value.
#include <cstring>

#include "src/client/copy_out.h"
#include "src/client/exchange.h"
#include "src/client/refusals.h"
#include "src/frame/export.h"
#include "src/wire/byte_order.h"
#include "src/wire/records.h"
#include "src/wire/text.h"

namespace bv {
namespace {

struct check_call {
    const char *subject;
    size_t subject_len;
    uint32_t selector;
    char *name_buf;
    uint32_t name_len;
    uint32_t *value;
};

bootvar_check_rec *fill_subject(const check_call &c, uint8_t *payload) {
    auto *rec = reinterpret_cast<bootvar_check_rec *>(payload);
    std::memcpy(rec->subject, c.subject, c.subject_len + 1);
    return rec;
}

// An image check carries no selector: its word stays 0.
void fill_chk_img(const check_call &c, uint8_t *payload) { fill_subject(c, payload); }

void fill_check_var(const check_call &c, uint8_t *payload) {
    store_be32(&fill_subject(c, payload)->selector, c.selector);
}

// Inlined into each twin: shared by both rows, it was otherwise compiled
// once, out of line, and read the call's record through memory.
// ValueTested: the twin's own tests refused a null value word before a
// request that waits for its reply was sent.
template <bool ValueTested>
[[gnu::always_inline]] inline bootvar_result reply(check_call &c, bootvar_result verdict,
                                                  const bootvar_tlv_hdr *, const uint8_t *payload) {
    // Every outcome of a reply ends with a store into value: without a word
    // to store into, the reply is refused, and name_buf ends all 0 as it
    // would on any refusal.
    if (!ValueTested && !c.value) [[unlikely]] {
        std::memset(c.name_buf, 0, c.name_len);
        return BOOTVAR_ERR_INVALID_ARG;
    }
    bootvar_result result = verdict;
    if (result == BOOTVAR_OK)
        result = copy_measured(c.name_buf, c.name_len, text_of(payload, check_rec::name),
                               check_rec::name.size);
    if (result == BOOTVAR_OK) {
        *c.value = word_of(payload, check_rec::value);
        return BOOTVAR_OK;
    }
    std::memset(c.name_buf, 0, c.name_len);
    *c.value = 0;
    return result;
}

constexpr exchange_op<check_call> kChkImg{kTlvChkImg, fill_chk_img, reply<false>};
constexpr exchange_op<check_call> kCheckVar{kTlvCheckVar, fill_check_var, reply<true>};

// Both twins run alike; only their orders of tests and the limit of their
// text (`area`) differ. The image check does not test the value word: its
// request is sent whatever it is, and only a reply, which would be stored
// through it, is refused without one. Inlined into each twin, so that the
// twin's own arguments are the ones tested and sent.
template <const exchange_op<check_call> &Op>
[[gnu::always_inline]] inline bootvar_result check(size_t area, const char *subject,
                                                   char *name_buf, uint32_t name_len,
                                                   uint32_t *value, uint32_t mode,
                                                   uint32_t selector) {
    size_t subject_chars = 0;
    if constexpr (&Op == &kChkImg) {
        BV_REFUSE(BV_CHK_IMG_ORDER)
    } else {
        BV_REFUSE(BV_CHECK_VAR_ORDER)
    }
    check_call c{subject, subject_chars, selector, name_buf, name_len, value};
    return exchange<Op>(c, mode);
}

}  // namespace

// Each twin compiled whole, as bootvar_is_set is (is_set.cc).
#if __has_cpp_attribute(gnu::noipa)
[[gnu::noipa]]
#endif
bootvar_result chk_img(const char *image, char *name_buf, uint32_t name_len, uint32_t *value,
                       uint32_t mode) {
    return check<kChkImg>(kImageArea, image, name_buf, name_len, value, mode, 0);
}

#if __has_cpp_attribute(gnu::noipa)
[[gnu::noipa]]
#endif
bootvar_result check_var(const char *var, char *name_buf, uint32_t name_len, uint32_t *value,
                         uint32_t mode, uint32_t selector) {
    return check<kCheckVar>(kVarArea, var, name_buf, name_len, value, mode, selector);
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_chk_img(const char *image, char *name_buf, uint32_t name_len,
                                              uint32_t *value, uint32_t mode) {
    return bv::chk_img(image, name_buf, name_len, value, mode);
}

BOOTVAR_EXPORT bootvar_result bootvar_check_var(const char *var, char *name_buf, uint32_t name_len,
                                                uint32_t *value, uint32_t mode, uint32_t selector) {
    return bv::check_var(var, name_buf, name_len, value, mode, selector);
}
