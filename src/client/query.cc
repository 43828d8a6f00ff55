// The generic service query: two arguments out, two answers back, in a
// record that the caller owns and prepares. Its magic travels in host byte
// order, unconverted both ways.
#include <arpa/inet.h>

#include <cstring>

#include "src/client/exchange.h"
#include "src/client/refusals.h"
#include "src/frame/export.h"

namespace bv {
namespace {

void query_rec_hton(bootvar_query_rec *rec) {
    rec->arg1 = htonl(rec->arg1);
    rec->arg2 = htonl(rec->arg2);
}

void query_rec_ntoh(bootvar_query_rec *rec) {
    rec->arg1 = ntohl(rec->arg1);
    rec->arg2 = ntohl(rec->arg2);
}

// The caller's record is read for the request and left as it is: its
// fields are copied into the request, then converted where they lie.
void fill(const bootvar_query_rec &rec, uint8_t *payload) {
    auto *wire = reinterpret_cast<bootvar_query_rec *>(payload);
    wire->magic = rec.magic;
    wire->arg1 = rec.arg1;
    wire->arg2 = rec.arg2;
    query_rec_hton(wire);
}

// Only a valid answer is written back; a failure leaves the caller's values.
bootvar_result reply(bootvar_query_rec &rec, bootvar_result verdict, const bootvar_tlv_hdr *,
                     const uint8_t *payload) {
    if (verdict != BOOTVAR_OK) return verdict;
    std::memcpy(&rec, payload, sizeof rec);
    query_rec_ntoh(&rec);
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
