// Wall-time benchmarks of every library path against the instant
// transport: the six operations synchronous and send-only, dispatch of each
// callback type, a suppressed and a passing log line, and the message
// helpers with the floors beside them. Figures only, never a verdict.
#include <benchmark/benchmark.h>

#include <bootvar.h>
#include "bench/scenarios.h"

namespace {
// Calls per iteration: the scenario's own set-up (a descriptor, a message)
// is spread over them. The "per_call" column is the time of one call.
constexpr long kBatch = 100;
}  // namespace

int main(int argc, char **argv) {
    if (bootvarlib_init(3) != 0) return 1;
    for (const scenario &s : scenarios()) {
        benchmark::RegisterBenchmark(s.name, [&s](benchmark::State &state) {
            for (auto _ : state) {
                if (!s.run(kBatch)) {
                    state.SkipWithError("wrong answer");
                    break;
                }
            }
            state.counters["per_call"] = benchmark::Counter(
                static_cast<double>(state.iterations() * kBatch),
                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
