// Laying out the software identifiers of a store as the file that bootvard
// publishes (format.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/store/snapshot.h"

namespace bvswids {

// The file's bytes for the variables of `store`, in its order (that of the
// names' bytes), marked with the number of the publication. Empty when the
// file would be larger than a reader maps (kFileMax).
std::vector<uint8_t> lay_out(const bvstore::Snapshot &store, uint64_t publication);

}  // namespace bvswids
