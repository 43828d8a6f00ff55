// The file of published identifiers as bootvard lays it out and a reader
// reads it: lookups by the names' bytes, and a verdict on every header that
// does not describe its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/store/store.h"
#include "common/swids/format.h"
#include "common/swids/layout.h"
#include "common/swids/view.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bvswids::View;

// The 7 is the publication number, which the view must give back unchanged. The order of the pairs
// does not matter to the result, since they pass through the store's variables first.
Bytes laid_out(const std::vector<std::pair<std::string, std::string>> &swids) {
    bvstore::Store s;
    for (const auto &[name, swid] : swids) s.variables[name].swid = swid;
    return bvswids::lay_out(std::get<bvstore::Snapshot>(bvstore::Snapshot::of(s)), 7);
}

// An empty result means that the name was found with an empty identifier; the other outcomes are
// words in parentheses, which no identifier in these tests equals.
std::string found(const View &view, const std::string &name) {
    std::string_view swid;
    switch (view.find(name, swid)) {
    case View::Found::found: return std::string(swid);
    case View::Found::unknown: return "(unknown)";
    case View::Found::broken: break;
    }
    return "(broken)";
}

TEST(Swids, EveryNameIsFoundByItsBytesAndNoOther) {
    // The names include prefixes of one another (A, AB, ABC), both cases of a letter, and the
    // longest name, 63 characters.
    const std::vector<std::pair<std::string, std::string>> swids = {
        {"-", "dash"}, {".", "dot"},   {"0", "zero"}, {"A", ""},      {"AB", "ab"},
        {"ABC", std::string(255, 'x')}, {"B", "b"},   {"_", "under"}, {"a", "lower"},
        {"z", "last"}, {std::string(63, 'Z'), "longest name"}};
    const Bytes bytes = laid_out(swids);
    View view;
    ASSERT_EQ(view.open(bytes.data(), bytes.size()), View::Verdict::ok);
    EXPECT_EQ(view.count(), swids.size());
    EXPECT_EQ(view.publication(), 7u);
    for (const auto &[name, swid] : swids) EXPECT_EQ(found(view, name), swid) << name;
    // These misses fall around and between the names in byte order: a blank sorts before "-", "{"
    // just after "z", and "AA" between "A" and "AB". "ABCD" and "ZZ" are a longer and a shorter
    // relative of stored names, so comparing only the common length would find them wrongly.
    for (const char *other : {"", "AA", "ABCD", "Ab", "aa", "{", " ", "ZZ"})
        EXPECT_EQ(found(view, other), "(unknown)") << other;
}

TEST(Swids, AStoreWithoutVariablesIsAHeaderAlone) {
    const Bytes bytes = laid_out({});
    EXPECT_EQ(bytes.size(), bvswids::kHeaderSize);
    View view;
    ASSERT_EQ(view.open(bytes.data(), bytes.size()), View::Verdict::ok);
    EXPECT_EQ(found(view, "BOOT"), "(unknown)");
}

TEST(Swids, ItsSizeIsTheHeaderAnEntryPerVariableAndTheirTexts) {
    const Bytes bytes = laid_out({{"BOOT", "bootimg-1"}, {"RECOVERY", ""}});
    // The texts are BOOT (4), bootimg-1 (9), RECOVERY (8) and an empty identifier (0): no
    // terminators and no padding between them.
    EXPECT_EQ(bytes.size(), bvswids::kHeaderSize + 2 * bvswids::kEntrySize + 4 + 9 + 8);
}

// A header field at `offset` set to `value`.
Bytes with_word(Bytes b, size_t offset, uint32_t value) {
    // memcpy, because the bytes carry no promise of alignment. The value goes in with the host's
    // byte order, and `offset` + 4 must lie within the bytes.
    std::memcpy(b.data() + offset, &value, sizeof value);
    return b;
}

