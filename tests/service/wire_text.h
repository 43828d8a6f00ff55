// Wire bytes written the way a reader checks them by eye: hex digits in
// groups ("0a1b2c3d 0001"), quoted ASCII text ("\"BOOT\""), and runs of one
// byte ("00*60" is sixty zero bytes). Blanks separate groups and mean
// nothing.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

inline Bytes bytes(std::string_view text) {
    Bytes out;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"') {
            size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
            for (size_t k = i + 1; k < end; ++k) out.push_back(static_cast<uint8_t>(text[k]));
            i = end + 1;
        } else {
            size_t end = i;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
                ++end;
            std::string_view group = text.substr(i, end - i);
            auto star = group.find('*');
            if (star != std::string_view::npos) {
                if (star != 2) throw std::invalid_argument("a run is XX*N");
                auto b = static_cast<uint8_t>(nibble(group[0]) * 16 + nibble(group[1]));
                out.insert(out.end(), std::stoul(std::string(group.substr(3))), b);
            } else {
                if (group.size() % 2) throw std::invalid_argument("odd hex group");
                for (size_t k = 0; k < group.size(); k += 2)
                    out.push_back(static_cast<uint8_t>(nibble(group[k]) * 16 + nibble(group[k + 1])));
            }
            i = end;
        }
    }
    return out;
}

// Hex dump, 16 bytes a line, for failure messages.
inline std::string dump(const Bytes &b) {
    std::ostringstream os;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i % 16 == 0) os << "\n  " << std::setw(4) << std::setfill('0') << std::hex << i << ":";
        os << ' ' << std::setw(2) << std::setfill('0') << std::hex << unsigned(b[i]);
    }
    return os.str();
}

}  // namespace wire
