// Our code and a peer's in turn on the same input, once per iteration: reports the
// average time of each ("ours_us", "<peer>_us") and "ratio", our time over the peer's;
// also "cpu_ratio", the same over the calling thread's processor time, which a
// loaded machine disturbs less (for code that runs on the calling thread only).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <time.h>

inline double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

template <class Ours, class Peer>
void ReportRatio(benchmark::State& state, Ours&& ours, Peer&& peer, const std::string& peerName = "opencv")
{
    double oursSeconds = 0, peerSeconds = 0, oursCpu = 0, peerCpu = 0;
    for (auto _ : state) {
        const double c0 = threadSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        ours();
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = threadSeconds();
        peer();
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = threadSeconds();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        peerSeconds += std::chrono::duration<double>(t2 - t1).count();
        oursCpu += c1 - c0;
        peerCpu += c2 - c1;
    }
    state.counters["ours_us"] = benchmark::Counter(oursSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters[peerName + "_us"] = benchmark::Counter(peerSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = peerSeconds > 0 ? oursSeconds / peerSeconds : 0;
    state.counters["cpu_ratio"] = peerCpu > 0 ? oursCpu / peerCpu : 0;
}