TEST(Swids, AHeaderThatDoesNotDescribeItsBytesIsRefused) {
    // Each case departs from one good file in a single respect, so the verdict belongs to that
    // change. The good file has two entries and 27 bytes of text: 4 + 9 for BOOT, 6 + 8 for
    // LOADER.
    const Bytes good = laid_out({{"BOOT", "bootimg-1"}, {"LOADER", "loader-2"}});
    using H = bvswids::Header;
    struct Case {
        const char *what;
        Bytes bytes;
        View::Verdict verdict;
    };
    Bytes longer = good, shorter = good, magic = good;
    longer.push_back(0);
    shorter.pop_back();
    magic[7] = 'X';
    // The wrapping values aim at sums done in 32 bits. 0x40000002 is 2^30 + 2, so multiplied by an
    // entry size divisible by four it leaves the same low 32 bits as the true count of 2; a text
    // size of 0xFFFFFFFF acts like -1 when added.
    const std::vector<Case> cases = {
        {"nothing", {}, View::Verdict::too_short},
        {"a header cut short", Bytes(good.begin(), good.begin() + bvswids::kHeaderSize - 1), View::Verdict::too_short},
        {"another magic", magic, View::Verdict::bad_magic},
        {"another version", with_word(good, offsetof(H, version), 2), View::Verdict::bad_version},
        {"another header size", with_word(good, offsetof(H, header_size), 64), View::Verdict::bad_layout},
        {"another entry size", with_word(good, offsetof(H, entry_size), 16), View::Verdict::bad_layout},
        {"entries elsewhere", with_word(good, offsetof(H, entries_offset), 52), View::Verdict::bad_layout},
        {"a count too large", with_word(good, offsetof(H, count), 3), View::Verdict::bad_layout},
        {"a count that wraps in 32 bits", with_word(good, offsetof(H, count), 0x40000002u), View::Verdict::bad_layout},
        {"the text elsewhere", with_word(good, offsetof(H, text_offset), 73), View::Verdict::bad_layout},
        {"a text too long", with_word(good, offsetof(H, text_size), 1000), View::Verdict::bad_layout},
        {"a text size that wraps", with_word(good, offsetof(H, text_size), 0xFFFFFFFFu), View::Verdict::bad_layout},
        {"another file size", with_word(good, offsetof(H, file_size), 10), View::Verdict::bad_layout},
        {"a byte more than it says", longer, View::Verdict::bad_layout},
        {"a byte less than it says", shorter, View::Verdict::bad_layout},
    };
    for (const Case &c : cases) {
        View view;
        EXPECT_EQ(view.open(c.bytes.data(), c.bytes.size()), c.verdict) << c.what;
        EXPECT_FALSE(view.usable()) << c.what;
        // After a refusal, lookups say broken, not unknown: a caller must not take an unusable
        // file for proof that the variable does not exist.
        EXPECT_EQ(found(view, "BOOT"), "(broken)") << c.what;
    }
}

// The header stays right in these cases, so open accepts them; the damage is met by the lookup
// that reads the entry.
TEST(Swids, AnEntryOutsideItsTextOrAnIdentifierWithANulIsBroken) {
    const Bytes good = laid_out({{"BOOT", "bootimg-1"}});
    // With one variable, the entry right after the header is BOOT's.
    const size_t entry = bvswids::kHeaderSize;
    struct Case {
        const char *what;
        Bytes bytes;
    };
    Bytes empty_name = good, long_name = good, nul = good;
    empty_name[entry + offsetof(bvswids::Entry, name_size)] = 0;
    // One more than the longest name of 63.
    long_name[entry + offsetof(bvswids::Entry, name_size)] = 64;
    // Past the header, the one entry and the four bytes of BOOT, this is the third byte of
    // bootimg-1: a name's text comes right before its identifier's.
    nul[bvswids::kHeaderSize + bvswids::kEntrySize + 4 + 2] = 0;
    // The text is 13 bytes long, so an identifier of 9 bytes moved to offset 10 starts inside it
    // but would end at 19.
    const std::vector<Case> cases = {
        {"a name beyond the text", with_word(good, entry + offsetof(bvswids::Entry, name), 0xFFFFFFF0u)},
        {"an identifier beyond the text", with_word(good, entry + offsetof(bvswids::Entry, swid), 10)},
        {"an empty name", empty_name},
        {"a name longer than a name", long_name},
        {"a NUL in the identifier", nul},
    };
    for (const Case &c : cases) {
        View view;
        ASSERT_EQ(view.open(c.bytes.data(), c.bytes.size()), View::Verdict::ok) << c.what;
        EXPECT_EQ(found(view, "BOOT"), "(broken)") << c.what;
    }
}

}  // namespace
