// The device tracker: which devices of the tracked type are present, what
// their descriptions say, and when they are gone. It does no I/O and reads
// no clock. In go announcements (parsed SSDP), the results of the
// description fetches it ordered, the set of additional URLs, renew
// requests, refused connections and clock ticks, each with the time it
// happens; out come fetch orders, search requests and reports, which the
// network loop carries out. It is the network thread's alone.
//
// The rules it keeps:
// - a device is known by the UDN of its description; announcements find it
//   by the UDN of their USN, which a description may name differently;
// - a description is fetched only as SafeLocation allows, and a device is
//   taken in only when its description names a device of the family with a
//   ContentDirectory;
// - a first fetch that fails is tried again after 250, 500 and 1000 ms, then
//   the USN is passed over for 30 s (at most 256 remembered so); at most 32
//   first fetches run at once, the rest wait for the next tick, as they all
//   do while the loop holds them (the application is behind with reports);
// - at most 256 devices taken in; beside them, at most 128 announced ones
//   whose description is not read yet, at most 16 of them from one sender,
//   so that a host announcing USNs whose descriptions hang can keep neither
//   known devices nor other hosts' new ones out;
// - a device heard of by SSDP vanishes when its max-age passes without a
//   word, and a search is asked for when a quarter of it is left;
// - a record names the URL its description was fetched from;
// - a new BOOTID, or a new LOCATION on the host the device was read from,
//   has the description fetched again, and the device keeps its handle
//   (changed, with notice bits); a refetch that fails or names another UDN
//   lets the device go. A LOCATION on another host is another way to the
//   same device (a server on two interfaces answers and announces itself on
//   both), and moves it there only once the one it was read from has gone a
//   whole max-age without a word;
// - a refused connection has the description probed, at most every 2 s;
//   when the probe fails the device moves to another host it was heard at
//   within its max-age (another of its interfaces), or else goes;
// - additional URLs are fetched at once and re-checked every recheck; a
//   device found only there goes with its URL;
// - a byebye forgets the USN at once, whatever is in flight.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.h"
#include "ssdp.h"
#include "timing.h"

namespace vupnp {

constexpr size_t kMaxDevices = 256;
constexpr size_t kMaxAnnounced = 128;
constexpr size_t kMaxAnnouncedPerSender = 16;
constexpr size_t kMaxConcurrentFetches = 32;
constexpr size_t kMaxSearchUrls = 32;

// A description fetch to start or to drop. The id is the tracker's: a
// started fetch is handed back with it (OnFetched or OnFetchNotStarted); a
// dropped one never is.
struct FetchOrder {
    enum class Kind { Start, Cancel };
    Kind kind = Kind::Start;
    uint64_t id = 0;
    std::string url;  // of a Start
};

// What the application is to hear of a device.
struct Report {
    enum class Kind {
        Added,    // a new handle with its record
        Changed,  // a new record under the same handle; notice 0: nothing to tell
        Removed,
    };
    Kind kind = Kind::Added;
    uintptr_t handle = 0;
    std::shared_ptr<const Record> record;  // Added, Changed
    uintptr_t notice = 0;                  // Changed: UPNPAPI_NOTICE_* bits
};

// How a fetch ended: ok when the server answered 200, with the body.
struct Fetched {
    bool ok = false;
    std::string_view body;
    uint32_t peer_ipv4 = 0;  // the address that answered, 0 when unknown
};

// What the inputs leave for the loop, in the order they arose.
struct TrackerOutput {
    std::vector<FetchOrder> orders;
    std::vector<Report> reports;
    bool search = false;  // an automatic search is wanted
};

// Parses the additional URLs of text (absolute http URLs separated by
// whitespace or commas): at most kMaxSearchUrls, normalised, without
// repeats. False when an entry was no such URL or one too many.
bool ParseSearchUrls(const char *text, std::vector<std::string> *urls);

class Tracker {
  public:
    struct Config {
        std::string family;      // the tracked type without its version
        milliseconds recheck{};  // of the additional URLs
        uintptr_t (*new_handle)() = nullptr;
    };
    explicit Tracker(Config config) : config_(std::move(config)) {}

