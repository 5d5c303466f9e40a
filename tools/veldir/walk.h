// Paging through a server's answers until the listing is complete.
//
// Real servers page in their own ways: minidlna stops at about 2 MB per
// answer and returns fewer objects than asked; some servers report
// TotalMatches 0 because they cannot compute it; some ignore StartingIndex and
// send the first page again; some return NumberReturned 0 while TotalMatches
// says more remain. A walk advances by what the server returned, not by what
// was asked, ends cleanly in each of these cases keeping what it read, and is
// bounded in pages, objects and time whatever the server says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record.h"

namespace veldir_cli {

using Clock = std::chrono::steady_clock;

// One answer, copied out of a result callback.
struct Page {
    int status = 0;  // 0, or a status of status.h
    std::vector<Record> records;
    int32_t numberReturned = 0;
    int32_t totalMatches = 0;
};

// Asks for `count` objects from index `start` of one listing; blocks until the
// answer, a failure or the per-answer timeout.
using FetchPage = std::function<Page(uint32_t start, uint32_t count)>;

// How a walk ended.
enum class WalkEnd {
    kComplete,      // every object the server announced (or the window) was read
    kRepeatedPage,  // the server sent a page it had sent before (it ignores StartingIndex)
    kEmptyPage,     // NumberReturned 0 while TotalMatches says more remain
    kPageLimit,     // the walk used up its pages
    kObjectLimit,   // the walk read as many objects as it may keep
    kTimeLimit,     // the walk used up its time
    kFailed,        // a request failed; `status` says how
};

// The bounds of one walk. A tree walk shares one Budget between all the
// containers it lists.
struct Budget {
    uint32_t pages = 20000;
    size_t objects = 100000;
    Clock::time_point deadline = Clock::now() + std::chrono::minutes(10);
};

struct WalkOptions {
    uint32_t start = 0;
    uint32_t page = 100;  // objects asked per request (at least 1)
    uint64_t window = 0;  // with nonzero, read at most this many objects from `start`
    const std::atomic<bool> *cancel = nullptr;  // set from a signal handler
    // Called after every page with the pages and objects read so far.
    std::function<void(uint32_t pages, size_t objects)> progress;
};

struct WalkResult {
    std::vector<Record> records;  // in the server's order, repeats dropped
    WalkEnd end = WalkEnd::kComplete;
    int status = 0;            // with kFailed: the failed page's status
    uint32_t pages = 0;        // requests answered
    uint64_t next = 0;         // the index the next request would have asked for
    int32_t totalMatches = 0;  // as the last answer said
};

// Reads one listing page by page through `fetch`, spending from `budget`.
WalkResult Walk(const FetchPage &fetch, const WalkOptions &options, Budget &budget);

// One line saying why a walk that did not end with kComplete or kFailed
// stopped early, e.g. "the server sent the same page again at index 100";
// empty for those two.
std::string DescribeEnd(const WalkResult &result);

// --- tree -------------------------------------------------------------------

// Lists the children of container `id`, as FetchPage does for one listing.
using FetchChildren = std::function<Page(const std::string &id, uint32_t start, uint32_t count)>;

struct TreeRow {
    Record record;
    int depth = 0;  // 0 for the children of the walk's root
};

struct TreeOptions {
    uint32_t page = 100;
    int depth = 32;             // levels listed below the root (at least 1)
    size_t containers = 20000;  // containers listed at most
    const std::atomic<bool> *cancel = nullptr;
    std::function<void(uint32_t pages, size_t objects)> progress;
};

struct TreeResult {
    std::vector<TreeRow> rows;       // depth-first, each container before its children
    int status = 0;                  // nonzero: the walk stopped at a failed request
    std::vector<std::string> notes;  // containers whose listing ended early, and why
};

// Walks the containers below `root` depth-first. A container that appears
// twice (servers link the same container into several places, and a broken
// server can link a container into itself) is listed only the first time.
TreeResult WalkTree(const FetchChildren &fetch, const std::string &root, const TreeOptions &options,
                    Budget &budget);

}  // namespace veldir_cli
