// GetBrowseResult on a thread that waits for each answer, as the stack's
// dispatch thread does, after an idle gap of 0 to 7 ms: the time a server
// takes to make a page. Only the reading is timed. On a virtual machine the
// same reading takes up to twice as long after a gap of a few milliseconds
// as back to back, which is what a walk of a real server's container sees
// and a benchmark that reads answer after answer does not.
//
//   build/<dir>/bench/idle_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gupnp/generated_answer.h"
#include "veldir.h"
#include "veldir_request.h"

namespace {

void BM_ReadAfterIdle(benchmark::State &state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    const size_t objects = static_cast<size_t>(state.range(1));
    const std::string result = veldir_bench::GeneratedResult(objects);
    std::vector<char> text(result.size() + 1);

    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false, stop = false;
    double seconds = 0;
    size_t read = 0;
    std::thread reader([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return ready || stop; });
            if (stop) return;
            ready = false;
            lock.unlock();
            const auto start = std::chrono::steady_clock::now();
            ACTION_CONTEXT reply = {};
            reply.result = text.data();
            BrowseResultObject *list = nullptr;
            GetBrowseResult(&reply, &list);
            const auto end = std::chrono::steady_clock::now();
            size_t n = 0;
            for (const BrowseResultObject *e = list; e != nullptr; e = e->next) ++n;
            FreeBrowseResultList(list);
            lock.lock();
            seconds = std::chrono::duration<double>(end - start).count();
            read = n;
            done = true;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        memcpy(text.data(), result.c_str(), result.size() + 1);
        std::this_thread::sleep_for(gap);
        std::unique_lock<std::mutex> lock(m);
        ready = true;
        done = false;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        state.SetIterationTime(seconds);
        if (read != objects) state.SkipWithError("not every object was read");
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    reader.join();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * objects));
    state.counters["time_per_object"] = benchmark::Counter(
        static_cast<double>(objects),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadAfterIdle)
    ->ArgNames({"idle_us", "objects"})
    ->ArgsProduct({{0, 1000, 3000, 7000}, {200, 1000}})
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
