// The store as its readers hold it: building, lookups, the image index.
#include "snapshot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "snapshot_builder.h"
#include "store.h"

namespace bvstore {

namespace {

// Packs a store into sorted arrays of small records whose strings are 32-bit offsets into shared
// text blocks. SnapshotBuilder appends records in reading order; finish then sorts them, reports
// duplicate keys, builds the image index and moves the snapshot out, which leaves the builder
// spent. The lookups are binary searches and rely on the orders that finish set up. Views and Var
// handles point into the snapshot, so they must not outlive it.
constexpr const char *kGivenTwice = "given twice (each key may appear once)";

std::string_view view_of(const std::vector<char> &text, uint32_t offset) {
    return std::string_view(text.data() + offset);
}

}  // namespace

// ---- building -------------------------------------------------------

template <class T>
std::vector<T> Blocks<T>::take() {
    std::vector<T> out;
    out.reserve(size_);
    for (auto &block : blocks_) {
        const size_t n = std::min(kPerBlock, size_ - out.size());
        out.insert(out.end(), block.get(), block.get() + n);
        block.reset();
    }
    clear();
    return out;
}

uint32_t TextBlocks::put(std::string_view s) {
    const size_t need = s.size() + 1;
    if (blocks_.empty() || blocks_.back().size() + need > blocks_.back().capacity()) {
        if (!blocks_.empty()) before_ += blocks_.back().size();
        blocks_.emplace_back();
        blocks_.back().reserve(std::max(kBlock, need));
    }
    std::vector<char> &block = blocks_.back();
    const size_t offset = before_ + block.size();
    // Offsets are 32 bits wide: no store text comes near 4 GiB.
    if (offset + need > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    block.insert(block.end(), s.begin(), s.end());
    block.push_back('\0');
    return static_cast<uint32_t>(offset);
}

std::vector<char> TextBlocks::take() {
    std::vector<char> out;
    size_t total = before_ + (blocks_.empty() ? 0 : blocks_.back().size());
    out.reserve(total);
    for (auto &block : blocks_) {
        out.insert(out.end(), block.begin(), block.end());
        std::vector<char>().swap(block);
    }
    clear();
    return out;
}

void TextBlocks::clear() {
    blocks_.clear();
    before_ = 0;
}

SnapshotBuilder::SnapshotBuilder() { text_.put(""); }

void SnapshotBuilder::variable(std::string_view name) {
    vars_.push_back({text_.put(name), 0, static_cast<uint32_t>(uris_.size()), 0});
}

void SnapshotBuilder::swid(std::string_view swid) { vars_[vars_.size() - 1].swid = text_.put(swid); }

void SnapshotBuilder::uri(std::string_view key, uint32_t selector, std::string_view uri) {
    text_.put(key);
    uris_.push_back({selector, text_.put(uri)});
    ++vars_[vars_.size() - 1].uris;
}

void SnapshotBuilder::abandon() {
    text_.clear();
    vars_.clear();
    uris_.clear();
}

std::variant<Snapshot, Fault> SnapshotBuilder::finish(std::optional<Fault> shape) {
    Snapshot s;
    s.autocopy_ = autocopy_;
    s.text_ = text_.take();
    s.vars_ = vars_.take();
    s.uris_ = uris_.take();
    const auto text = [&](uint32_t offset) { return view_of(s.text_, offset); };

    // The first key given twice, by its place in the text: strings are laid
    // out in the order they were read, so a later key has a higher offset.
    uint32_t twice_at = 0;  // 0: none
    std::string pointer;
    auto given_twice = [&](uint32_t at, auto make_pointer) {
        if (twice_at == 0 || at < twice_at) {
            twice_at = at;
            pointer = make_pointer();
        }
    };
    for (const auto &v : s.vars_) {
        auto first = s.uris_.begin() + v.first_uri, last = first + v.uris;
        std::sort(first, last, [](const Snapshot::UriRec &a, const Snapshot::UriRec &b) {
            return a.selector != b.selector ? a.selector < b.selector : a.uri < b.uri;
        });
        for (auto it = first; it != last && it + 1 != last; ++it) {
            if (it->selector != (it + 1)->selector) continue;
            // The key as written ends just before the later one's URI.
            const uint32_t uri = (it + 1)->uri;
            uint32_t key = uri - 1;
            while (s.text_[key - 1] != '\0') --key;
            given_twice(key, [&] { return "/variables/" + std::string(text(v.name)) + "/uris/" + std::string(text(key)); });
        }
    }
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

    // Each URI is a key of the index, and so is the image it names.
    size_t entries = 0;
    for (const auto &u : s.uris_) entries += image_of(text(u.uri)).empty() ? 1 : 2;
    s.images_.reserve(entries);
    for (uint32_t i = 0; i < s.vars_.size(); ++i) {
        const auto &v = s.vars_[i];
        for (uint32_t k = v.first_uri; k < v.first_uri + v.uris; ++k) {
            const uint32_t uri = s.uris_[k].uri;
            s.images_.push_back({uri, i});
            const std::string_view image = image_of(text(uri));
            if (!image.empty()) s.images_.push_back({static_cast<uint32_t>(uri + (image.data() - s.text_at(uri))), i});
        }
    }
    std::sort(s.images_.begin(), s.images_.end(), [&](const Snapshot::ImageRec &a, const Snapshot::ImageRec &b) {
        const int c = std::strcmp(s.text_at(a.key), s.text_at(b.key));
        return c != 0 ? c < 0 : a.var < b.var;
    });
    return s;
}

// ---- the snapshot -----------------------------------------------------

Snapshot::Snapshot() : text_(1, '\0') {}

std::string_view Snapshot::Var::name() const { return s_->text_at(s_->vars_[index_].name); }

std::string_view Snapshot::Var::swid() const { return s_->text_at(s_->vars_[index_].swid); }

size_t Snapshot::Var::uri_count() const { return s_->vars_[index_].uris; }

// Counts in selector order, not in the order of the text; `i` is not checked and must be below
// uri_count().
std::pair<uint32_t, std::string_view> Snapshot::Var::uri_at(size_t i) const {
    const UriRec &u = s_->uris_[s_->vars_[index_].first_uri + i];
    return {u.selector, s_->text_at(u.uri)};
}

// Gives an empty view when the variable has no URI for the selector.
std::string_view Snapshot::Var::uri(uint32_t selector) const {
    const VarRec &v = s_->vars_[index_];
    const auto first = s_->uris_.begin() + v.first_uri, last = first + v.uris;
    auto it = std::lower_bound(first, last, selector, [](const UriRec &u, uint32_t sel) { return u.selector < sel; });
    return it != last && it->selector == selector ? std::string_view(s_->text_at(it->uri)) : std::string_view();
}

std::optional<Snapshot::Var> Snapshot::find(std::string_view name) const {
    auto it = std::lower_bound(vars_.begin(), vars_.end(), name,
                               [&](const VarRec &v, std::string_view n) { return std::string_view(text_at(v.name)) < n; });
    if (it == vars_.end() || std::string_view(text_at(it->name)) != name) return std::nullopt;
    return Var(this, static_cast<uint32_t>(it - vars_.begin()));
}

// Matches a full URI or the image part of one. The count is of index entries, so a variable with
// two URIs for the same image counts twice. `compared` adds up the key comparisons of both
// searches.
Snapshot::ImageCount Snapshot::image(std::string_view image) const {
    ImageCount r;
    auto below = [&](const ImageRec &e, std::string_view key) {
        ++r.compared;
        return std::string_view(text_at(e.key)) < key;
    };
    auto above = [&](std::string_view key, const ImageRec &e) {
        ++r.compared;
        return key < std::string_view(text_at(e.key));
    };
    const auto lo = std::lower_bound(images_.begin(), images_.end(), image, below);
    // Equal keys lie together, so the search for their end can start at `lo`. For keys a, b, b, c
    // and the image b, lo is 1, hi is 3 and the count is 2.
    const auto hi = std::upper_bound(lo, images_.end(), image, above);
    r.count = static_cast<uint32_t>(hi - lo);
    if (lo != hi) r.first = text_at(vars_[lo->var].name);
    return r;
}

Snapshot Snapshot::without_uris() const {
    Snapshot out;
    out.autocopy_ = autocopy_;
    size_t size = 1;
    for (const auto &v : vars_) size += std::strlen(text_at(v.name)) + 1 + (v.swid ? std::strlen(text_at(v.swid)) + 1 : 0);
    out.text_.reserve(size);
    out.vars_.reserve(vars_.size());
    auto put = [&](uint32_t offset) -> uint32_t {
        if (offset == 0) return 0;
        const std::string_view s = text_at(offset);
        const auto at = static_cast<uint32_t>(out.text_.size());
        out.text_.insert(out.text_.end(), s.begin(), s.end());
        out.text_.push_back('\0');
        return at;
    };
    for (const auto &v : vars_) {
        const uint32_t name = put(v.name);
        out.vars_.push_back({name, put(v.swid), 0, 0});
    }
    return out;
}

Store Snapshot::to_store() const {
    Store store;
    store.autocopy = autocopy_;
    for (size_t i = 0; i < size(); ++i) {
        const Var v = at(i);
        // The end is the fitting hint because variables come in name order, and the URIs below in
        // selector order.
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
