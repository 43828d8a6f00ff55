// How a fuzz target without a transport of its own reports a broken
// invariant: a line, then an abort, which libFuzzer takes for a finding.
#pragma once

namespace fz {

[[noreturn]] inline void broken(const char *what) {
    __builtin_printf("invariant broken: %s\n", what);
    __builtin_abort();
}

inline void check(bool ok, const char *what) {
    if (!ok) broken(what);
}

}  // namespace fz
