// Takes a fuzz input apart: leading bytes steer the run, the rest is the
// message. Reads past the end give zeros, so every input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fz {

class Input {
  public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}

    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }

    // Whatever is left.
    const uint8_t *rest() const { return p_; }
    size_t rest_size() const { return n_; }

  private:
    const uint8_t *p_;
    size_t n_;
};

inline uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The calling program's output buffers with guard bytes on both sides:
// any write outside the buffer shows in a guard.
template <size_t Cap>
class Guarded {
  public:
    static constexpr size_t kGuard = 32;
    static constexpr uint8_t kGuardByte = 0xA5;
    static constexpr uint8_t kFillByte = 0x5A;

    explicit Guarded(size_t len) : len_(len < Cap ? len : Cap) {
        for (auto &b : area_) b = kGuardByte;
        for (size_t i = 0; i < len_; ++i) area_[kGuard + i] = kFillByte;
    }
    char *buf() { return reinterpret_cast<char *>(area_ + kGuard); }
    size_t len() const { return len_; }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (area_[i] != kGuardByte) return false;
        for (size_t i = kGuard + len_; i < sizeof area_; ++i)
            if (area_[i] != kGuardByte) return false;
        return true;
    }
    bool untouched() const {
        for (size_t i = 0; i < len_; ++i)
            if (area_[kGuard + i] != kFillByte) return false;
        return true;
    }
    bool all_zero() const {
        for (size_t i = 0; i < len_; ++i)
            if (area_[kGuard + i] != 0) return false;
        return true;
    }

  private:
    size_t len_;
    uint8_t area_[kGuard + Cap + kGuard];
};

}  // namespace fz
