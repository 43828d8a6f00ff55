// Whole files as text, for tests that prepare stores and read logs.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace files {

// The contents of a file, or empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces a file's contents.
inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace files
