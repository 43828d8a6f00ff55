// Texts shown to people: what the service sent, and what the command line
// gave, made safe for a terminal and for line-oriented readers.
#pragma once

#include <string>
#include <string_view>

namespace bvctl {

// `text` with every byte that could move the cursor, change the terminal or
// fake a line written as an escape: \n \r \t \\, \xHH for the other control
// characters, DEL and bytes that are no UTF-8, \u00HH for the C1 controls.
// Printable ASCII and well-formed UTF-8 stay as they are.
std::string escaped(std::string_view text);

// `text` cut to at most 80 bytes with "...", never inside a UTF-8
// character, so that a text inside a message stays on its line.
std::string clipped(std::string_view text);

// escaped(), then clipped().
std::string shown(std::string_view text);

// A JSON text from nlohmann's dump with the characters that JSON lets
// through raw but a terminal obeys written as \u escapes as well: DEL and
// the C1 controls.
std::string json_safe(std::string_view dumped);

}  // namespace bvctl
