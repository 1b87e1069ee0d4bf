#pragma once

// Allocation counts as benchmark counters: per call, by side.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "AllocationCounter.h"

namespace bench {

inline double PerCall(std::uint64_t count, std::uint64_t calls) {
    return calls ? static_cast<double>(count) / static_cast<double>(calls) : 0.0;
}

// allocs_call: threads making the calls; allocs_serve: threads serving them; allocs_other: the
// rest of the process (runtime threads that served nothing, such as a connection's idle readers).
inline void ReportAllocations(benchmark::State& state, const alloc::Totals& delta, std::uint64_t calls) {
    state.counters["allocs_call"] = PerCall(delta.caller, calls);
    state.counters["allocs_serve"] = PerCall(delta.server, calls);
    state.counters["allocs_other"] = PerCall(delta.other, calls);
}

}  // namespace bench
