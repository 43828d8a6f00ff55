// Texts shown to people: what the service sent, and what the command line
// gave, made safe for a terminal and for line-oriented readers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bvtext {

// A run of code points, from its first to its last.
struct CodeRun {
    uint32_t first, last;
};

// The characters besides the C1 controls that escaped() writes as \u or
// \U escapes, runs in ascending order.
std::span<const CodeRun> invisible_runs();

// `text` with every byte that could move the cursor, change the terminal or
// fake a line written as an escape: \n \r \t \\, \xHH for the other control
// characters, DEL and bytes that are no UTF-8, \u00HH for the C1 controls,
// and \uHHHH or \UHHHHHHHH for the characters that show nothing or reorder
// what stands around them (bidirectional controls, zero-width characters,
// the line and paragraph separators, ...). Printable ASCII and the rest of
// well-formed UTF-8 stay as they are.
std::string escaped(std::string_view text);

// `text` cut to at most 80 bytes with "...", never inside a UTF-8
// character, so that a text inside a message stays on its line.
std::string clipped(std::string_view text);

// escaped(), then clipped().
std::string shown(std::string_view text);

// A JSON text from nlohmann's dump with the characters that JSON lets
// through raw but a terminal obeys, or a reader that splits lines at U+2028
// splits at, written as \u escapes as well: DEL, the C1 controls and every
// character that escaped() writes as \u or \U.
std::string json_safe(std::string_view dumped);

}  // namespace bvtext
