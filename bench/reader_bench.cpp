// The DIDL-Lite reader on generated answers of mixed classes, as they arrive
// (escaped): objects per second, MB of Result text per second, and what the
// result list holds per object. Per-object time should not grow with the
// size of the answer.
//
//   build/<dir>/bench/reader_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gupnp/generated_answer.h"
#include "slab.h"
#include "veldir.h"
#include "veldir_request.h"

namespace {

size_t Count(const BrowseResultObject *list) {
    size_t n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
}

void BM_GetBrowseResult(benchmark::State &state) {
    const size_t objects = static_cast<size_t>(state.range(0));
    const std::string result = veldir_bench::GeneratedResult(objects);
    std::vector<char> text(result.size() + 1);
    size_t held = 0;
    unsigned long calls = 0;
    for (auto _ : state) {
        // The reader rewrites the text in place: each round reads a fresh copy.
        state.PauseTiming();
        memcpy(text.data(), result.c_str(), result.size() + 1);
        ACTION_CONTEXT reply = {};
        reply.result = text.data();
        BrowseResultObject *list = nullptr;
        const size_t bytesBefore = slab_live_bytes();
        const unsigned long callsBefore = slab_alloc_calls();
        state.ResumeTiming();

        GetBrowseResult(&reply, &list);

        state.PauseTiming();
        held = slab_live_bytes() - bytesBefore;
        calls = slab_alloc_calls() - callsBefore;
        if (Count(list) != objects) state.SkipWithError("not every object was read");
        FreeBrowseResultList(list);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * objects));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * result.size()));
    state.counters["time_per_object"] = benchmark::Counter(
        static_cast<double>(objects),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["list_bytes_per_object"] = static_cast<double>(held) / objects;
    state.counters["allocs_per_object"] = static_cast<double>(calls) / objects;
    state.counters["result_bytes_per_object"] = static_cast<double>(result.size()) / objects;
}
BENCHMARK(BM_GetBrowseResult)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A server's own answer: VELDIR_BENCH_ANSWER names a file that holds a
// BrowseResponse as the server sent it (e.g. saved by curl); its Result is
// read as the stack would hand it over, and the list released, both timed.
void BM_GetBrowseResultOfAnswer(benchmark::State &state) {
    const char *path = getenv("VELDIR_BENCH_ANSWER");
    if (path == nullptr) {
        state.SkipWithError("set VELDIR_BENCH_ANSWER to a saved BrowseResponse");
        return;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string soap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = soap.find("<Result>"), close = soap.find("</Result>");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        state.SkipWithError("no Result in the file");
        return;
    }
    const std::string result = soap.substr(open + 8, close - open - 8);
    std::vector<char> text(result.size() + 1);
    size_t objects = 0;
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(text.data(), result.c_str(), result.size() + 1);
        state.ResumeTiming();
        ACTION_CONTEXT reply = {};
        reply.result = text.data();
        BrowseResultObject *list = nullptr;
        GetBrowseResult(&reply, &list);
        objects = Count(list);
        FreeBrowseResultList(list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * objects));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * result.size()));
    state.counters["time_per_object"] = benchmark::Counter(
        static_cast<double>(objects),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GetBrowseResultOfAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The releasing of a read list, which the answer handling does after every
// result callback.
void BM_FreeBrowseResultList(benchmark::State &state) {
    const size_t objects = static_cast<size_t>(state.range(0));
    const std::string result = veldir_bench::GeneratedResult(objects);
    std::vector<char> text(result.size() + 1);
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(text.data(), result.c_str(), result.size() + 1);
        ACTION_CONTEXT reply = {};
        reply.result = text.data();
        BrowseResultObject *list = nullptr;
        GetBrowseResult(&reply, &list);
        state.ResumeTiming();
        FreeBrowseResultList(list);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * objects));
}
BENCHMARK(BM_FreeBrowseResultList)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Entity replacement alone, over the Result text of a 10,000-object answer.
void BM_ReplaceSpecialSigns(benchmark::State &state) {
    const std::string result = veldir_bench::GeneratedResult(10000);
    std::vector<char> text(result.size() + 1);
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(text.data(), result.c_str(), result.size() + 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ReplaceSpecialSigns(text.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * result.size()));
}
BENCHMARK(BM_ReplaceSpecialSigns)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same on text that holds no entity at all: the scan for '&' alone.
void BM_ReplaceSpecialSignsPlain(benchmark::State &state) {
    std::string plain = veldir_bench::GeneratedDidl(10000);
    for (char &c : plain)
        if (c == '&') c = '+';
    std::vector<char> text(plain.begin(), plain.end());
    text.push_back('\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReplaceSpecialSigns(text.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_ReplaceSpecialSignsPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
