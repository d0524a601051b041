// Our code and a peer's in turn on the same input, once per iteration: reports the
// average time of each ("ours_us", "<peer>_us") and "ratio", our time over the peer's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

template <class Ours, class Peer>
void ReportRatio(benchmark::State& state, Ours&& ours, Peer&& peer, const std::string& peerName = "opencv")
{
    double oursSeconds = 0, peerSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ours();
        const auto t1 = std::chrono::steady_clock::now();
        peer();
        const auto t2 = std::chrono::steady_clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        peerSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ours_us"] = benchmark::Counter(oursSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters[peerName + "_us"] = benchmark::Counter(peerSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = peerSeconds > 0 ? oursSeconds / peerSeconds : 0;
}
