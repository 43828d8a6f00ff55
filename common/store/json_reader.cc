// Strict JSON reading: the events of the text, the pointer of the value
// being read, and every fault with its place.
#include "common/store/json_reader.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

namespace bvstore {

namespace {

// nlohmann's out-of-range fault: a number that no double holds.
constexpr int kNumberOverflow = 406;

// The parser holds each string and number it reads whole, twice over, and
// a state for every level open: a text is held to these limits, far above
// anything a store or control text holds, so that reading costs a small
// multiple of the text whatever it is.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxToken = 4096;

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The first place where the text crosses a limit: the offset of the string,
// number or opening bracket that does, and why.
std::optional<std::pair<size_t, const char *>> beyond_limits(std::string_view text) {
    size_t depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
        case '"': {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            if (end - i >= kMaxToken) return {{i, "a string of more than 4096 bytes, longer than any this text holds"}};
            i = end;
            break;
        }
        case '[':
        case '{':
            if (++depth > kMaxDepth) return {{i, "more than 64 levels of nesting"}};
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default:
            if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
                size_t end = i;
                while (end < text.size() && number_char(text[end])) ++end;
                if (end - i > kMaxToken)
                    return {{i, "a number of more than 4096 characters, longer than any this text holds"}};
                i = end - 1;
            }
            break;
        }
    }
    return std::nullopt;
}

// One step of a JSON pointer, escaped as pointers require.
std::string step_of(std::string_view key) {
    std::string out = "/";
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// The parser's message without its own prefix and position, which the
// fault states in its own words.
std::string reason_of(const std::string &msg) {
    auto col = msg.find("column ");
    if (col != std::string::npos) {
        auto colon = msg.find(": ", col);
        if (colon != std::string::npos) return msg.substr(colon + 2);
    }
    auto bracket = msg.find("] ");
    return bracket == std::string::npos ? msg : msg.substr(bracket + 2);
}

}  // namespace

Fault fault_at(std::string_view text, size_t byte, std::string what) {
    byte = std::clamp<size_t>(byte, 1, text.size() + 1);
    const size_t at = byte - 1;
    size_t line_start = 0;
    if (at > 0) {
        auto nl = text.rfind('\n', at - 1);
        if (nl != std::string_view::npos) line_start = nl + 1;
    }
    Fault f;
    f.what = std::move(what);
    f.byte = byte;
    f.line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    f.column = at - line_start + 1;
    return f;
}

std::string Fault::describe() const {
    if (line != 0)
        return "line " + std::to_string(line) + ", column " + std::to_string(column) + " (byte " +
               std::to_string(byte) + "): " + what;
    return "at " + (pointer.empty() ? std::string("/") : pointer) + ": " + what;
}

std::string JsonReader::pointer() const {
    std::string out;
    for (const auto &s : steps_) out += s;
    return out;
}

void JsonReader::fail(std::string what) {
    if (shape_) return;
    Fault f;
    f.pointer = pointer();
    f.what = std::move(what);
    shape_ = std::move(f);
}

// Inside an array the step is the element's index, counted as values come.
void JsonReader::next_value() {
    if (!arrays_.empty() && arrays_.back().depth == steps_.size())
        steps_.back() = "/" + std::to_string(arrays_.back().index++);
}

bool JsonReader::null() {
    next_value();
    if (!failed()) scalar({Scalar::Kind::Null});
    return true;
}

bool JsonReader::boolean(bool value) {
    next_value();
    if (!failed()) scalar({Scalar::Kind::Boolean, value});
    return true;
}

bool JsonReader::number_integer(number_integer_t value) {
    next_value();
    // The parser hands non-negative integers to number_unsigned.
    if (!failed()) scalar({value < 0 ? Scalar::Kind::Negative : Scalar::Kind::Unsigned, false,
                           value < 0 ? 0 : static_cast<uint64_t>(value)});
    return true;
}

bool JsonReader::number_unsigned(number_unsigned_t value) {
    next_value();
    if (!failed()) scalar({Scalar::Kind::Unsigned, false, value});
    return true;
}

bool JsonReader::number_float(number_float_t, const string_t &) {
    next_value();
    if (!failed()) scalar({Scalar::Kind::Float});
    return true;
}

bool JsonReader::string(string_t &value) {
    next_value();
    if (!failed()) scalar({Scalar::Kind::String, false, 0, &value});
    return true;
}

// Binary values come only from the binary formats, never from JSON text.
bool JsonReader::binary(binary_t &) {
    next_value();
    fail("a binary value");
    return true;
}

bool JsonReader::start_object(std::size_t) {
    next_value();
    if (!failed()) open(true);
    steps_.emplace_back();
    return true;
}

bool JsonReader::key(string_t &value) {
    steps_.back() = step_of(value);
    if (!failed()) key_of(value);
    return true;
}

bool JsonReader::end_object() {
    steps_.pop_back();
    if (!failed()) close();
    return true;
}

bool JsonReader::start_array(std::size_t) {
    next_value();
    if (!failed()) open(false);
    steps_.emplace_back();
    arrays_.push_back({steps_.size(), 0});
    return true;
}

bool JsonReader::end_array() {
    arrays_.pop_back();
    steps_.pop_back();
    if (!failed()) close();
    return true;
}

bool JsonReader::parse_error(std::size_t position, const std::string &last_token,
                             const nlohmann::json::exception &ex) {
    // An overflowing number is reported once read whole: point at its start.
    text_byte_ = ex.id == kNumberOverflow && position >= last_token.size()
                     ? position - last_token.size() + 1
                     : position;
    text_what_ = reason_of(ex.what());
    text_failed_ = true;
    return false;
}

std::optional<Fault> read_json(std::string_view text, JsonReader &reader) {
    // The parser would take a NUL byte for the end of the text and never
    // look at what follows it.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fault_at(text, nul + 1, "a NUL byte, which no JSON text holds");
    try {
        // Only what comes before the limit is parsed, for a fault of the
        // text before it: that one comes first.
        const auto limit = beyond_limits(text);
        const std::string_view parsed = limit ? text.substr(0, limit->first) : text;
        // Through its base: the events are the parser's, not the reader's
        // users'.
        nlohmann::json_sax<nlohmann::json> *events = &reader;
        nlohmann::json::sax_parse(parsed.begin(), parsed.end(), events);
        if (reader.text_failed_ && (!limit || reader.text_byte_ <= limit->first))
            return fault_at(text, reader.text_byte_, std::move(reader.text_what_));
        if (limit) return fault_at(text, limit->first + 1, limit->second);
        return std::move(reader.shape_);
    } catch (const std::bad_alloc &) {
    }
    // Out of memory: the place reached, if there is memory left to name it
    // once the reader has let go of what it built.
    reader.abandon();
    Fault f;
    try {
        f.pointer = reader.pointer();
        f.what = "out of memory while reading the text";
    } catch (const std::bad_alloc &) {
        f.pointer.clear();
        f.what.clear();
    }
    return f;
}

}  // namespace bvstore
