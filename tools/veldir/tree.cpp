#include "tree.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "status.h"

namespace veldir_cli {
namespace {

// Waits are cut into slices so that a cancel (SIGINT) is seen soon.
constexpr auto kSlice = std::chrono::milliseconds(50);

bool Set(const std::atomic<bool> *flag) {
    return flag != nullptr && flag->load();
}

// The requests that the tree's walks have in flight, at most as many as the
// slots.
class Slots {
  public:
    explicit Slots(unsigned count) : free_(std::max(count, 1u)) {}

    // For the current page of a walk: waits for a slot, unless cancelled or
    // halted (then false).
    bool Take(const std::atomic<bool> *cancel, const std::atomic<bool> &halt) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (Set(cancel) || halt) return false;
            if (free_ > 0) break;
            freed_.wait_for(lock, kSlice);
        }
        --free_;
        return true;
    }
    // For a page asked ahead, which is not worth a wait.
    bool TryTake() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_ == 0) return false;
        --free_;
        return true;
    }
    void Give() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

// A listing whose every request holds a slot until it is read or dropped.
class Bounded final : public PageSource {
  public:
    Bounded(std::unique_ptr<PageSource> inner, Slots &slots, const std::atomic<bool> *cancel,
            const std::atomic<bool> &halt)
        : inner_(std::move(inner)), slots_(slots), cancel_(cancel), halt_(halt) {}

    Ticket Ask(uint32_t start, uint32_t count, bool ahead) override {
        if (!(ahead ? !halt_ && slots_.TryTake() : slots_.Take(cancel_, halt_))) return 0;
        const Ticket ticket = inner_->Ask(start, count, ahead);
        if (ticket == 0) slots_.Give();
        return ticket;
    }
    Page Take(Ticket ticket, const std::atomic<bool> *halt) override {
        Page page = inner_->Take(ticket, halt);
        slots_.Give();
        return page;
    }
    void Drop(Ticket ticket) override {
        inner_->Drop(ticket);
        slots_.Give();
    }

  private:
    std::unique_ptr<PageSource> inner_;
    Slots &slots_;
    const std::atomic<bool> *cancel_;
    const std::atomic<bool> &halt_;
};

// Where a container stands in the depth-first order: the index of each
// child on the way from the root. Depth-first order is the lexicographic
// order of these paths.
using Place = std::vector<uint32_t>;

// The listings of the tree: those read ahead of the depth-first walk by
// worker threads, and those the depth-first walk reads itself.
class Lister {
  public:
    Lister(const OpenListing &open, const TreeOptions &options, const Budget &budget)
        : open_(open), options_(options), slots_(options.in_flight), spare_(budget) {
        if (options.in_flight > 1)
            for (unsigned i = 0; i < options.in_flight; ++i)
                workers_.emplace_back([this] { Work(); });
    }
    ~Lister() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            halt_ = true;
        }
        work_.notify_all();
        for (std::thread &t : workers_) t.join();
    }
    Lister(const Lister &) = delete;
    Lister &operator=(const Lister &) = delete;

    // The listing of container `id` for the depth-first walk, which reaches it
    // at `place` and `depth` with `budget` left.
    WalkResult Obtain(const std::string &id, const Place &place, int depth, Budget &budget,
                      const std::function<void(uint32_t, size_t)> &progress) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto [it, fresh] = entries_.try_emplace(id);
        Entry &entry = it->second;
        if (!fresh && entry.state == State::kQueued) queue_.erase({entry.place, id});
        if (fresh || entry.state == State::kQueued || entry.state == State::kTaken) {
            // Not begun: listed here and now, which is what a walk that
            // lists one container after another does.
            entry.state = State::kTaken;
            entry.place = place;
            entry.depth = depth;
            lock.unlock();
            WalkResult listing = ListNow(id, budget, progress);
            lock.lock();
            Offer(listing, place, depth);
            return listing;
        }
        while (entry.state == State::kListing && !Set(options_.cancel))
            listed_.wait_for(lock, kSlice);
        if (entry.state == State::kListing) {
            WalkResult interrupted;
            interrupted.end = WalkEnd::kFailed;
            interrupted.status = kStatusInterrupted;
            return interrupted;
        }
        entry.state = State::kTaken;
        WalkResult listing = std::move(entry.result);
        const size_t allowed = entry.allowed;
        lock.unlock();
        if (Usable(listing, allowed, budget)) {
            budget.pages -= listing.pages;
            budget.objects -= listing.objects;
            return listing;
        }
        return ListNow(id, budget, progress);
    }

  private:
    enum class State {
        kQueued,   // waits for a worker
        kListing,  // a worker lists it
        kListed,   // a worker has listed it
        kTaken,    // the depth-first walk has it
    };
    struct Entry {
        State state = State::kQueued;
        Place place;
        int depth = 0;
        WalkResult result;
        size_t allowed = 0;  // the objects that the worker's walk could keep
    };

    WalkResult ListNow(const std::string &id, Budget &budget,
                       const std::function<void(uint32_t, size_t)> &progress) {
        Bounded source(open_(id), slots_, options_.cancel, halt_);
        WalkOptions walk;
        walk.page = options_.page;
        walk.ahead = options_.in_flight > 1;
        walk.cancel = options_.cancel;
        walk.progress = progress;
        return Walk(source, walk, budget);
    }

    // Whether the depth-first walk, with `budget` left, would have read just
    // this: it would have asked for the same pages if the budget allowed a
    // whole page after every one (so that no request was cut shorter), and
    // would have ended the same way unless a limit ended it.
    bool Usable(const WalkResult &listing, size_t allowed, const Budget &budget) const {
        if (!ReadToTheEnd(listing.end) && listing.end != WalkEnd::kFailed) return false;
        const size_t needed = listing.objects + std::max<uint32_t>(options_.page, 1);
        return listing.pages <= budget.pages && needed <= budget.objects && needed <= allowed &&
               Clock::now() < budget.deadline;
    }

    // Queues the containers among a listing's children that the
    // depth-first walk may come to, at their places. Called under the lock.
    void Offer(const WalkResult &listing, const Place &place, int depth) {
        if (workers_.empty() || !ReadToTheEnd(listing.end) || depth + 1 >= options_.depth) return;
        Place child = place;
        child.push_back(0);
        bool queued = false;
        for (size_t i = 0; i < listing.records.size(); ++i) {
            const Record &record = listing.records[i];
            const std::string id(record.Text("id"));
            if (!record.IsContainer() || id.empty()) continue;
            child.back() = uint32_t(i);
            auto [it, fresh] = entries_.try_emplace(id);
            Entry &entry = it->second;
            if (!fresh && !(entry.state == State::kQueued && child < entry.place)) continue;
            if (!fresh) queue_.erase({entry.place, id});
            entry.place = child;
            entry.depth = depth + 1;
            queue_.insert({child, id});
            queued = true;
        }
        if (queued) work_.notify_all();
    }

    void Work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return halt_ || !queue_.empty(); });
            // The listings read ahead are bounded by the depth-first walk's
            // budget once more.
            if (halt_ || started_ >= options_.containers || spare_.pages == 0 ||
                spare_.objects == 0)
                return;
            const std::string id = queue_.begin()->second;
            queue_.erase(queue_.begin());
            Entry &entry = entries_[id];
            entry.state = State::kListing;
            ++started_;
            Budget budget = spare_;
            entry.allowed = budget.objects;
            lock.unlock();

            Bounded source(open_(id), slots_, options_.cancel, halt_);
            WalkOptions walk;
            walk.page = options_.page;
            walk.cancel = &halt_;
            WalkResult listing = Walk(source, walk, budget);

            lock.lock();
            spare_.pages -= std::min(spare_.pages, listing.pages);
            spare_.objects -= std::min(spare_.objects, listing.objects);
            entry.result = std::move(listing);
            entry.state = State::kListed;
            // Where the depth-first walk will meet it may have moved up
            // meanwhile: its children are queued from there.
            Offer(entry.result, entry.place, entry.depth);
            listed_.notify_all();
        }
    }

    const OpenListing &open_;
    const TreeOptions &options_;
    Slots slots_;
    std::atomic<bool> halt_{false};  // the depth-first walk is over

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable listed_;
    std::map<std::string, Entry> entries_;
    std::set<std::pair<Place, std::string>> queue_;  // queued entries, the first place first
    size_t started_ = 0;
    Budget spare_;
    std::vector<std::thread> workers_;
};

