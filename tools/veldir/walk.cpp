#include "walk.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_set>

#include "status.h"

namespace veldir_cli {

namespace {

// One request of a walk that has not been read yet.
struct Asked {
    uint64_t start = 0;
    uint32_t count = 0;
    Ticket ticket = 0;
};

}  // namespace

WalkResult Walk(PageSource &source, const WalkOptions &options, Budget &budget) {
    WalkResult result;
    std::unordered_set<std::string> seen;
    const uint32_t page = std::max<uint32_t>(options.page, 1);
    const uint64_t end = options.window ? uint64_t(options.start) + options.window : UINT64_MAX;
    uint64_t next = options.start;
    // The request for the page at `next`, and behind it at most one asked ahead.
    std::deque<Asked> asked;
    // Pages are asked ahead only within the TotalMatches of the last answer:
    // past the end some servers answer with a fault. None is asked ahead of
    // the first page, since the library serves an answer to StartingIndex 0
    // to every pending request with the same object and count; nor after a
    // page that came back short, since the next guess would miss too.
    bool guess = false;
    int32_t announced = 0;  // TotalMatches of the last answer
    // The library also serves a failed Browse answer (which names no
    // paging) to every pending request for the same object: once pages were
    // asked ahead, a failure may be that of another page, so the failed page
    // is asked for once more, alone, before the walk ends on it.
    bool overlapped = false;
    bool again = false;  // the current page is being asked for once more

    auto want_at = [&](uint64_t at, size_t objects) {
        return uint32_t(std::min<uint64_t>({page, end - at, uint64_t(objects)}));
    };
    auto drop_all = [&] {
        for (const Asked &a : asked) source.Drop(a.ticket);
        asked.clear();
    };
    auto stop = [&](WalkEnd why) {
        drop_all();
        result.end = why;
        result.next = next;
        return std::move(result);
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

        const uint32_t want = want_at(next, budget.objects);
        if (!asked.empty() && (asked.front().start != next || asked.front().count != want))
            drop_all();
        if (asked.empty()) {
            const Ticket ticket = source.Ask(uint32_t(next), want, false);
            if (ticket == 0) {
                result.status = kStatusInterrupted;
                return stop(WalkEnd::kFailed);
            }
            asked.push_back({next, want, ticket});
        }
        // The page after this one, as it will be if this one comes back
        // full and every object of it is kept.
        const uint64_t after = next + want;
        if (options.ahead && guess && asked.size() == 1 && after < end && after <= UINT32_MAX &&
            budget.pages > 1 && budget.objects > want && after < uint64_t(std::max(announced, 0))) {
            const uint32_t count = want_at(after, budget.objects - want);
            if (const Ticket ticket = source.Ask(uint32_t(after), count, true)) {
                asked.push_back({after, count, ticket});
                overlapped = true;
            }
        }

        Page answer = source.Take(asked.front().ticket, options.cancel);
        asked.pop_front();
        if (answer.status != 0 && overlapped && !again && FromTheServer(answer.status)) {
            drop_all();
            guess = false;
            again = true;
            continue;
        }
        again = false;
        --budget.pages;
        ++result.pages;
        if (answer.status != 0) {
            result.status = answer.status;
            return stop(WalkEnd::kFailed);
        }
        result.totalMatches = answer.totalMatches;
        announced = answer.totalMatches;

        // A server that ignores StartingIndex answers every request with its
        // first page again; its first object is then one already read.
        if (!answer.records.empty()) {
            const std::string *first = answer.records.front().Get("id");
            if (first && seen.count(*first)) return stop(WalkEnd::kRepeatedPage);
        }
        bool object_limit = false;
        std::vector<Record> taken;
        std::vector<Record> &kept = options.take ? taken : result.records;
        for (Record &record : answer.records) {
            if (budget.objects == 0) {
                object_limit = true;
                break;
            }
            const std::string *id = record.Get("id");
            if (id && !seen.insert(*id).second) continue;
            kept.push_back(std::move(record));
            ++result.objects;
            --budget.objects;
        }
        if (options.take && !taken.empty()) options.take(taken);
        if (options.progress) options.progress(result.pages, result.objects);

        // Advance by what the server says it returned, even when the library
        // accepted fewer of them: the indexes are the server's.
        const uint64_t returned = answer.numberReturned > 0 ? uint64_t(answer.numberReturned) : 0;
        guess = returned == want;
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

bool ReadToTheEnd(WalkEnd end) {
    return end == WalkEnd::kComplete || end == WalkEnd::kRepeatedPage || end == WalkEnd::kEmptyPage;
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
                     next, result.objects);
            break;
        case WalkEnd::kEmptyPage:
            snprintf(line, sizeof line,
                     "the server returned no objects at index %llu although it announced %d; "
                     "stopped with %zu objects",
                     next, total, result.objects);
            break;
        case WalkEnd::kPageLimit:
            snprintf(line, sizeof line, "stopped after %u pages (the limit) with %zu objects",
                     result.pages, result.objects);
            break;
        case WalkEnd::kObjectLimit:
            snprintf(line, sizeof line, "stopped at the limit of %zu objects", result.objects);
            break;
        case WalkEnd::kTimeLimit:
            snprintf(line, sizeof line, "stopped at the time limit with %zu objects",
                     result.objects);
            break;
    }
    return line;
}

}  // namespace veldir_cli
