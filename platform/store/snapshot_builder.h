// Building a snapshot as a text is read: what the reader met, in the order
// it met it, kept in fixed-size blocks so that growing never copies (and
// never holds a block twice), then laid out, sorted and indexed once at the
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "snapshot.h"
#include "store.h"

namespace bvstore {

// Records in blocks of a fixed count: a push never moves the ones before.
template <class T>
class Blocks {
  public:
    void push_back(const T &value) {
        if (size_ % kPerBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kPerBlock));
        blocks_.back()[size_ % kPerBlock] = value;
        ++size_;
    }
    T &operator[](size_t i) { return blocks_[i / kPerBlock][i % kPerBlock]; }
    size_t size() const { return size_; }
    // All of them in one array of their number, each block let go as soon
    // as it is copied.
    std::vector<T> take();
    void clear() {
        blocks_.clear();
        size_ = 0;
    }

  private:
    static constexpr size_t kPerBlock = 4096;
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

// Strings, each with its NUL, in blocks that no string straddles; the
// offset of each is where it lies once the blocks are laid end to end.
class TextBlocks {
  public:
    uint32_t put(std::string_view s);
    std::vector<char> take();
    void clear();

  private:
    static constexpr size_t kBlock = 64u << 10;
    std::vector<std::vector<char>> blocks_;
    size_t before_ = 0;  // bytes in the blocks before the last
};

class SnapshotBuilder {
  public:
    SnapshotBuilder();
    void autocopy(bool value) { autocopy_ = value; }
    // Begins a variable; the ones that follow belong to it.
    void variable(std::string_view name);
    void swid(std::string_view swid);
    // A URI of the variable, its selector's key as the text wrote it.
    void uri(std::string_view key, uint32_t selector, std::string_view uri);
    // The snapshot; or the first key given twice, in the order of the text
    // (a variable's name, a selector written twice in one variable), which
    // comes before `shape`, the first fault of shape that the reader met
    // after all it gave; or `shape`.
    std::variant<Snapshot, Fault> finish(std::optional<Fault> shape);
    // Lets go of everything.
    void abandon();

  private:
    bool autocopy_ = false;
    TextBlocks text_;
    Blocks<Snapshot::VarRec> vars_;
    Blocks<Snapshot::UriRec> uris_;
};

}  // namespace bvstore
