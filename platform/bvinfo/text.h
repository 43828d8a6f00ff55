// A text of the info library that grows without throwing: the library runs
// inside C programs, with no exception to report memory running out. What
// does not fit once memory ran out is left out, and the text says whether
// that happened.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bvinfo {

class Text {
  public:
    Text() = default;
    ~Text() { std::free(p_); }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;

    const char *c_str() const { return p_ ? p_ : ""; }
    std::string_view view() const { return {c_str(), n_}; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // Whether something was left out since the last clear().
    bool short_of_memory() const { return short_; }

    void clear() {
        n_ = 0;
        short_ = false;
        if (p_) p_[0] = '\0';
    }
    // False, leaving the text as it was, when memory ran out.
    bool append(std::string_view s) {
        if (s.size() >= cap_ - n_ || !p_) {
            size_t want = cap_ ? cap_ : 64;
            while (want - n_ <= s.size()) want *= 2;
            char *p = static_cast<char *>(std::realloc(p_, want));
            if (!p) {
                short_ = true;
                return false;
            }
            p_ = p;
            cap_ = want;
        }
        if (!s.empty()) std::memcpy(p_ + n_, s.data(), s.size());
        n_ += s.size();
        p_[n_] = '\0';
        return true;
    }
    Text &operator+=(std::string_view s) {
        append(s);
        return *this;
    }
    bool assign(std::string_view s) {
        clear();
        return append(s);
    }

  private:
    char *p_ = nullptr;
    size_t n_ = 0;
    size_t cap_ = 0;
    bool short_ = false;
};

}  // namespace bvinfo
