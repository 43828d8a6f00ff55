// Escaping of texts for terminals.
#include "text.h"

#include <cstdint>

namespace bvctl {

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

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {
            uint32_t code = 0;
            size_t len = utf8_sequence(text.substr(i), code);
            if (len == 0) {
                out += hex_escape("\\x", c, 2, kUpper);
                ++i;
            } else {
                if (c1_control(code)) out += hex_escape("\\u", code, 4, kUpper);
                else out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += hex_escape("\\x", c, 2, kUpper);
            else out += static_cast<char>(c);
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
        const auto c = static_cast<uint8_t>(dumped[i]);
        uint32_t code = 0;
        if (c == 0x7F) {
            out += "\\u007f";
            ++i;
        } else if (c == 0xC2 && utf8_sequence(dumped.substr(i), code) == 2 && c1_control(code)) {
            out += hex_escape("\\u", code, 4, kLower);
            i += 2;
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

}  // namespace bvctl
