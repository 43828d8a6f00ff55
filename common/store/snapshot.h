// The store as its readers hold it: read-only, in a few arrays of records
// over blocks of text, so that what it costs is a small multiple of its
// text whatever the text holds (about 2.5 times at most, for a store of
// nothing but the shortest variables), and every lookup is a binary search.
// The arrays are built where they stay: nothing is copied as they grow.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bvstore {

struct Store;
struct Fault;

// An array of records in blocks of a fixed count: growing never moves a
// record, nor holds a block twice, and neither does moving the array.
template <class T>
class Blocks {
    static constexpr size_t kPerBlock = 4096;

  public:
    template <class B, class V>
    class Iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = V *;
        using reference = V &;
        Iterator() = default;
        Iterator(B *b, size_t i) : b_(b), i_(static_cast<difference_type>(i)) {}
        reference operator*() const { return (*b_)[static_cast<size_t>(i_)]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iterator &operator++() { return ++i_, *this; }
        Iterator &operator--() { return --i_, *this; }
        Iterator operator++(int) { return Iterator(b_, static_cast<size_t>(i_++)); }
        Iterator operator--(int) { return Iterator(b_, static_cast<size_t>(i_--)); }
        Iterator &operator+=(difference_type n) { return i_ += n, *this; }
        Iterator &operator-=(difference_type n) { return i_ -= n, *this; }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator &a, const Iterator &b) { return a.i_ - b.i_; }
        friend bool operator==(const Iterator &a, const Iterator &b) { return a.i_ == b.i_; }
        friend auto operator<=>(const Iterator &a, const Iterator &b) { return a.i_ <=> b.i_; }

      private:
        B *b_ = nullptr;
        difference_type i_ = 0;
    };
    using iterator = Iterator<Blocks, T>;
    using const_iterator = Iterator<const Blocks, const T>;

    Blocks() = default;
    Blocks(Blocks &&) noexcept = default;
    Blocks &operator=(Blocks &&) noexcept = default;

    void push_back(const T &value) {
        if (size_ % kPerBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kPerBlock));
        blocks_.back()[size_ % kPerBlock] = value;
        ++size_;
    }
    T &operator[](size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
    const T &operator[](size_t i) const { return blocks_[i / kPerBlock][i % kPerBlock]; }
    T &back() { return (*this)[size_ - 1]; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

  private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

// Strings, each ending in a NUL, in blocks of a fixed size that no string
// straddles; an offset names the block in its high bits and the place in
// it in the low ones. Offset 0 is the empty string.
class TextBlocks {
  public:
    TextBlocks() = default;
    TextBlocks(TextBlocks &&) noexcept = default;
    TextBlocks &operator=(TextBlocks &&) noexcept = default;
    uint32_t put(std::string_view s);
    // `a` and then `b` in one block: the offset of `b`.
    uint32_t put_pair(std::string_view a, std::string_view b);
    const char *at(uint32_t offset) const {
        return offset == 0 ? "" : blocks_[offset >> kBlockBits].get() + (offset & kInBlock);
    }
    // The string that ends just before the one at `offset`, in its block.
    uint32_t before(uint32_t offset) const;

  private:
    static constexpr unsigned kBlockBits = 16;
    static constexpr uint32_t kInBlock = (1u << kBlockBits) - 1;
    // Room for `need` bytes in the last block: the offset where they go.
    uint32_t room(size_t need);
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;  // bytes in the last block
};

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

    // Moved, never copied: a snapshot may be large.
    Snapshot() = default;
    Snapshot(Snapshot &&) noexcept = default;
    Snapshot &operator=(Snapshot &&) noexcept = default;

    // Reads a store text, which it takes, freeing it as soon as it has been
    // read through; never throws. The first fault of the text itself comes
    // before the first of shape.
    static std::variant<Snapshot, Fault> read(std::string &&text);
    // The store given, when it is one that its text could hold.
    static std::variant<Snapshot, Fault> of(const Store &store);

    bool autocopy() const { return autocopy_; }
    // A number that no other snapshot made in this process carries (a move
    // takes it along): what was made from a snapshot is still what it holds
    // while the snapshot in use carries the same number.
    uint64_t serial() const { return serial_; }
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

    // Offsets into `text_`.
    struct VarRec {
        uint32_t name, swid;
        uint32_t first_uri, uris;  // its URIs in `uris_`, in selector order
    };
    struct UriRec {
        uint32_t selector;
        uint32_t uri;  // the URI; the selector's key as written ends just before it, in its block
    };
    // An entry of the image index: a key (a URI, or the image it names),
    // the variable that holds it. Sorted by key, then variable.
    struct ImageRec {
        uint32_t key;
        uint32_t var;
    };

    const char *text_at(uint32_t offset) const { return text_.at(offset); }
    static uint64_t next_serial();

    uint64_t serial_ = next_serial();
    bool autocopy_ = false;
    TextBlocks text_;
    Blocks<VarRec> vars_;
    Blocks<UriRec> uris_;
    Blocks<ImageRec> images_;
};

}  // namespace bvstore