    // False when the announcement was refused as unsafe (its LOCATION).
    bool OnAnnouncement(const Announcement &a, uint32_t sender, TimePoint now);
    void OnFetched(uint64_t id, const Fetched &result, TimePoint now);
    // The loop could not start the fetch: as if it had not been ordered.
    void OnFetchNotStarted(uint64_t id);
    // The new set of additional URLs, replacing the one before.
    void SetUrls(std::vector<std::string> urls, TimePoint now);
    // Re-checks the additional URLs at once.
    void Renew(TimePoint now);
    // A connection to the device was refused.
    void OnConnectFailed(uintptr_t handle, TimePoint now);
    // While held, no first fetch starts; those due start at the first tick
    // after.
    void HoldFirstFetches(bool hold) { hold_first_fetches_ = hold; }
    // Runs what is due at now; returns when the next thing is due
    // (TimePoint::max() when nothing waits).
    TimePoint Tick(TimePoint now);
    // The stack stops: every reported device is reported removed and all is
    // forgotten. No fetch is cancelled; the loop drops them all itself.
    void Clear();

    // Takes what the inputs since the last call left.
    TrackerOutput Take();

  private:
    struct Device {  // a device taken in, by the UDN of its description
        uintptr_t handle = 0;
        std::string udn;
        std::string ssdp_udn;
        std::shared_ptr<const Record> record;
        bool via_ssdp = false;
        TimePoint expiry;
        unsigned max_age = kDefaultMaxAge;
        bool search_asked = false;
        std::string ssdp_location;
        TimePoint location_heard;    // when ssdp_location was last announced
        std::string other_location;  // announced on another host, and when
        TimePoint other_heard;
        std::optional<uint32_t> boot_id;
        bool via_url = false;
        std::string url;
        uint64_t fetch = 0;  // a refresh or probe in flight
        std::optional<TimePoint> last_probe;
    };
    struct UrlEntry {
        std::string url;
        std::string udn;  // of the device found there
        uint64_t fetch = 0;
        TimePoint next_check;
    };
    struct Pending {           // an announced device whose description is not read yet
        uint32_t sender = 0;   // of the latest announcement
        std::string location;  // the latest announced: where a retry goes
        std::string fetching;  // where the fetch in flight reads it
        std::optional<uint32_t> boot_id;
        unsigned max_age = kDefaultMaxAge;
        int attempts = 0;
        uint64_t fetch = 0;
        TimePoint next_try;
    };
    // What a fetch in flight is for.
    struct Purpose {
        enum class Kind { First, Refresh, Probe, Url };
        Kind kind = Kind::First;
        std::string key;                  // the USN's UDN, the device's UDN, or the URL
        std::optional<uint32_t> boot_id;  // of a Refresh: the one announced
    };

    uint64_t Fetch(const std::string &url, Purpose purpose);
    void Cancel(uint64_t id);
    Device *FindBySsdpUdn(const std::string &udn);
    bool OnKnownAnnouncement(Device &d, const Announcement &a, uint32_t sender, TimePoint now);
    bool OnNewAnnouncement(const Announcement &a, uint32_t sender, TimePoint now);
    void Byebye(const std::string &ssdp_udn);
    bool GivenUp(const std::string &ssdp_udn, TimePoint now);
    bool RoomToAnnounce(uint32_t sender) const;
    void StartFirstFetch(const std::string &ssdp_udn);
    void OnFirstFetch(const std::string &ssdp_udn, const Fetched &result, TimePoint now);
    void Follow(Device &d, const std::string &ssdp_udn, const Pending &announced, TimePoint now);
    void Relocate(Device &d, const std::string &location, std::optional<uint32_t> boot_id,
                  TimePoint now);
    void OnRefresh(const std::string &udn, bool probe, std::optional<uint32_t> boot_id,
                   const Fetched &result, TimePoint now);
    void OnUrlFetch(const std::string &url, const Fetched &result);
    void UrlLost(UrlEntry &entry);
    void Publish(Device &d, std::shared_ptr<const Record> record);
    void Republish(Device &d, std::shared_ptr<const Record> record, uintptr_t bits);
    void Vanish(const std::string &udn);
    void CheckUrls(TimePoint now, TimePoint *next);
    void RetryFirstFetches(TimePoint now, TimePoint *next);
    void Expire(TimePoint now, TimePoint *next);

    const Config config_;
    std::map<std::string, Device> devices_;      // by UDN
    std::map<std::string, Pending> announced_;   // by the USN's UDN
    std::map<std::string, TimePoint> given_up_;  // by the USN's UDN
    size_t first_fetches_ = 0;                   // of announced_, in flight
    bool hold_first_fetches_ = false;
    std::vector<UrlEntry> urls_;
    std::map<uint64_t, Purpose> fetches_;  // in flight, by id
    uint64_t next_fetch_ = 1;
    TrackerOutput out_;
};

}  // namespace vupnp
