// A road against its reference in alternation, a pair at a time: the median
// of the pairs' ratios (reference time / road time) holds still when the
// machine's speed drifts, which separate repetitions do not.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace keystead::bench {

inline double pairedRatio(benchmark::State& state, const std::function<bool()>& reference,
                          const std::function<bool()>& road) {
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool referenceRan = reference();
        const auto middle = std::chrono::steady_clock::now();
        const bool roadRan = road();
        const auto end = std::chrono::steady_clock::now();
        if (!referenceRan || !roadRan) {
            state.SkipWithError("a run failed");
            return 0;
        }
        ratios.push_back(std::chrono::duration<double>(middle - start).count() /
                         std::chrono::duration<double>(end - middle).count());
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

}  // namespace keystead::bench
