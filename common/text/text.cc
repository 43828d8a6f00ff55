// Escaping of texts for terminals.
#include "common/text/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace bvtext {

namespace {

constexpr size_t kShownMax = 80;

// "\x1B", "\u009B": `prefix` and `digits` hex digits of `value`.
std::string hex_escape(const char *prefix, unsigned value, int digits, const char *hex) {
    std::string s = prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) s += hex[(value >> shift) & 0xFu];
    return s;
}

constexpr const char kUpper[] = "0123456789ABCDEF";
constexpr const char kLower[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0;
// `code` gets its code point.
size_t utf8_sequence(std::string_view s, uint32_t &code) {
    const auto b0 = static_cast<uint8_t>(s[0]);
    size_t len;
    uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, min = 0x80, code = b0 & 0x1Fu;
    else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, min = 0x800, code = b0 & 0x0Fu;
    else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, min = 0x10000, code = b0 & 0x07u;
    else return 0;
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<uint8_t>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        code = code << 6 | (b & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return len;
}

bool c1_control(uint32_t code) { return code >= 0x80 && code <= 0x9F; }

// Characters that show nothing, or that reorder, join or hide what stands
// around them: the format characters (bidirectional controls and isolates,
// zero-width spaces and joiners, the byte order mark, tags), the line and
// paragraph separators, variation selectors and the fillers that render as
// blanks. Sorted, for the search.
constexpr CodeRun kInvisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool invisible(uint32_t code) {
    if (code < kInvisible[0].first) return false;
    size_t lo = 0, hi = std::size(kInvisible);
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (code > kInvisible[mid].last) lo = mid + 1;
        else hi = mid;
    }
    return lo < std::size(kInvisible) && code >= kInvisible[lo].first;
}

// Printable ASCII but the backslash, which escapes begin with.
bool plain_ascii(uint8_t c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

// A character that is not shown as itself.
bool hidden(uint32_t code) { return c1_control(code) || invisible(code); }

}  // namespace

std::span<const CodeRun> invisible_runs() { return kInvisible; }

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // Printable ASCII, copied a run at a time.
        size_t run = i;
        while (run < text.size() && plain_ascii(static_cast<uint8_t>(text[run]))) ++run;
        out.append(text.substr(i, run - i));
        if ((i = run) == text.size()) break;
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {
            uint32_t code = 0;
            size_t len = utf8_sequence(text.substr(i), code);
            if (len == 0) {
                out += hex_escape("\\x", c, 2, kUpper);
                ++i;
            } else {
                if (!hidden(code)) out.append(text.substr(i, len));
                else if (code <= 0xFFFF) out += hex_escape("\\u", code, 4, kUpper);
                else out += hex_escape("\\U", code, 8, kUpper);
                i += len;
            }
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default: out += hex_escape("\\x", c, 2, kUpper);
        }
        ++i;
    }
    return out;
}

std::string clipped(std::string_view text) {
    std::string s(text);
    if (s.size() <= kShownMax) return s;
    size_t cut = kShownMax - 3;
    while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    s.resize(cut);
    s.append("...");
    return s;
}

std::string shown(std::string_view text) { return clipped(escaped(text)); }

std::string json_safe(std::string_view dumped) {
    std::string out;
    out.reserve(dumped.size());
    size_t i = 0;
    while (i < dumped.size()) {
        // ASCII below DEL is as JSON wrote it, copied a run at a time.
        size_t run = i;
        while (run < dumped.size() && static_cast<uint8_t>(dumped[run]) < 0x7F) ++run;
        out.append(dumped.substr(i, run - i));
        if ((i = run) == dumped.size()) break;
        uint32_t code = 0;
        const size_t len =
            dumped[i] == '\x7F' ? 1 : std::max<size_t>(utf8_sequence(dumped.substr(i), code), 1);
        if (dumped[i] == '\x7F') {
            out += "\\u007f";
        } else if (len > 1 && hidden(code)) {
            // Beyond the first plane, JSON writes a character as its
            // UTF-16 surrogate pair.
            if (code <= 0xFFFF) {
                out += hex_escape("\\u", code, 4, kLower);
            } else {
                out += hex_escape("\\u", 0xD800 + ((code - 0x10000) >> 10), 4, kLower);
                out += hex_escape("\\u", 0xDC00 + ((code - 0x10000) & 0x3FF), 4, kLower);
            }
        } else {
            out.append(dumped.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace bvtext
