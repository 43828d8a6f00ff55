// The generic service query: two arguments out, two answers back, in a
// record that the caller owns and prepares. Its magic travels in host byte
// order, unconverted both ways.
#include <cstring>

#include "src/client/exchange.h"
#include "src/client/refusals.h"
#include "src/frame/export.h"
#include "src/wire/byte_order.h"
#include "src/wire/records.h"

namespace bv {
namespace {

// The caller's record is read for the request and left as it is: its
// arguments go into the request in network order, the magic as it is.
void fill(const bootvar_query_rec &rec, uint8_t *payload) {
    auto *wire = reinterpret_cast<bootvar_query_rec *>(payload);
    wire->magic = rec.magic;
    store_be32(&wire->arg1, rec.arg1);
    store_be32(&wire->arg2, rec.arg2);
}

// Only a valid answer is written back; a failure leaves the caller's values.
// The answer's three words are read before any is stored: the caller's
// record is written once, and not read back.
bootvar_result reply(bootvar_query_rec &rec, bootvar_result verdict, const bootvar_tlv_hdr *,
                     const uint8_t *payload) {
    if (verdict != BOOTVAR_OK) return verdict;
    uint32_t magic;
    std::memcpy(&magic, payload + query_rec::magic, sizeof magic);
    const uint32_t arg1 = word_of(payload, query_rec::arg1);
    const uint32_t arg2 = word_of(payload, query_rec::arg2);
    rec.magic = magic;
    rec.arg1 = arg1;
    rec.arg2 = arg2;
    return BOOTVAR_OK;
}

constexpr exchange_op<bootvar_query_rec> kQuery{kTlvQuery, fill, reply};

}  // namespace

bootvar_result query_init(bootvar_query_rec *rec) {
    BV_REFUSE(BV_QUERY_INIT_ORDER)
    std::memset(rec, 0, sizeof *rec);
    rec->magic = BOOTVAR_QUERY_MAGIC;
    return BOOTVAR_OK;
}

bootvar_result query(bootvar_query_rec *rec, uint32_t mode) {
    BV_REFUSE(BV_QUERY_ORDER)
    return exchange<kQuery>(*rec, mode);
}

}  // namespace bv

BOOTVAR_EXPORT bootvar_result bootvar_query_init(bootvar_query_rec *rec) {
    return bv::query_init(rec);
}

BOOTVAR_EXPORT bootvar_result bootvar_query(bootvar_query_rec *rec, uint32_t mode) {
    return bv::query(rec, mode);
}
