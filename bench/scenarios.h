// The measured paths, shared by the Google Benchmark program and the
// instruction-count driver. Each runs its path `calls` times against the
// instant transport and says whether every call gave the expected answer.
#pragma once

#include <cstdint>
#include <span>

enum class kind {
    operation,  // a TLV operation, against the floor of its request size
    floor,      // what a request of that size costs at the least
    dispatch,   // one reply through bootvar_dispatch
    helper,     // an exported message helper
};

struct scenario {
    const char *name;
    kind what;
    uint32_t size;      // bytes of the request or reply; 0 when none
    const char *floor;  // for an operation: the name of its floor
    double target;      // for an operation: the ratio to the floor aimed at;
                        // for dispatch: instructions per call aimed at
    bool (*run)(long calls);
};

std::span<const scenario> scenarios();
