// The answer to a software-identifier request: a status word in network
// order, and on success the identifier's bytes.
#include "swid_lookup.h"

#include <string>
#include <string_view>

#include "bvinfo.h"

namespace bvd {

Reply swid_lookup(const bvstore::Store &store, std::span<const uint8_t> request) {
    Reply r;
    std::string_view name(reinterpret_cast<const char *>(request.data()), request.size());
    const bvstore::Variable *var = nullptr;
    if (!bvstore::valid_name(name)) {
        r.status = BVINFO_ERR_INVALID;
        r.reason = "malformed variable name";
    } else if (auto it = store.variables.find(std::string(name)); it != store.variables.end()) {
        var = &it->second;
    } else {
        r.status = BVINFO_ERR_UNKNOWN;
        r.reason = "unknown variable";
    }
    r.bytes.assign(sizeof(uint32_t), 0);
    put_be32(r.bytes, 0, r.status);
    if (var) r.bytes.insert(r.bytes.end(), var->swid.begin(), var->swid.end());
    return r;
}

}  // namespace bvd
