// The published identifiers as a reader sees them: every size and offset
// checked against what was mapped before it is used.
#include "common/swids/view.h"

#include <cstring>

namespace bvswids {

View::Verdict View::open(const void *data, size_t size) {
    // Cleared first, so that a refused file leaves even a view that was open before unusable:
    // find() then answers broken.
    data_ = nullptr;
    if (size < kHeaderSize) return Verdict::too_short;
    Header h;
    std::memcpy(&h, data, sizeof h);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return Verdict::bad_magic;
    if (h.version != kVersion) return Verdict::bad_version;
    // In 64 bits, so that no product or sum of 32-bit fields wraps.
    const uint64_t entries_end = uint64_t{h.entries_offset} + uint64_t{h.count} * kEntrySize;
    // With 2 entries and 10 bytes of text, the text must start at 48 + 2 * 12 = 72, and both the
    // file and the mapping must be 82 bytes. These equalities put the whole entry table inside the
    // mapped bytes, which entry() relies on.
    if (h.header_size != kHeaderSize || h.entry_size != kEntrySize || h.entries_offset != kHeaderSize ||
        h.text_offset != entries_end || uint64_t{h.text_offset} + h.text_size != h.file_size ||
        h.file_size != size)
        return Verdict::bad_layout;
    data_ = static_cast<const unsigned char *>(data);
    count_ = h.count;
    text_offset_ = h.text_offset;
    text_size_ = h.text_size;
    publication_ = h.publication;
    return Verdict::ok;
}

// Does not check `i` itself: the caller keeps it below count_, on a view that open() accepted.
bool View::entry(uint32_t i, std::string_view &name, std::string_view &swid) const {
    Entry e;
    std::memcpy(&e, data_ + kHeaderSize + uint64_t{i} * kEntrySize, sizeof e);
    // Summed in 64 bits: an offset of 4294967295 with a size of 1 would wrap to 0 in 32 bits and
    // pass.
    if (e.name_size == 0 || e.name_size > kNameMax || uint64_t{e.name} + e.name_size > text_size_ ||
        uint64_t{e.swid} + e.swid_size > text_size_)
        return false;
    const char *text = reinterpret_cast<const char *>(data_ + text_offset_);
    name = {text + e.name, e.name_size};
    swid = {text + e.swid, e.swid_size};
    return true;
}

View::Found View::find(std::string_view name, std::string_view &swid) const {
    if (!data_) return Found::broken;
    // Names compare by their bytes, as the store orders them.
    uint32_t lo = 0, hi = count_;
    // A match can only lie in [lo, hi). Names out of order can make the search miss one, but it
    // still ends and stays below count_.
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        std::string_view at, its;
        if (!entry(mid, at, its)) return Found::broken;
        const int c = at.compare(name);
        if (c == 0) {
            // Only the matching entry's identifier is searched for a NUL, and `swid` is left
            // untouched unless the answer is found.
            if (std::memchr(its.data(), '\0', its.size())) return Found::broken;
            swid = its;
            return Found::found;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return Found::unknown;
}

const char *describe(View::Verdict verdict) {
    switch (verdict) {
    case View::Verdict::ok: return "usable";
    case View::Verdict::too_short: return "shorter than its header";
    case View::Verdict::bad_magic: return "not a file of published identifiers (its magic differs)";
    case View::Verdict::bad_version: return "of another version of the layout";
    case View::Verdict::bad_layout: return "its header does not describe the file (sizes or offsets)";
    }
    return "unusable";
}

}  // namespace bvswids
