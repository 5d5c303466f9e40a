/*
 * Keeps a small state machine per device, moving between Waiting, Subscribing, Live and Renewing.
 * Follow, Resubscribe, Tick and OnAnswer change the state and append orders to out_, which the
 * caller collects with Take and carries out. A request's answer comes back through OnAnswer and is
 * matched by its id. Judge and Taken serve incoming events: the first finds the device, the second
 * checks the event's sequence number.
 */
#include "subscriptions.h"

#include <algorithm>

namespace vupnp {
namespace {

constexpr milliseconds kFirstRetry(30000);
constexpr milliseconds kLongestRetry(30 * 60 * 1000);

}  // namespace

std::vector<SubscriptionOrder> Subscriptions::Take() {
    std::vector<SubscriptionOrder> taken = std::move(out_);
    // A moved-from vector holds unspecified contents, so it is emptied explicitly.
    out_.clear();
    return taken;
}

// Renewing counts too: the old SID stays good until its expiry while the renewal is under way.
bool Subscriptions::Alive(const Entry &e, TimePoint now) const {
    return (e.phase == Entry::Phase::Live || e.phase == Entry::Phase::Renewing) && !e.sid.empty() &&
           now < e.expiry;
}

size_t Subscriptions::live(TimePoint now) const {
    return static_cast<size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const auto &kv) { return Alive(kv.second, now); }));
}

void Subscriptions::Subscribe(uintptr_t device, Entry &e) {
    e.phase = Entry::Phase::Subscribing;
    // Ids start at 1, which leaves 0 to mean that no request is in flight.
    e.request = next_request_++;
    out_.push_back(SubscriptionOrder{
        SubscriptionOrder::Kind::Subscribe, e.request, device, e.url, e.server, {}});
}

// Clearing the request id also makes a late answer to the cancelled request match no entry. The
// url, server and failure count stay for the caller to set.
void Subscriptions::Drop(Entry &e) {
    if (e.request != 0)
        out_.push_back(SubscriptionOrder{SubscriptionOrder::Kind::Cancel, e.request, 0, {}, 0, {}});
    e.request = 0;
    e.sid.clear();
    e.phase = Entry::Phase::Waiting;
}

void Subscriptions::Failed(Entry &e, TimePoint now) {
    ++e.failures;
    milliseconds wait = kFirstRetry;
    // One failure waits 30 s, two 60 s, six 960 s; the seventh reaches 1920 s and is cut to 1800
    // s. Stopping at the limit also keeps the doubling from overflowing.
    for (int i = 1; i < e.failures && wait < kLongestRetry; ++i) wait *= 2;
    e.phase = Entry::Phase::Waiting;
    e.sid.clear();
    e.next = now + std::min(wait, kLongestRetry);
}

void Subscriptions::Follow(uintptr_t device, const std::string &url, uint32_t server,
                           TimePoint now) {
    if (url.empty()) {
        Forget(device);
        return;
    }
    auto [it, added] = entries_.try_emplace(device);
    Entry &e = it->second;
    // An unchanged record leaves a running subscription, or the wait after a failure, as it is.
    if (!added && e.url == url && e.server == server) return;
    Drop(e);
    e.url = url;
    e.server = server;
    e.failures = 0;
    e.next = now;
    Subscribe(device, e);
}

void Subscriptions::Resubscribe(uintptr_t device, TimePoint now) {
    auto it = entries_.find(device);
    if (it == entries_.end()) return;
    Drop(it->second);
    it->second.failures = 0;
    it->second.next = now;
    Subscribe(device, it->second);
}

void Subscriptions::Forget(uintptr_t device) {
    auto it = entries_.find(device);
    if (it == entries_.end()) return;
    Drop(it->second);
    entries_.erase(it);
}

void Subscriptions::OnAnswer(uint64_t id, const SubscribeAnswer &answer, TimePoint now) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const auto &kv) { return kv.second.request == id; });
    if (it == entries_.end()) return;
    Entry &e = it->second;
    e.request = 0;
    const bool renewal = e.phase == Entry::Phase::Renewing;
    if (!answer.ok) {
        if (!renewal) {
            Failed(e, now);
            return;
        }
        // The server no longer knows the SID (or did not answer in time):
        // a fresh subscription, at once.
        e.sid.clear();
        // The failure count is 0 since the entry was last Live, so if this attempt fails too, the
        // first wait is 30 s.
        Subscribe(it->first, e);
        return;
    }
    // A new subscription counts its events from 0; a renewal that keeps its SID goes on with the
    // count.
    if (!renewal || answer.sid != e.sid) e.next_seq = 0;
    e.phase = Entry::Phase::Live;
    e.sid = answer.sid;
    e.failures = 0;
    e.expiry = now + answer.timeout;
    // With a limit of 600 s, a grant of 1800 s is renewed after 600 s and one of 300 s after 150
    // s.
    e.next = now + std::min<milliseconds>(answer.timeout / 2, config_.renew_limit);
}

Subscriptions::Judged Subscriptions::Judge(uint32_t sender, std::string_view sid,
                                           TimePoint now) const {
    Judged judged;
    bool subscribing = false;
    for (const auto &[device, e] : entries_) {
        // Noted before the SID test, since an entry still subscribing is not alive and would be
        // skipped. A live SID found later still decides, and from the wrong address it is refused.
        if (e.server == sender && e.phase == Entry::Phase::Subscribing) subscribing = true;
        if (!Alive(e, now) || e.sid != sid) continue;
        if (e.server == sender) {
            judged.verdict = Verdict::Take;
            judged.device = device;
        }
        return judged;
    }
    if (subscribing) judged.verdict = Verdict::Wait;
    return judged;
}

bool Subscriptions::Taken(uintptr_t device, std::optional<uint32_t> seq) {
    auto it = entries_.find(device);
    if (it == entries_.end()) return false;
    Entry &e = it->second;
    const bool missed = !seq || *seq != e.next_seq;
    // Continues from the number received, so a gap is reported once: expecting 4 and getting 6
    // returns true, and the count goes on from 6. Without a readable number the expectation stays.
    if (seq) e.next_seq = NextSeq(*seq);
    return missed;
}

TimePoint Subscriptions::Tick(TimePoint now) {
    TimePoint next = TimePoint::max();
    for (auto &[device, e] : entries_) {
        if (e.phase == Entry::Phase::Waiting && e.next <= now) {
            Subscribe(device, e);
        } else if (e.phase == Entry::Phase::Live && e.next <= now) {
            // The SID is kept, so events are still accepted during the renewal.
            e.phase = Entry::Phase::Renewing;
            e.request = next_request_++;
            out_.push_back(SubscriptionOrder{SubscriptionOrder::Kind::Renew, e.request, device,
                                             e.url, e.server, e.sid});
        }
        // Entries with a request in flight set no time; their answer moves them on. With nothing
        // waiting or live the result is TimePoint::max().
        if (e.phase == Entry::Phase::Waiting || e.phase == Entry::Phase::Live)
            next = std::min(next, e.next);
    }
    return next;
}

void Subscriptions::Stop(TimePoint now) {
    for (auto &[device, e] : entries_) {
        // Both are read before Drop, which clears the SID and the phase they depend on.
        const bool alive = Alive(e, now);
        std::string sid = e.sid;
        Drop(e);
        if (alive)
            out_.push_back(SubscriptionOrder{SubscriptionOrder::Kind::Unsubscribe, 0, device, e.url,
                                             e.server, std::move(sid)});
    }
    // The orders stay in out_, so Take still has to be called after this for them to be sent.
    entries_.clear();
}

}  // namespace vupnp
