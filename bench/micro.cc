// Wall-time benchmarks of every library path against the instant
// transport: the six operations synchronous and send-only, dispatch of each
// callback type, a suppressed and a passing log line, and the message
// helpers with the floors beside them. Figures only, never a verdict.
#include <benchmark/benchmark.h>

#include "bootvar.h"
#include "scenarios.h"

int main(int argc, char **argv) {
    if (bootvarlib_init(3) != 0) return 1;
    for (const scenario &s : scenarios()) {
        benchmark::RegisterBenchmark(s.name, [&s](benchmark::State &state) {
            for (auto _ : state) {
                if (!s.run(1)) {
                    state.SkipWithError("wrong answer");
                    break;
                }
            }
        });
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
