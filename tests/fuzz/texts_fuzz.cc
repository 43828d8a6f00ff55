// The texts that operators write, store and fault control file, as any
// bytes. Besides memory safety it checks that reading never throws, that a
// fault has a place inside the text (a line, column and byte, or a JSON
// pointer) and words, that a store read renders into a text that reads
// back as the same store, readable or compact (never longer than the text it
// was read from), and that the image index answers as a walk over every URI.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/faults.h"
#include "common/store/store.h"
#include "tests/fuzz/verdict.h"

using fz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) {
        auto r = bvd::parse_control(text);
        if (auto *why = std::get_if<std::string>(&r)) check(!why->empty(), "control fault without words");
        return 0;
    }
    auto r = bvstore::parse(text);
    if (auto *f = std::get_if<bvstore::Fault>(&r)) {
        check(!f->what.empty(), "store fault without words");
        if (f->line == 0)
            check(f->pointer.empty() || f->pointer[0] == '/', "pointer not a JSON pointer");
        else
            check(f->byte >= 1 && f->byte <= text.size() + 1 && f->column >= 1 && f->column <= f->byte,
                  "place outside the text");
        return 0;
    }
    const bvstore::Store &s = std::get<bvstore::Store>(r);
    auto again = bvstore::parse(bvstore::render(s));
    check(std::holds_alternative<bvstore::Store>(again) && std::get<bvstore::Store>(again) == s,
          "rendered store does not read back as itself");

    auto read = bvstore::Snapshot::read(std::string(text));
    check(std::holds_alternative<bvstore::Snapshot>(read), "a store that parses does not read");
    const bvstore::Snapshot &snap = std::get<bvstore::Snapshot>(read);
    std::string compact;
    bvstore::render(snap, true, [&](std::string_view piece) {
        compact += piece;
        return 0;
    });
    check(compact.size() <= text.size(), "compact text longer than the one read");
    check(compact.size() == bvstore::rendered_size(snap, true), "compact text not of its measured size");
    again = bvstore::parse(compact);
    check(std::holds_alternative<bvstore::Store>(again) && std::get<bvstore::Store>(again) == s,
          "compact text does not read back as the store");

    for (const auto &[name, var] : s.variables) {
        for (const auto &[selector, uri] : var.uris) {
            for (const std::string_view image : {std::string_view(uri), bvstore::image_of(uri)}) {
                // Only what check-image can be asked: it refuses any other
                // image name before it reaches the index.
                if (!bvstore::valid_image(image)) continue;
                uint32_t count = 0;
                std::string_view first;
                for (const auto &[n, v] : s.variables)
                    for (const auto &[sel, u] : v.uris)
                        if ((u == image || bvstore::image_of(u) == image) && count++ == 0) first = n;
                const auto found = snap.image(image);
                check(found.count == count && found.first == first, "image index differs from a walk");
            }
        }
    }
    return 0;
}
