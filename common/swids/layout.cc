// The published identifiers, laid out from the store as it is served.
#include "common/swids/layout.h"

#include <cstring>

#include "common/swids/format.h"

namespace bvswids {

// Goes over the store twice: the first pass adds up the text lengths, so that the buffer is
// allocated once at its final size, and the second writes entries and text side by side.
std::vector<uint8_t> lay_out(const bvstore::Snapshot &store, uint64_t publication) {
    const size_t count = store.size();
    uint64_t text = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto v = store.at(i);
        text += v.name().size() + v.swid().size();
    }
    const uint64_t size = file_size(count, text);
    // Comes before the narrowing casts below: with the whole file within kFileMax (2^30), the
    // count, the offsets and the text size all fit in 32 bits.
    if (size > kFileMax) return {};

    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.header_size = kHeaderSize;
    h.entry_size = kEntrySize;
    h.count = static_cast<uint32_t>(count);
    h.entries_offset = kHeaderSize;
    h.text_offset = static_cast<uint32_t>(kHeaderSize + count * kEntrySize);
    h.text_size = static_cast<uint32_t>(text);
    h.file_size = static_cast<uint32_t>(size);
    h.publication = publication;

    std::vector<uint8_t> out(static_cast<size_t>(size));
    std::memcpy(out.data(), &h, sizeof h);
    uint8_t *entry = out.data() + kHeaderSize;
    uint8_t *const text_start = out.data() + h.text_offset;
    uint32_t at = 0;
    for (size_t i = 0; i < count; ++i, entry += kEntrySize) {
        const auto v = store.at(i);
        const std::string_view name = v.name(), swid = v.swid();
        Entry e{};
        e.name = at;
        e.name_size = static_cast<uint8_t>(name.size());
        std::memcpy(text_start + at, name.data(), name.size());
        at += static_cast<uint32_t>(name.size());
        // The identifier follows its name directly: from 0, name "ab" and identifier "xyz" get
        // offsets 0 and 2, and the next name starts at 5.
        e.swid = at;
        e.swid_size = static_cast<uint8_t>(swid.size());
        std::memcpy(text_start + at, swid.data(), swid.size());
        at += static_cast<uint32_t>(swid.size());
        std::memcpy(entry, &e, sizeof e);
    }
    return out;
}

}  // namespace bvswids
