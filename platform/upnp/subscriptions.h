// The event subscriptions to the ContentDirectory of each followed device:
// which SUBSCRIBE, renewal and UNSUBSCRIBE to send when, given the servers'
// answers and the time, and which NOTIFY belongs to a live subscription. It
// does no I/O and reads no clock: the network loop passes the time in and
// carries out the orders that come out. It is the network thread's alone.
//
// The rules it keeps:
// - a device with an eventSubURL is subscribed to as soon as it is followed,
//   one request in flight per device at most;
// - a subscription is renewed at half the time the server granted, or after
//   the renewal limit when that comes first; a renewal keeps the SID live
//   until the granted time ends;
// - a renewal that fails has the device subscribed to afresh at once; a
//   SUBSCRIBE that fails is tried again after 30 s, doubling up to 30 min, so
//   that a server that refuses (minidlna 1.3.0 answers 412 to a CALLBACK on
//   another address than the SUBSCRIBE's own) costs one request now and
//   then and nothing else;
// - a new BOOTID or LOCATION, or another eventSubURL or address, drops the
//   subscription and subscribes afresh;
// - a NOTIFY is taken only with the SID of a live subscription and from the
//   address of its server; one from that address while its SUBSCRIBE is
//   still unanswered waits for the answer (rygel sends the initial event
//   before its answer may have been read); any other is refused. A SEQ
//   other than the one expected means an event was missed;
// - a device that goes is forgotten without an UNSUBSCRIBE (it is gone); at
//   the stop every live subscription is unsubscribed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gena.h"
#include "timing.h"

namespace vupnp {

// A request to send, or to drop. The id is the rules': a sent SUBSCRIBE or
// renewal is handed back with it (OnAnswer); an UNSUBSCRIBE never is.
struct SubscriptionOrder {
    enum class Kind { Subscribe, Renew, Unsubscribe, Cancel };
    Kind kind = Kind::Subscribe;
    uint64_t id = 0;
    uintptr_t device = 0;
    std::string url;      // the eventSubURL
    uint32_t server = 0;  // its address, network byte order (for the callback's)
    std::string sid;      // Renew, Unsubscribe
};

class Subscriptions {
  public:
    struct Config {
        milliseconds renew_limit{};  // longest time between renewals
    };
    explicit Subscriptions(Config config) : config_(config) {}

    // Follows device's events at url (empty: it has none) from server. Called
    // again for a changed record: another url or server subscribes afresh.
    void Follow(uintptr_t device, const std::string &url, uint32_t server, TimePoint now);
    // The device rebooted or moved: its subscription is gone.
    void Resubscribe(uintptr_t device, TimePoint now);
    void Forget(uintptr_t device);
    // The answer to the request id (ok false also for a transfer that
    // failed or never started).
    void OnAnswer(uint64_t id, const SubscribeAnswer &answer, TimePoint now);

    enum class Verdict { Take, Refuse, Wait };
    struct Judged {
        Verdict verdict = Verdict::Refuse;
        uintptr_t device = 0;  // Take
    };
    // Whether a NOTIFY from sender with sid belongs to a live subscription.
    Judged Judge(uint32_t sender, std::string_view sid, TimePoint now) const;
    // A NOTIFY of device's subscription was taken with SEQ seq (nothing:
    // none readable): the SEQ expected next moves on. True when the SEQ
    // shows that an event was missed.
    bool Taken(uintptr_t device, std::optional<uint32_t> seq);

    // Runs what is due at now; returns when the next thing is due.
    TimePoint Tick(TimePoint now);
    // The stack stops: every live subscription is unsubscribed, requests in
    // flight dropped, and all forgotten.
    void Stop(TimePoint now);

    std::vector<SubscriptionOrder> Take();
    size_t live(TimePoint now) const;

  private:
    struct Entry {
        enum class Phase { Waiting, Subscribing, Live, Renewing };
        Phase phase = Phase::Waiting;
        std::string url;
        uint32_t server = 0;
        uint64_t request = 0;  // in flight
        std::string sid;
        TimePoint expiry;  // of the SID
        TimePoint next;    // Waiting: the next try; Live: the renewal
        int failures = 0;  // SUBSCRIBEs refused in a row
        uint32_t next_seq = 0;
    };

    bool Alive(const Entry &e, TimePoint now) const;
    void Subscribe(uintptr_t device, Entry &e);
    void Drop(Entry &e);
    void Failed(Entry &e, TimePoint now);

    const Config config_;
    std::map<uintptr_t, Entry> entries_;  // by device
    uint64_t next_request_ = 1;
    std::vector<SubscriptionOrder> out_;
};

}  // namespace vupnp