// The depth-first walk: today's order, rows and notes, from the listings.
struct TreeWalker {
    Lister &lister;
    const TreeOptions &options;
    Budget &budget;
    TreeResult result;
    std::unordered_set<std::string> listed;
    uint32_t pages = 0;
    bool stopped = false;  // once set, rows already read are kept but nothing more is listed

    // Returns false when the whole walk must stop.
    bool List(const std::string &id, int depth, const Place &place) {
        if (listed.size() >= options.containers) {
            result.notes.push_back("stopped at the limit of " + std::to_string(options.containers) +
                                   " containers");
            return false;
        }
        listed.insert(id);
        const uint32_t pages_before = pages;
        const size_t rows_before = result.count;
        std::function<void(uint32_t, size_t)> progress;
        if (options.progress)
            progress = [&](uint32_t p, size_t objects) {
                options.progress(pages_before + p, rows_before + objects);
            };
        WalkResult children = lister.Obtain(id, place, depth, budget, progress);
        pages += children.pages;
        if (progress) progress(children.pages, children.records.size());
        std::string why = DescribeEnd(children);
        if (!why.empty()) result.notes.push_back("container " + id + ": " + why);

        // Only a listing read to its end is walked into; after a failure or a
        // spent budget the rows read so far are kept and the walk stops.
        const bool whole = ReadToTheEnd(children.end);
        if (children.end == WalkEnd::kFailed) result.status = children.status;
        Place child_place = place;
        child_place.push_back(0);
        for (size_t i = 0; i < children.records.size(); ++i) {
            Record &child = children.records[i];
            const bool descend =
                whole && !stopped && child.IsContainer() && depth + 1 < options.depth;
            std::string child_id = descend ? std::string(child.Text("id")) : std::string();
            TreeRow row{std::move(child), depth};
            ++result.count;
            if (options.take)
                options.take(row);
            else
                result.rows.push_back(std::move(row));
            if (!descend || child_id.empty() || listed.count(child_id)) continue;
            child_place.back() = uint32_t(i);
            if (!List(child_id, depth + 1, child_place)) stopped = true;
        }
        if (!whole) stopped = true;
        return !stopped;
    }
};

}  // namespace

TreeResult WalkTree(const OpenListing &open, const std::string &root, const TreeOptions &options,
                    Budget &budget) {
    Lister lister(open, options, budget);
    TreeWalker walker{lister, options, budget, {}, {}, 0, false};
    if (options.depth >= 1) walker.List(root, 0, Place{});
    return std::move(walker.result);
}

}  // namespace veldir_cli
