// A message that reached the transport, held through its descriptor: the
// one owner of every message the library sends or receives, so that each
// is dropped exactly once on every path.
#pragma once

#include <mts.h>

namespace bv {

// Holds the message of `desc` on queue `q` from construction until it is
// dropped: once, by drop() or when the owner ends, unless it is handed on
// with release().
class held_msg {
  public:
    [[gnu::always_inline]] held_msg(int q, mts_msg *desc) : q_(q), desc_(desc) {}
    [[gnu::always_inline]] ~held_msg() { drop(); }
    held_msg(const held_msg &) = delete;
    held_msg &operator=(const held_msg &) = delete;

    [[gnu::always_inline]] void drop() {
        if (!desc_) return;
        mts_drop(q_, desc_);
        desc_ = nullptr;
    }
    void release() { desc_ = nullptr; }

  private:
    int q_;
    mts_msg *desc_;
};

}  // namespace bv
