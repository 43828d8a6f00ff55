// A recording logging sink for unit tests: the test program defines
// orlo_syslog itself, and every line that reaches it is kept with its
// severity, its format, each variable argument as passed and its rendered
// text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sink {

struct Arg {
    enum Kind { Text, Int, Uint, Ptr } kind;
    const char *ptr = nullptr;  // Text: the address passed (may be null)
    std::string text;           // Text: its contents, "(null)" when null
    int64_t value = 0;          // Int, Uint, Ptr
};

struct Line {
    int severity;
    const char *format;
    std::vector<Arg> args;      // the variable arguments, facility text first
    std::string rendered;
};

std::vector<Line> &lines();
// Called as each line arrives, before it is kept: for a test that asks
// what else had happened by then. clear() unsets it.
std::function<void()> &on_line();
void clear();

}  // namespace sink
