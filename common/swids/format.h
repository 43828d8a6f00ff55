// The software identifiers that bootvard publishes beside its queue's socket
// in the transport's runtime directory, for the info library (libbvinfo) of
// its clients to read without asking: one file, replaced whole by a rename
// whenever the store that bootvard serves changes, never written in place.
//
// Both ends are on one host: every number is in the host's byte order, and
// the layout is the same for 32-bit and 64-bit processes (fixed widths, each
// field at an offset that its own size divides).
//
//   header    Header, kHeaderSize bytes
//   entries   count Entry records, sorted by the bytes of their names
//   text      the names and identifiers that the entries point at, with no
//             NUL between them: a name is 1 to 63 bytes, an identifier 0 to
//             255 bytes without a NUL
//
// A reader trusts nothing of this before it has checked it against the size
// of what it mapped: the header's sizes and offsets must describe the file
// exactly, and each entry's texts must lie inside the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/store/store.h"

namespace bvswids {

// The file's name, beside the socket of the queue that the info library
// would ask (node 0xFE000000, SAP 80): "fe000000.80.swids".
inline constexpr char kFileName[] = "fe000000.80.swids";
// What a publication is written to before it is renamed over kFileName.
// Only the service that holds the queue's address publishes, so one name
// is enough; a file left there by a service that died is replaced.
inline constexpr char kTemporaryName[] = ".fe000000.80.swids.new";

inline constexpr char kMagic[8] = {'B', 'V', 'S', 'W', 'I', 'D', 'S', '\n'};
inline constexpr uint32_t kVersion = 1;

// The longest name and identifier, as the store allows them.
inline constexpr size_t kNameMax = bvstore::kNameMax;
inline constexpr size_t kSwidMax = bvstore::kTextMax;

// A reader maps no larger file: far beyond what the largest store makes
// (each variable costs an entry and its two texts, at most 330 bytes).
inline constexpr uint64_t kFileMax = uint64_t{1} << 30;

struct Header {
    char magic[8];            // kMagic
    uint32_t version;         // kVersion
    uint32_t header_size;     // sizeof(Header)
    uint32_t entry_size;      // sizeof(Entry)
    uint32_t count;           // entries
    uint32_t entries_offset;  // == header_size
    uint32_t text_offset;     // == entries_offset + count * entry_size
    uint32_t text_size;       // bytes of text
    uint32_t file_size;       // == text_offset + text_size: the whole file
    uint64_t publication;     // counts the service's publications since it started, from 1
};
static_assert(sizeof(Header) == 48);
static_assert(offsetof(Header, magic) == 0);
static_assert(offsetof(Header, version) == 8);
static_assert(offsetof(Header, header_size) == 12);
static_assert(offsetof(Header, entry_size) == 16);
static_assert(offsetof(Header, count) == 20);
static_assert(offsetof(Header, entries_offset) == 24);
static_assert(offsetof(Header, text_offset) == 28);
static_assert(offsetof(Header, text_size) == 32);
static_assert(offsetof(Header, file_size) == 36);
static_assert(offsetof(Header, publication) == 40);

struct Entry {
    uint32_t name;       // offset of the name in the text
    uint32_t swid;       // offset of the identifier in the text
    uint8_t name_size;   // 1 to kNameMax
    uint8_t swid_size;   // 0 to kSwidMax
    uint8_t reserved[2]; // 0
};
static_assert(sizeof(Entry) == 12);
static_assert(offsetof(Entry, name) == 0);
static_assert(offsetof(Entry, swid) == 4);
static_assert(offsetof(Entry, name_size) == 8);
static_assert(offsetof(Entry, swid_size) == 9);
static_assert(offsetof(Entry, reserved) == 10);

inline constexpr uint32_t kHeaderSize = sizeof(Header);
inline constexpr uint32_t kEntrySize = sizeof(Entry);

// The size of the file for `count` variables whose names and identifiers
// take `text` bytes together.
constexpr uint64_t file_size(uint64_t count, uint64_t text) { return kHeaderSize + count * kEntrySize + text; }

}  // namespace bvswids
