// Numbers on the command lines of bootvarctl and bootvard: decimal, leading
// zeros allowed, or hexadecimal after 0x; never octal. A number outside its
// range is told apart from a text that is no number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bvnum {

enum class Verdict { ok, not_a_number, out_of_range };

// Reads the whole of `text` as a number from `min` to `max`.
inline Verdict parse(std::string_view text, uint64_t min, uint64_t max, uint64_t &out) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return Verdict::not_a_number;
    uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return Verdict::not_a_number;
        if (value > (UINT64_MAX - digit) / base) overflow = true;
        else value = value * base + digit;
    }
    if (overflow || (negative && value != 0) || value < min || value > max)
        return Verdict::out_of_range;
    out = value;
    return Verdict::ok;
}

// Why `text` was refused, for a message:
//   not a number: 'x' (decimal, or hexadecimal with 0x)
//   out of range: 4294967296 (0 to 4294967295)
inline std::string refusal(Verdict v, std::string_view text, uint64_t min, uint64_t max) {
    if (v == Verdict::not_a_number)
        return "not a number: '" + std::string(text) + "' (decimal, or hexadecimal with 0x)";
    return "out of range: " + std::string(text) + " (" + std::to_string(min) + " to " +
           std::to_string(max) + ")";
}

}  // namespace bvnum
