// Paging through a server's answers until the listing is complete.
//
// Real servers page in their own ways: minidlna stops at about 2 MB per
// answer and returns fewer objects than asked; some servers report
// TotalMatches 0 because they cannot compute it; some ignore StartingIndex and
// send the first page again; some return NumberReturned 0 while TotalMatches
// says more remain. A walk advances by what the server returned, not by what
// was asked, ends cleanly in each of these cases keeping what it read, and is
// bounded in pages, objects and time whatever the server says.
//
// A walk keeps the next page asked for while it waits for the current one, so
// that the server prepares it while the client reads this one. The page asked
// ahead is a guess (that this page comes back full); it is used only when it
// is exactly the request that the walk would send next, and dropped otherwise,
// so the pages read, and what is made of them, are those of a walk that asks
// for one page at a time.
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

// Requests the client keeps in flight to one server at most: the stack opens
// at most four connections to one host (CURLMOPT_MAX_HOST_CONNECTIONS in
// platform/upnp/http.cpp) and bounds its actions on the wire per server to
// match; a further request would only wait in the stack's queue, with its
// --timeout running.
constexpr unsigned kServerInFlight = 4;

// One answer, copied out of a result callback.
struct Page {
    int status = 0;  // 0, or a status of status.h
    std::vector<Record> records;
    int32_t numberReturned = 0;
    int32_t totalMatches = 0;
};

// Identifies one request sent through a PageSource; 0 is no request.
using Ticket = uintptr_t;

// One listing (the children of a container, or the matches of a search) that
// can be asked for page by page, with several pages in flight at once.
class PageSource {
  public:
    virtual ~PageSource() = default;
    // Sends the request for `count` objects from index `start`. A page asked
    // ahead (`ahead`) may be declined, returning 0, when no request may be
    // added now; the current page is sent always, unless the walk is halted.
    // A request that the library refuses still gets a ticket, and Take
    // reports the refusal.
    virtual Ticket Ask(uint32_t start, uint32_t count, bool ahead) = 0;
    // Blocks until the answer, a failure, the per-answer timeout, or *halt
    // (may be NULL); the ticket is spent.
    virtual Page Take(Ticket ticket, const std::atomic<bool> *halt) = 0;
    // Gives up a request whose answer is no longer wanted; its late answer
    // reaches nothing.
    virtual void Drop(Ticket ticket) = 0;
};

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
    bool ahead = true;    // keep the next page asked for while waiting for this one
    const std::atomic<bool> *cancel = nullptr;  // set from a signal handler
    // Called after every page with the pages and objects read so far.
    std::function<void(uint32_t pages, size_t objects)> progress;
    // When set, the records of every page are handed to it as soon as the
    // page is read (while the next one is on its way), and not kept.
    std::function<void(std::vector<Record> &records)> take;
};

struct WalkResult {
    std::vector<Record> records;  // in the server's order, repeats dropped; none with `take`
    size_t objects = 0;           // records read
    WalkEnd end = WalkEnd::kComplete;
    int status = 0;            // with kFailed: the failed page's status
    uint32_t pages = 0;        // answers read (pages asked ahead and dropped are not counted)
    uint64_t next = 0;         // the index the next request would have asked for
    int32_t totalMatches = 0;  // as the last answer said
};

// Reads one listing page by page from `source`, spending from `budget`. No
// request of the walk is left in flight when it returns.
WalkResult Walk(PageSource &source, const WalkOptions &options, Budget &budget);

// Whether a walk that ended so read its listing to the end: the rows of a
// listing cut short by a failure or a spent budget are kept, but not walked into.
bool ReadToTheEnd(WalkEnd end);

// One line saying why a walk that did not end with kComplete or kFailed
// stopped early, e.g. "the server sent the same page again at index 100";
// empty for those two.
std::string DescribeEnd(const WalkResult &result);

}  // namespace veldir_cli
