// What a hand-off between threads costs on this machine, apart from any work
// of the library: the stack hands every command to its network thread and
// every callback to its dispatch thread, so each request or discovery pays
// these at least once or twice.
//
// - wake: from notify_one until the waiting thread runs, after it has waited
//   for an idle gap of 0 to 5 ms (a server's time for a page); with
//   busy_after 1 the notifying thread goes on running for 200 us, as the
//   stack's threads do after a hand-off, so the woken thread cannot take its
//   place on the same processor;
// - start: from std::thread's construction until the new thread runs.
//
//   build/<dir>/bench/wake_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

void BM_WakeAfterIdle(benchmark::State &state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    const bool busy_after = state.range(1) != 0;
    std::mutex m;
    std::condition_variable to_waiter, to_main;
    bool ready = false, seen = false, stop = false;
    Clock::time_point sent, woke;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            to_waiter.wait(lock, [&] { return ready || stop; });
            if (stop) return;
            woke = Clock::now();
            ready = false;
            seen = true;
            to_main.notify_one();
        }
    });
    for (auto _ : state) {
        std::this_thread::sleep_for(gap);
        {
            std::lock_guard<std::mutex> lock(m);
            ready = true;
            sent = Clock::now();
        }
        to_waiter.notify_one();
        if (busy_after) {
            const auto until = Clock::now() + std::chrono::microseconds(200);
            while (Clock::now() < until) {
            }
        }
        std::unique_lock<std::mutex> lock(m);
        to_main.wait(lock, [&] { return seen; });
        seen = false;
        state.SetIterationTime(std::chrono::duration<double>(woke - sent).count());
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    to_waiter.notify_one();
    waiter.join();
}
BENCHMARK(BM_WakeAfterIdle)
    ->ArgNames({"idle_us", "busy_after"})
    ->ArgsProduct({{0, 1000, 5000}, {0, 1}})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ThreadStart(benchmark::State &state) {
    for (auto _ : state) {
        Clock::time_point ran;
        const Clock::time_point start = Clock::now();
        std::thread t([&] { ran = Clock::now(); });
        t.join();
        state.SetIterationTime(std::chrono::duration<double>(ran - start).count());
    }
}
BENCHMARK(BM_ThreadStart)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
