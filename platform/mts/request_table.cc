#include "platform/mts/request_table.h"

#include <cstdlib>

namespace mts {

namespace {
constexpr uint32_t kFirstBits = 4;  // 16 slots
constexpr uint32_t kGoldenRatio32 = 0x9E3779B1u;

// a was numbered before b (numbers wrap).
bool earlier(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

uint32_t RequestTable::home(uint32_t number) const {
    return (number * kGoldenRatio32) >> (32 - bits_);
}

Request *RequestTable::add(uint32_t number, uint32_t dst_node, uint32_t dst_sap,
                          uint64_t reply_key, Node *reply, uint32_t waiters) {
    if (live_ == 0 || earlier(number, oldest_)) oldest_ = number;
    if (live_ >= limit_) forget_oldest();
    // At most three quarters full, so that probe runs stay short.
    if (!slots_ || (live_ + 1) * 4 > (mask_ + 1) * 3) {
        if (!resize(slots_ ? (mask_ + 1) * 2 : 1u << kFirstBits)) {
            if (!slots_) return nullptr;
            if (live_ == mask_ + 1) forget_oldest();
        }
    }
    uint32_t i = home(number);
    for (++steps_; slots_[i].in_use; ++steps_) i = (i + 1) & mask_;
    slots_[i] = Request{number, dst_node, dst_sap, 1, reply_key, reply, waiters};
    ++live_;
    return &slots_[i];
}

Request *RequestTable::find(uint32_t number) {
    if (!slots_) return nullptr;
    for (uint32_t i = home(number);; i = (i + 1) & mask_) {
        ++steps_;
        Request *r = &slots_[i];
        if (!r->in_use) return nullptr;
        if (r->number == number) return r;
    }
}

void RequestTable::remove(Request *r) {
    // Backward shift: each later entry of the run that may move into the
    // hole does, so that no look-up stops early at a free slot.
    uint32_t hole = static_cast<uint32_t>(r - slots_);
    for (uint32_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
        ++steps_;
        if (!slots_[i].in_use) break;
        const uint32_t h = home(slots_[i].number);
        // The entry may fill the hole unless its home lies in (hole, i].
        const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
        if (stays) continue;
        slots_[hole] = slots_[i];
        hole = i;
    }
    slots_[hole] = Request{};
    --live_;
    const uint32_t count = mask_ + 1;
    if (count > (1u << kFirstBits) && live_ * 8 < count) resize(count / 2);
}

bool RequestTable::resize(uint32_t count) {
    auto *fresh = static_cast<Request *>(std::calloc(count, sizeof(Request)));
    if (!fresh) return false;
    Request *old = slots_;
    const uint32_t old_count = old ? mask_ + 1 : 0;
    slots_ = fresh;
    mask_ = count - 1;
    bits_ = 0;
    while ((1u << bits_) < count) ++bits_;
    for (uint32_t j = 0; j < old_count; ++j) {
        if (!old[j].in_use) continue;
        uint32_t i = home(old[j].number);
        for (++steps_; slots_[i].in_use; ++steps_) i = (i + 1) & mask_;
        slots_[i] = old[j];
    }
    std::free(old);
    return true;
}

void RequestTable::forget_oldest() {
    // No entry is older than oldest_, so the oldest is the first number from
    // there on that is in the table; each number is passed once.
    for (;; ++oldest_) {
        if (Request *r = find(oldest_)) {
            ++oldest_;
            remove(r);
            return;
        }
    }
}

void RequestTable::clear() {
    std::free(slots_);
    slots_ = nullptr;
    mask_ = bits_ = live_ = 0;
    steps_ = 0;
}

}  // namespace mts
