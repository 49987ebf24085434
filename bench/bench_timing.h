// What the in-process benchmarks share: a value the optimiser must keep, and the best time per call.
#pragma once

#include <algorithm>
#include <chrono>

template <typename T>
inline void KeepValue(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// Best of five runs of iterations calls, in nanoseconds per call.
template <typename Body>
double NanosecondsPerCall(long iterations, Body body) {
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations; ++i) body(i);
        const double elapsed =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, elapsed / static_cast<double>(iterations));
    }
    return best;
}
