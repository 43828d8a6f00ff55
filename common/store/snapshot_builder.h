// Building a snapshot as a text is read: what the reader met, in the order
// it met it, put straight where it stays (records in double-ended queues and
// strings in blocks, which never move what they hold as they grow), then
// sorted in place and indexed once at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/store/snapshot.h"
#include "common/store/store.h"

namespace bvstore {

class SnapshotBuilder {
  public:
    void autocopy(bool value) { s_.autocopy_ = value; }
    // Begins a variable; the ones that follow belong to it.
    void variable(std::string_view name);
    void swid(std::string_view swid);
    // A URI of the variable, its selector's key as the text wrote it.
    void uri(std::string_view key, uint32_t selector, std::string_view uri);
    // The snapshot; or the first key given twice, in the order of the text
    // (a variable's name, a selector written twice in one variable), which
    // comes before `shape`, the first fault of shape that the reader met
    // after all it gave; or `shape`.
    std::variant<Snapshot, Fault> finish(std::optional<Fault> shape);
    // Lets go of everything.
    void abandon() { s_ = Snapshot(); }

  private:
    Snapshot s_;
};

}  // namespace bvstore
