// Reading the published software identifiers (format.h) from bytes that a
// reader mapped: the header checked against their size once, then each
// lookup a binary search that checks every entry it looks at. No
// allocation, no I/O and no exception: the info library runs it inside the
// programs of its users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/swids/format.h"

namespace bvswids {

class View {
  public:
    enum class Verdict {
        ok,
        too_short,     // smaller than the header
        bad_magic,     // not a file of published identifiers
        bad_version,   // of another version of this layout
        bad_layout,    // sizes or offsets that do not describe the file
    };
    enum class Found {
        found,    // `swid` holds the identifier
        unknown,  // no variable of that name
        broken,   // an entry on the way points outside the text, or an
                  // identifier holds a NUL: the file cannot be trusted
    };

    View() = default;
    // Checks the header of the `size` bytes at `data`, which must stay
    // mapped while the view is used.
    Verdict open(const void *data, size_t size);
    bool usable() const { return data_ != nullptr; }
    uint32_t count() const { return count_; }
    uint64_t publication() const { return publication_; }

    // The identifier of `name`, pointing into the mapped bytes.
    Found find(std::string_view name, std::string_view &swid) const;

  private:
    // The name and identifier of entry `i`; false when it points outside
    // the text.
    bool entry(uint32_t i, std::string_view &name, std::string_view &swid) const;

    const unsigned char *data_ = nullptr;
    uint32_t count_ = 0;
    uint32_t text_offset_ = 0;
    uint32_t text_size_ = 0;
    uint64_t publication_ = 0;
};

// The verdict in words, for the info library's reasons: "not a file of
// published identifiers (its magic differs)".
const char *describe(View::Verdict verdict);

}  // namespace bvswids
