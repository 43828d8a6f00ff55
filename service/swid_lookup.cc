// The answer to a software-identifier request: a status word in network
// order, and on success the identifier's bytes.
#include "service/swid_lookup.h"

#include <optional>
#include <string>
#include <string_view>

#include <bvinfo.h>

namespace bvd {

Reply swid_lookup(const bvstore::Snapshot &store, std::span<const uint8_t> request) {
    Reply r;
    std::string_view name(reinterpret_cast<const char *>(request.data()), request.size());
    std::optional<bvstore::Snapshot::Var> var;
    if (!bvstore::valid_name(name)) {
        r.status = BVINFO_ERR_INVALID;
        r.reason = "malformed variable name";
    } else if ((var = store.find(name))) {
    } else {
        r.status = BVINFO_ERR_UNKNOWN;
        r.reason = "unknown variable";
    }
    r.bytes.assign(sizeof(uint32_t), 0);
    put_be32(r.bytes, 0, r.status);
    if (var) {
        const std::string_view swid = var->swid();
        r.bytes.insert(r.bytes.end(), swid.begin(), swid.end());
    }
    return r;
}

}  // namespace bvd
