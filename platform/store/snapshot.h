// The store as its readers hold it: read-only, in a few flat arrays over
// one block of text, so that what it costs is a small multiple of its text
// whatever the text holds (about 2.5 times at most, for a store of nothing
// but the shortest variables), and every lookup is a binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bvstore {

struct Store;
struct Fault;

class Snapshot {
  public:
    // One variable, valid while its snapshot lives.
    class Var {
      public:
        std::string_view name() const;
        std::string_view swid() const;
        size_t uri_count() const;
        // The selector and URI of the i-th URI, in selector order.
        std::pair<uint32_t, std::string_view> uri_at(size_t i) const;
        // The URI held for `selector`, empty when none.
        std::string_view uri(uint32_t selector) const;

      private:
        friend class Snapshot;
        Var(const Snapshot *s, uint32_t index) : s_(s), index_(index) {}
        const Snapshot *s_;
        uint32_t index_;
    };

    // How many URIs name an image, and the first variable in name order
    // that holds one of them (empty when none). A URI names the image that
    // follows its last slash, or its scheme's colon when it has no slash,
    // and it names itself. `compared` is the number of index entries the
    // lookup looked at.
    struct ImageCount {
        uint32_t count = 0;
        std::string_view first;
        size_t compared = 0;
    };

    Snapshot();

    // Reads a store text, which it takes, freeing it as soon as it has been
    // read through; never throws. The first fault of the text itself comes
    // before the first of shape.
    static std::variant<Snapshot, Fault> read(std::string &&text);
    // The store given, when it is one that its text could hold.
    static std::variant<Snapshot, Fault> of(const Store &store);

    bool autocopy() const { return autocopy_; }
    // The number of variables.
    size_t size() const { return vars_.size(); }
    // The i-th variable, in byte order of the names.
    Var at(size_t i) const { return Var(this, static_cast<uint32_t>(i)); }
    std::optional<Var> find(std::string_view name) const;
    ImageCount image(std::string_view image) const;

    // The same variables and identifiers, without a URI: what clear-all
    // makes of a store.
    Snapshot without_uris() const;
    Store to_store() const;

  private:
    friend class SnapshotBuilder;

    // Offsets into `text_`, where each string ends in a NUL; offset 0 is the
    // empty string.
    struct VarRec {
        uint32_t name, swid;
        uint32_t first_uri, uris;  // its URIs in `uris_`, in selector order
    };
    struct UriRec {
        uint32_t selector;
        uint32_t uri;  // the URI; the selector's key as written ends just before it
    };
    // An entry of the image index: a key (a URI, or the image it names),
    // the variable that holds it. Sorted by key, then variable.
    struct ImageRec {
        uint32_t key;
        uint32_t var;
    };

    const char *text_at(uint32_t offset) const { return text_.data() + offset; }

    bool autocopy_ = false;
    std::vector<char> text_;
    std::vector<VarRec> vars_;
    std::vector<UriRec> uris_;
    std::vector<ImageRec> images_;
};

}  // namespace bvstore
