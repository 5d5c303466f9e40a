#include "walk.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "status.h"

namespace veldir_cli {

WalkResult Walk(const FetchPage &fetch, const WalkOptions &options, Budget &budget) {
    WalkResult result;
    std::unordered_set<std::string> seen;
    const uint32_t page = std::max<uint32_t>(options.page, 1);
    const uint64_t end = options.window ? uint64_t(options.start) + options.window : UINT64_MAX;
    uint64_t next = options.start;

    auto stop = [&](WalkEnd why) {
        result.end = why;
        result.next = next;
        return result;
    };

    for (;;) {
        if (options.cancel && options.cancel->load()) {
            result.status = kStatusInterrupted;
            return stop(WalkEnd::kFailed);
        }
        if (next >= end) return stop(WalkEnd::kComplete);
        // StartingIndex is a 32-bit number: a server that counts past it has
        // nothing more that can be asked for.
        if (next > UINT32_MAX) return stop(WalkEnd::kComplete);
        if (budget.pages == 0) return stop(WalkEnd::kPageLimit);
        if (budget.objects == 0) return stop(WalkEnd::kObjectLimit);
        if (Clock::now() >= budget.deadline) return stop(WalkEnd::kTimeLimit);

        const uint32_t want =
            uint32_t(std::min<uint64_t>({page, end - next, uint64_t(budget.objects)}));
        Page answer = fetch(uint32_t(next), want);
        --budget.pages;
        ++result.pages;
        if (answer.status != 0) {
            result.status = answer.status;
            return stop(WalkEnd::kFailed);
        }
        result.totalMatches = answer.totalMatches;

        // A server that ignores StartingIndex answers every request with its
        // first page again; its first object is then one already read.
        if (!answer.records.empty()) {
            const std::string *first = answer.records.front().Get("id");
            if (first && seen.count(*first)) return stop(WalkEnd::kRepeatedPage);
        }
        bool object_limit = false;
        for (Record &record : answer.records) {
            if (budget.objects == 0) {
                object_limit = true;
                break;
            }
            const std::string *id = record.Get("id");
            if (id && !seen.insert(*id).second) continue;
            result.records.push_back(std::move(record));
            --budget.objects;
        }
        if (options.progress) options.progress(result.pages, result.records.size());

        // Advance by what the server says it returned, even when the library
        // accepted fewer of them: the indexes are the server's.
        const uint64_t returned = answer.numberReturned > 0 ? uint64_t(answer.numberReturned) : 0;
        if (object_limit) {
            next += returned;
            return stop(WalkEnd::kObjectLimit);
        }
        if (returned == 0) {
            const bool more = answer.totalMatches > 0 && next < uint64_t(answer.totalMatches);
            return stop(more ? WalkEnd::kEmptyPage : WalkEnd::kComplete);
        }
        next += returned;
        // TotalMatches 0 means the server could not compute it: go on until
        // it returns nothing.
        if (answer.totalMatches > 0 && next >= uint64_t(answer.totalMatches))
            return stop(WalkEnd::kComplete);
    }
}

std::string DescribeEnd(const WalkResult &result) {
    char line[200];
    const unsigned long long next = result.next;
    const int total = result.totalMatches;
    switch (result.end) {
        case WalkEnd::kComplete:
        case WalkEnd::kFailed:
            return "";
        case WalkEnd::kRepeatedPage:
            snprintf(line, sizeof line,
                     "the server sent a page it had sent before when asked from index %llu; "
                     "stopped with %zu objects",
                     next, result.records.size());
            break;
        case WalkEnd::kEmptyPage:
            snprintf(line, sizeof line,
                     "the server returned no objects at index %llu although it announced %d; "
                     "stopped with %zu objects",
                     next, total, result.records.size());
            break;
        case WalkEnd::kPageLimit:
            snprintf(line, sizeof line, "stopped after %u pages (the limit) with %zu objects",
                     result.pages, result.records.size());
            break;
        case WalkEnd::kObjectLimit:
            snprintf(line, sizeof line, "stopped at the limit of %zu objects",
                     result.records.size());
            break;
        case WalkEnd::kTimeLimit:
            snprintf(line, sizeof line, "stopped at the time limit with %zu objects",
                     result.records.size());
            break;
    }
    return line;
}

namespace {

struct TreeWalker {
    const FetchChildren &fetch;
    const TreeOptions &options;
    Budget &budget;
    TreeResult result;
    std::unordered_set<std::string> listed;
    uint32_t pages = 0;
    bool stopped = false;  // once set, rows already read are kept but nothing more is listed

    // Returns false when the whole walk must stop.
    bool List(const std::string &id, int depth) {
        if (listed.size() >= options.containers) {
            result.notes.push_back("stopped at the limit of " + std::to_string(options.containers) +
                                   " containers");
            return false;
        }
        listed.insert(id);
        WalkOptions walk;
        walk.page = options.page;
        walk.cancel = options.cancel;
        const uint32_t pages_before = pages;
        const size_t rows_before = result.rows.size();
        if (options.progress)
            walk.progress = [&](uint32_t p, size_t objects) {
                options.progress(pages_before + p, rows_before + objects);
            };
        WalkResult children = Walk(
            [&](uint32_t start, uint32_t count) { return fetch(id, start, count); }, walk, budget);
        pages += children.pages;
        std::string why = DescribeEnd(children);
        if (!why.empty()) result.notes.push_back("container " + id + ": " + why);

        // Only a listing read to its end is walked into; after a failure or a
        // spent budget the rows read so far are kept and the walk stops.
        const bool whole = children.end == WalkEnd::kComplete ||
                           children.end == WalkEnd::kRepeatedPage ||
                           children.end == WalkEnd::kEmptyPage;
        if (children.end == WalkEnd::kFailed) result.status = children.status;
        for (Record &child : children.records) {
            const bool descend =
                whole && !stopped && child.IsContainer() && depth + 1 < options.depth;
            std::string child_id = descend ? std::string(child.Text("id")) : std::string();
            result.rows.push_back({std::move(child), depth});
            if (!descend || child_id.empty() || listed.count(child_id)) continue;
            if (!List(child_id, depth + 1)) stopped = true;
        }
        if (!whole) stopped = true;
        return !stopped;
    }
};

}  // namespace

TreeResult WalkTree(const FetchChildren &fetch, const std::string &root, const TreeOptions &options,
                    Budget &budget) {
    TreeWalker walker{fetch, options, budget, {}, {}, 0, false};
    if (options.depth >= 1) walker.List(root, 0);
    return std::move(walker.result);
}

}  // namespace veldir_cli
