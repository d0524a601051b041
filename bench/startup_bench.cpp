// Start-up of a host of libLumivex.so beside a program that links nothing: each
// iteration starts both as new processes (posix_spawn, then wait4) and measures
// the wall time until each has ended and its peak resident memory. Reports
// "lumivex_ms", "empty_ms", "ratio" (ours over the empty program's time) and the
// peaks "lumivex_peak_mib", "empty_peak_mib". The goal for the library: at most
// 30 ms and 25 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace {

struct Run {
    double seconds;
    double peakMiB;
};

Run start(const char* program)
{
    char* argv[] = {const_cast<char*>(program), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error(std::string("cannot start ") + program);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(std::string(program) + " failed");
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), usage.ru_maxrss / 1024.0};
}

void BM_StartUp(benchmark::State& state)
{
    double ours = 0, peer = 0, oursPeak = 0, peerPeak = 0;
    for (auto _ : state) {
        Run a = start(STARTUP_LUMIVEX_HOST);
        Run b = start(STARTUP_EMPTY_HOST);
        ours += a.seconds;
        peer += b.seconds;
        oursPeak = std::max(oursPeak, a.peakMiB);
        peerPeak = std::max(peerPeak, b.peakMiB);
    }
    state.counters["lumivex_ms"] = benchmark::Counter(ours * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["empty_ms"] = benchmark::Counter(peer * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
    state.counters["lumivex_peak_mib"] = oursPeak;
    state.counters["empty_peak_mib"] = peerPeak;
}
BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
