// The store as its readers hold it: building, lookups, the image index.
#include "common/store/snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "common/store/snapshot_builder.h"
#include "common/store/store.h"

namespace bvstore {

namespace {

constexpr const char *kGivenTwice = "given twice (each key may appear once)";

}  // namespace

// ---- text ----------------------------------------------------------------

uint32_t TextBlocks::room(size_t need) {
    constexpr size_t kBlock = size_t{kInBlock} + 1;
    // No string a reader takes comes near a block, and offsets are 32 bits
    // wide: no store text comes near 4 GiB.
    if (need > kBlock) throw std::bad_alloc();
    // A string is never split over two blocks: when the rest of the current block is too small, it
    // stays unused and a new block begins. Growing blocks_ moves only the pointers to the blocks,
    // so text already put stays where it is.
    if (blocks_.empty() || used_ + need > kBlock) {
        // The new block's number will be blocks_.size(), which must fit in the bits above
        // kBlockBits.
        if (blocks_.size() > (std::numeric_limits<uint32_t>::max() >> kBlockBits)) throw std::bad_alloc();
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        // Offset 0 names the empty string, never one put here.
        used_ = blocks_.size() == 1 ? 1 : 0;
    }
    // The high bits hold the block's number and the low ones the place in it: place 5 of the third
    // block is (2 << kBlockBits) | 5.
    const auto offset = static_cast<uint32_t>(((blocks_.size() - 1) << kBlockBits) | used_);
    used_ += need;
    return offset;
}

uint32_t TextBlocks::put(std::string_view s) {
    const uint32_t offset = room(s.size() + 1);
    char *p = blocks_.back().get() + (offset & kInBlock);
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return offset;
}

// Reserves room for both strings at once, so that they lie side by side in one block. Only the
// offset of the second is returned; before() walks back from it to the first.
uint32_t TextBlocks::put_pair(std::string_view a, std::string_view b) {
    const uint32_t offset = room(a.size() + 1 + b.size() + 1);
    char *p = blocks_.back().get() + (offset & kInBlock);
    std::memcpy(p, a.data(), a.size());
    p[a.size()] = '\0';
    std::memcpy(p + a.size() + 1, b.data(), b.size());
    p[a.size() + 1 + b.size()] = '\0';
    return static_cast<uint32_t>(offset + a.size() + 1);
}

// Finds the string that ends just before the one at `offset`, by walking back to the NUL of the
// string before it or to the start of the block. With "ab" put at 100 and its partner at 103, it
// starts at 102, the NUL of "ab", steps to 101 and 100, and stops there because 99 holds the NUL
// of an earlier string.
uint32_t TextBlocks::before(uint32_t offset) const {
    uint32_t start = offset - 1;  // its NUL
    while ((start & kInBlock) != 0 && at(start - 1)[0] != '\0') --start;
    return start;
}

// ---- building ---------------------------------------------------------

void SnapshotBuilder::variable(std::string_view name) {
    // The URIs of this variable will start at the present end of uris_. They stay one unbroken run
    // because uri() adds to the variable begun last; it and swid() therefore need a variable()
    // call before them.
    s_.vars_.push_back({s_.text_.put(name), 0, static_cast<uint32_t>(s_.uris_.size()), 0});
}

void SnapshotBuilder::swid(std::string_view swid) { s_.vars_.back().swid = s_.text_.put(swid); }

void SnapshotBuilder::uri(std::string_view key, uint32_t selector, std::string_view uri) {
    // The record keeps the URI's offset alone. The key's own spelling is needed only to name a
    // duplicate, and before() finds it then.
    s_.uris_.push_back({selector, s_.text_.put_pair(key, uri)});
    ++s_.vars_.back().uris;
}

// Turns what was gathered into a searchable snapshot: sorts the URIs of each variable, then the
// variables, looks for duplicates, and builds the image index last. A duplicate key is reported
// ahead of the fault passed in as `shape`. On success the snapshot is moved out, which uses up the
// builder.
std::variant<Snapshot, Fault> SnapshotBuilder::finish(std::optional<Fault> shape) {
    Snapshot &s = s_;
    const auto text = [&](uint32_t offset) { return std::string_view(s.text_at(offset)); };

    // The first key given twice, by its place in the text: strings are put
    // in the order they were read, so a later key has a higher offset.
    uint32_t twice_at = 0;  // 0: none
    std::string pointer;
    auto given_twice = [&](uint32_t at, auto make_pointer) {
        // Keeps the lowest offset seen, whatever order the sorted records come in. For one key at
        // offsets 10, 20 and 30 the repeats are 20 and 30, and 20 is reported.
        if (twice_at == 0 || at < twice_at) {
            twice_at = at;
            pointer = make_pointer();
        }
    };
    for (const auto &v : s.vars_) {
        auto first = s.uris_.begin() + v.first_uri, last = first + v.uris;
        // Equal selectors are ordered by offset, so of two neighbours the second is the one read
        // later. Sorting within the run leaves first_uri and uris valid.
        std::sort(first, last, [](const Snapshot::UriRec &a, const Snapshot::UriRec &b) {
            return a.selector != b.selector ? a.selector < b.selector : a.uri < b.uri;
        });
        for (auto it = first; it != last && it + 1 != last; ++it) {
            if (it->selector != (it + 1)->selector) continue;
            const uint32_t key = s.text_.before((it + 1)->uri);  // the later one's, as written
            given_twice(key, [&] { return "/variables/" + std::string(text(v.name)) + "/uris/" + std::string(text(key)); });
        }
    }
    // The records move but their URI runs do not, so first_uri still holds. find() searches by
    // this byte order, and equal names fall in the order they were read.
    std::sort(s.vars_.begin(), s.vars_.end(), [&](const Snapshot::VarRec &a, const Snapshot::VarRec &b) {
        const int c = std::strcmp(s.text_at(a.name), s.text_at(b.name));
        return c != 0 ? c < 0 : a.name < b.name;
    });
    for (size_t i = 1; i < s.vars_.size(); ++i) {
        if (text(s.vars_[i - 1].name) != text(s.vars_[i].name)) continue;
        given_twice(s.vars_[i].name, [&] { return "/variables/" + std::string(text(s.vars_[i].name)); });
    }
    if (twice_at != 0) {
        Fault f;
        f.pointer = std::move(pointer);
        f.what = kGivenTwice;
        return f;
    }
    if (shape) return std::move(*shape);

    // Each URI is a key of the index, and so is the image it names: a
    // suffix of the URI, so its offset is the URI's and the image's place.
    for (uint32_t i = 0; i < s.vars_.size(); ++i) {
        const auto &v = s.vars_[i];
        for (uint32_t k = v.first_uri; k < v.first_uri + v.uris; ++k) {
            const uint32_t uri = s.uris_[k].uri;
            s.images_.push_back({uri, i});
            const std::string_view image = image_of(text(uri));
            if (!image.empty()) s.images_.push_back({static_cast<uint32_t>(uri + (image.data() - s.text_at(uri))), i});
        }
    }
    // Equal keys are ordered by variable, so the first match in image() belongs to the variable
    // that comes first by name.
    std::sort(s.images_.begin(), s.images_.end(), [&](const Snapshot::ImageRec &a, const Snapshot::ImageRec &b) {
        const int c = std::strcmp(s.text_at(a.key), s.text_at(b.key));
        return c != 0 ? c < 0 : a.var < b.var;
    });
    return std::move(s);
}

// ---- the snapshot -----------------------------------------------------

uint64_t Snapshot::next_serial() {
    // Relaxed order is enough, as only the number itself must be unique among threads. The first
    // one given out is 1.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The view points into the snapshot's own text, so it must not outlive the snapshot; the same
// holds for the other views given out here.
std::string_view Snapshot::Var::name() const { return s_->text_at(s_->vars_[index_].name); }

std::string_view Snapshot::Var::swid() const { return s_->text_at(s_->vars_[index_].swid); }

size_t Snapshot::Var::uri_count() const { return s_->vars_[index_].uris; }

std::pair<uint32_t, std::string_view> Snapshot::Var::uri_at(size_t i) const {
    // Nothing checks `i`: it must be below uri_count(), or the record read belongs to another
    // variable or lies past the end.
    const UriRec &u = s_->uris_[s_->vars_[index_].first_uri + i];
    return {u.selector, s_->text_at(u.uri)};
}

std::string_view Snapshot::Var::uri(uint32_t selector) const {
    const VarRec &v = s_->vars_[index_];
    const auto first = s_->uris_.begin() + v.first_uri, last = first + v.uris;
    // Searches only this variable's run, which finish() sorted by selector and found free of
    // duplicates. A selector that is not there gives an empty view.
    auto it = std::lower_bound(first, last, selector, [](const UriRec &u, uint32_t sel) { return u.selector < sel; });
    return it != last && it->selector == selector ? std::string_view(s_->text_at(it->uri)) : std::string_view();
}

std::optional<Snapshot::Var> Snapshot::find(std::string_view name) const {
    auto it = std::lower_bound(vars_.begin(), vars_.end(), name,
                               [&](const VarRec &v, std::string_view n) { return std::string_view(text_at(v.name)) < n; });
    // lower_bound gives the first name not below the one asked for, which may be a different name
    // or the end.
    if (it == vars_.end() || std::string_view(text_at(it->name)) != name) return std::nullopt;
    return Var(this, static_cast<uint32_t>(it - vars_.begin()));
}

// Counts index entries, not variables: an image named by two URIs of one variable counts twice.
// With the keys a, b, b, c, asking for b gives lo at 1, hi at 3 and a count of 2. `compared` adds
// up the comparisons of both searches.
Snapshot::ImageCount Snapshot::image(std::string_view image) const {
    ImageCount r;
    auto below = [&](const ImageRec &e, std::string_view key) {
        ++r.compared;
        return std::string_view(text_at(e.key)) < key;
    };
    // The arguments are the other way round from `below`, because upper_bound passes the key
    // first.
    auto above = [&](std::string_view key, const ImageRec &e) {
        ++r.compared;
        return key < std::string_view(text_at(e.key));
    };
    const auto lo = std::lower_bound(images_.begin(), images_.end(), image, below);
    const auto hi = std::upper_bound(lo, images_.end(), image, above);
    r.count = static_cast<uint32_t>(hi - lo);
    if (lo != hi) r.first = text_at(vars_[lo->var].name);
    return r;
}

// Puts the names and swids into new text, so the result carries none of the URIs' bytes. Offsets
// differ between the two snapshots; the order of the variables is kept, so find() still works.
Snapshot Snapshot::without_uris() const {
    Snapshot out;
    out.autocopy_ = autocopy_;
    for (const auto &v : vars_) {
        const uint32_t name = out.text_.put(text_at(v.name));
        // A swid of 0 means none was given and is passed on as 0.
        out.vars_.push_back({name, v.swid ? out.text_.put(text_at(v.swid)) : 0, 0, 0});
    }
    return out;
}

Store Snapshot::to_store() const {
    Store store;
    store.autocopy = autocopy_;
    for (size_t i = 0; i < size(); ++i) {
        const Var v = at(i);
        // Names and selectors come in ascending order, so the end is the right hint for each
        // insertion.
        Variable &var = store.variables.emplace_hint(store.variables.end(), v.name(), Variable{})->second;
        var.swid = v.swid();
        for (size_t k = 0; k < v.uri_count(); ++k) {
            auto [selector, uri] = v.uri_at(k);
            var.uris.emplace_hint(var.uris.end(), selector, uri);
        }
    }
    return store;
}

}  // namespace bvstore
