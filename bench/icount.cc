// Instruction-count driver: runs each library path many times with the
// instant transport, and beside it the floor of each request size. Under
// callgrind every scenario is dumped on its own (scripts/bench.sh reads the
// dumps); run without callgrind it only checks that each path succeeds.
//
//   bootvar_icount [CALLS] [SCENARIO...]
//   bootvar_icount --list     name, kind, size, floor and target of each
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <bootvar.h>
#include "bench/instant_mts.h"
#include "bench/scenarios.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

namespace {

const char *kind_name(kind k) {
    switch (k) {
    case kind::operation: return "operation";
    case kind::floor: return "floor";
    case kind::dispatch: return "dispatch";
    case kind::helper: return "helper";
    }
    return "?";
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const scenario &s : scenarios())
            std::printf("%s %s %u %s %g\n", s.name, kind_name(s.what), s.size,
                        s.floor ? s.floor : "-", s.target);
        return 0;
    }
    const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: %s [CALLS] [SCENARIO...]\n", argv[0]);
        return 2;
    }
    if (bootvarlib_init(3) != 0) return 1;
    int failed = 0;
    for (const scenario &s : scenarios()) {
        bool wanted = argc <= 2;
        for (int i = 2; i < argc; ++i) wanted |= std::strcmp(argv[i], s.name) == 0;
        if (!wanted) continue;
        // Warm: bindings resolved, allocator caches filled.
        if (!s.run(16)) {
            std::fprintf(stderr, "%s: failed\n", s.name);
            ++failed;
            continue;
        }
        CALLGRIND_ZERO_STATS;
        const bool ok = s.run(calls);
        CALLGRIND_DUMP_STATS_AT(s.name);
        if (!ok) {
            std::fprintf(stderr, "%s: failed\n", s.name);
            ++failed;
        }
    }
    std::printf("calls per scenario: %ld\n", calls);
    return failed ? 1 : 0;
}
