// Strict reading of the JSON texts that operators write (the store, the
// fault control file): one value and nothing after it but blanks, no NUL
// byte, every number in range, and no exception escaping. A reader sees the
// text as a stream of events and builds its own structures from them, so
// that no document tree of the whole text is ever held; it reports the first
// value of the wrong shape by its JSON pointer, while a fault of the text
// itself, wherever it lies, is reported first with its line and column.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store/store.h"

namespace bvstore {

// A value of the text other than an object or array.
struct Scalar {
    enum class Kind { Null, Boolean, Negative, Unsigned, Float, String };
    Kind kind;
    bool boolean = false;
    uint64_t number = 0;          // Unsigned
    std::string *text = nullptr;  // String: the reader may take it
};

// The events of a text, and where they are. A reader derives from this and
// calls fail() for the first value of the wrong shape; from then on it is
// told nothing more, and the rest of the text is only checked.
class JsonReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    // A value that is not an object or array, at pointer().
    virtual void scalar(Scalar value) = 0;
    // An object (or, with object false, an array) begins at pointer().
    virtual void open(bool object) = 0;
    // A key of the innermost object; pointer() now ends in it.
    virtual void key_of(std::string &key) = 0;
    // The innermost object or array ends.
    virtual void close() = 0;
    // Memory ran out: let go of what was built, so that the fault can
    // still be told.
    virtual void abandon() {}

    // The JSON pointer of the value being read.
    std::string pointer() const;

  protected:
    void fail(std::string what);
    bool failed() const { return shape_.has_value(); }

  private:
    friend std::optional<Fault> read_json(std::string_view text, JsonReader &reader);

    bool null() final;
    bool boolean(bool value) final;
    bool number_integer(number_integer_t value) final;
    bool number_unsigned(number_unsigned_t value) final;
    bool number_float(number_float_t value, const string_t &text) final;
    bool string(string_t &value) final;
    bool binary(binary_t &value) final;
    bool start_object(std::size_t elements) final;
    bool key(string_t &value) final;
    bool end_object() final;
    bool start_array(std::size_t elements) final;
    bool end_array() final;
    bool parse_error(std::size_t position, const std::string &last_token,
                     const nlohmann::json::exception &ex) final;

    void next_value();

    // One step per open object or array: the key being read in it (escaped
    // as pointers require) or the element's index, empty before the first.
    std::vector<std::string> steps_;
    struct Array {
        size_t depth;  // its step is steps_[depth - 1]
        size_t index;  // of the next element
    };
    std::vector<Array> arrays_;
    std::optional<Fault> shape_;
    bool text_failed_ = false;
    size_t text_byte_ = 0;
    std::string text_what_;
};

// Reads `text` through `reader`: nothing, or the first fault of the text, or
// else the reader's first fault of shape. Running out of memory is a fault
// at the place being read.
std::optional<Fault> read_json(std::string_view text, JsonReader &reader);

// The fault at a byte (counted from 1) of a text, with its line and column.
Fault fault_at(std::string_view text, size_t byte, std::string what);

}  // namespace bvstore
