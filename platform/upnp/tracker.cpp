/*
 * Maintains the set of known devices from two sources, announcements and additional URLs. It
 * orders description fetches rather than performing them: orders, device reports and the search
 * request gather in out_ until the caller collects them with Take. Each order's id maps to a
 * Purpose in fetches_, which routes the result to its handler and is dropped on cancellation, so a
 * late answer finds nothing. A new announcement waits in announced_ and becomes a device only once
 * its description parses. Tick drives retries, URL checks and expiry, and returns the next
 * deadline it knows.
 */
#include "tracker.h"

#include <algorithm>
#include <utility>

#include "description.h"
#include "text.h"
#include "upnpapi.h"
#include "url.h"

namespace vupnp {
namespace {

constexpr size_t kMaxGivenUp = 256;
// A first description fetch that fails is tried again after 250, 500 and
// 1000 ms: servers announce themselves before their HTTP side answers
// (rygel 0.9 s after its first NOTIFY). After that the device's
// announcements are passed over for a while.
constexpr int kFetchAttempts = 4;
constexpr milliseconds kFirstRetry(250);
constexpr milliseconds kGiveUpFor(30000);
// A server that refused a connection is probed at most this often.
constexpr milliseconds kProbeSpacing(2000);

// Whether two locations that SafeLocation let through name one host.
bool SameHost(const std::string &a, const std::string &b) {
    std::optional<HttpUrl> x = ParseHttpUrl(a), y = ParseHttpUrl(b);
    return x && y && EqualsNoCase(x->host, y->host);
}

}  // namespace

// Words that do not parse are skipped and make the result false, but the good ones are still
// added. Null text is a valid empty list.
bool ParseSearchUrls(const char *text, std::vector<std::string> *urls) {
    if (text == nullptr) return true;
    bool all_good = true;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t\r\n,");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t\r\n,");
        std::string_view word = rest.substr(0, end);
        // The word's size is used because end is npos for the last word, while substr has already
        // cut the word to what is left.
        rest.remove_prefix(word.size());
        std::optional<HttpUrl> url = ParseHttpUrl(word);
        // The limit counts entries already in *urls, and is tested before duplicates are: once the
        // list is full, any further word gives false.
        if (!url || urls->size() == kMaxSearchUrls) {
            all_good = false;
            continue;
        }
        std::string normal = url->Text();
        // Duplicates are found by the text the parsed URL gives back, not by the spelling in the
        // list.
        if (std::find(urls->begin(), urls->end(), normal) == urls->end())
            urls->push_back(std::move(normal));
    }
    return all_good;
}

TrackerOutput Tracker::Take() {
    TrackerOutput taken = std::move(out_);
    // Moving leaves plain members such as the search flag as they were; without the reset the next
    // Take would ask for the search again.
    out_ = TrackerOutput{};
    return taken;
}

// The caller stores the returned id in its entry's fetch field, where 0 means that no fetch is
// running.
uint64_t Tracker::Fetch(const std::string &url, Purpose purpose) {
    uint64_t id = next_fetch_++;
    fetches_.emplace(id, std::move(purpose));
    out_.orders.push_back(FetchOrder{FetchOrder::Kind::Start, id, url});
    return id;
}

// Dropping the purpose makes OnFetched ignore a result that still arrives. The caller must settle
// its own fetch field and, for a first fetch, first_fetches_.
void Tracker::Cancel(uint64_t id) {
    fetches_.erase(id);
    out_.orders.push_back(FetchOrder{FetchOrder::Kind::Cancel, id, {}});
}

// devices_ is keyed by the UDN in the description, which can differ from the one announced, hence
// the second search through ssdp_udn.
Tracker::Device *Tracker::FindBySsdpUdn(const std::string &udn) {
    auto it = devices_.find(udn);
    if (it != devices_.end()) return &it->second;
    for (auto &[key, d] : devices_)
        if (d.ssdp_udn == udn) return &d;
    return nullptr;
}

// --- announcements -----------------------------------------------------------

bool Tracker::OnAnnouncement(const Announcement &a, uint32_t sender, TimePoint now) {
    Device *d = FindBySsdpUdn(a.udn);
    if (a.type == Announcement::Type::Byebye) {
        Byebye(a.udn);
        // d is still valid here, because Byebye changes announced_ and given_up_ but not devices_.
        if (d != nullptr) Vanish(d->udn);
        return true;
    }
    if (d == nullptr) return OnNewAnnouncement(a, sender, now);
    return OnKnownAnnouncement(*d, a, sender, now);
}

void Tracker::Byebye(const std::string &ssdp_udn) {
    if (auto it = announced_.find(ssdp_udn); it != announced_.end()) {
        if (it->second.fetch != 0) {
            Cancel(it->second.fetch);
            --first_fetches_;
        }
        announced_.erase(it);
    }
    // A device that says goodbye may return at once: its next announcement is not held to the
    // earlier failures.
    given_up_.erase(ssdp_udn);
}

bool Tracker::OnNewAnnouncement(const Announcement &a, uint32_t sender, TimePoint now) {
    if (!IsTypeOf(a.target, config_.family) || a.type == Announcement::Type::Update) return true;
    std::optional<std::string> location = SafeLocation(a.location, sender);
    if (!location) return false;
    if (auto it = announced_.find(a.udn); it != announced_.end()) {
        // Announced again while being read: the latest word counts for what
        // follows the fetch in flight.
        it->second.sender = sender;
        it->second.location = *location;
        it->second.boot_id = a.boot_id;
        it->second.max_age = a.max_age;
        return true;
    }
    // Nothing is remembered about an announcement dropped here, so a later one is judged afresh.
    if (GivenUp(a.udn, now) || devices_.size() >= kMaxDevices || !RoomToAnnounce(sender))
        return true;
    Pending p;
    p.sender = sender;
    p.location = *location;
    p.boot_id = a.boot_id;
    p.max_age = a.max_age;
    // If StartFirstFetch holds the fetch back, an entry already due is tried again at the next
    // Tick.
    p.next_try = now;
    announced_.emplace(a.udn, std::move(p));
    StartFirstFetch(a.udn);
    return true;
}

bool Tracker::OnKnownAnnouncement(Device &d, const Announcement &a, uint32_t sender,
                                  TimePoint now) {
    if (a.type == Announcement::Type::Update) {
        // The device tells the boot id it will use next; that is no reboot.
        if (a.next_boot_id) d.boot_id = a.next_boot_id;
        return true;
    }
    if (d.ssdp_udn.empty()) d.ssdp_udn = a.udn;
    d.via_ssdp = true;
    d.max_age = a.max_age;
    // An announcement for any target extends the device's life, even one whose location is then
    // refused. Only those of the configured family go on to Relocate.
    d.expiry = now + std::chrono::seconds(a.max_age);
    d.search_asked = false;
    if (!IsTypeOf(a.target, config_.family)) return true;
    std::optional<std::string> location = SafeLocation(a.location, sender);
    if (!location) return false;
    Relocate(d, *location, a.boot_id, now);
    return true;
}

// The device's announcements say it is at location with boot_id: its
// description is fetched again there when it rebooted or moved.
void Tracker::Relocate(Device &d, const std::string &location, std::optional<uint32_t> boot_id,
                       TimePoint now) {
    if (d.ssdp_location.empty()) d.ssdp_location = location;
    if (location == d.ssdp_location) d.location_heard = now;
    // Another port or path on the same host is a move at once. Another host may be just a second
    // interface, so it counts only when the current location has been silent for max_age: with
    // 1800, an announcement 600 s after the last one is merely noted, one after 1800 s moves the
    // device.
    bool moved =
        location != d.ssdp_location && (SameHost(location, d.ssdp_location) ||
                                        now - d.location_heard >= std::chrono::seconds(d.max_age));
    // Both ids must be known; an announcement without one is no sign of a reboot.
    bool rebooted = boot_id && d.boot_id && *boot_id != *d.boot_id;
    if (!d.boot_id) d.boot_id = boot_id;
    if (location != d.ssdp_location && !moved) {
        d.other_location = location;
        d.other_heard = now;
    }
    // With a fetch running, ssdp_location and a known boot_id stay as they were, so the next
    // announcement shows the same difference and is acted on then.
    if ((!moved && !rebooted) || d.fetch != 0) return;
    // After a reboot heard from another host, this clears the note made just above: that place is
    // now the main one.
    if (location == d.other_location) d.other_location.clear();
    d.ssdp_location = location;
    d.location_heard = now;
    d.fetch = Fetch(location, Purpose{Purpose::Kind::Refresh, d.udn, boot_id});
}

// --- fetches -----------------------------------------------------------------

void Tracker::OnFetched(uint64_t id, const Fetched &result, TimePoint now) {
    auto it = fetches_.find(id);
    if (it == fetches_.end()) return;
    Purpose p = std::move(it->second);
    // Removed before the handler runs, since handlers may themselves add or cancel fetches in this
    // map.
    fetches_.erase(it);
    switch (p.kind) {
        case Purpose::Kind::First:
            OnFirstFetch(p.key, result, now);
            break;
        case Purpose::Kind::Refresh:
            OnRefresh(p.key, false, p.boot_id, result, now);
            break;
        case Purpose::Kind::Probe:
            OnRefresh(p.key, true, std::nullopt, result, now);
            break;
        case Purpose::Kind::Url:
            OnUrlFetch(p.key, result);
            break;
    }
}

// Frees the entry without counting a failed attempt. The id comparisons keep a newer fetch of the
// same entry from being cleared.
void Tracker::OnFetchNotStarted(uint64_t id) {
    auto it = fetches_.find(id);
    if (it == fetches_.end()) return;
    Purpose p = std::move(it->second);
    fetches_.erase(it);
    if (p.kind == Purpose::Kind::First) {
        if (auto a = announced_.find(p.key); a != announced_.end() && a->second.fetch == id) {
            a->second.fetch = 0;
            --first_fetches_;
        }
    } else if (p.kind == Purpose::Kind::Url) {
        for (UrlEntry &e : urls_)
            if (e.url == p.key && e.fetch == id) e.fetch = 0;
    } else if (auto d = devices_.find(p.key); d != devices_.end() && d->second.fetch == id) {
        d->second.fetch = 0;
    }
}

bool Tracker::GivenUp(const std::string &ssdp_udn, TimePoint now) {
    auto it = given_up_.find(ssdp_udn);
    if (it == given_up_.end()) return false;
    // An entry blocks for less than 30 s. The first lookup at or after that removes it, and the
    // device may be read again.
    if (now - it->second < kGiveUpFor) return true;
    given_up_.erase(it);
    return false;
}

// Whether a new announcement of sender may wait for its description.
bool Tracker::RoomToAnnounce(uint32_t sender) const {
    if (announced_.size() >= kMaxAnnounced) return false;
    size_t from_sender = 0;
    for (const auto &[udn, p] : announced_) from_sender += p.sender == sender;
    return from_sender < kMaxAnnouncedPerSender;
}

void Tracker::StartFirstFetch(const std::string &ssdp_udn) {
    auto it = announced_.find(ssdp_udn);
    if (it == announced_.end() || it->second.fetch != 0) return;
    // A later tick starts it.
    if (hold_first_fetches_ || first_fetches_ >= kMaxConcurrentFetches) return;
    // Later announcements can overwrite location while the fetch runs; fetching keeps the address
    // actually read, which the description is parsed against.
    it->second.fetching = it->second.location;
    it->second.fetch = Fetch(it->second.location, Purpose{Purpose::Kind::First, ssdp_udn, {}});
    ++first_fetches_;
}

void Tracker::OnFirstFetch(const std::string &ssdp_udn, const Fetched &result, TimePoint now) {
    auto entry = announced_.find(ssdp_udn);
    if (entry == announced_.end()) return;
    --first_fetches_;
    entry->second.fetch = 0;
    Pending &pending = entry->second;
    std::optional<DeviceInfo> info;
    if (result.ok) info = ParseDescription(result.body, pending.fetching, config_.family, ssdp_udn);
    if (!info) {
        if (++pending.attempts < kFetchAttempts) {
            // Attempts 1, 2 and 3 shift by 0, 1 and 2 and wait 250, 500 and 1000 ms. The fourth
            // failure ends in given_up_.
            pending.next_try = now + kFirstRetry * (1 << (pending.attempts - 1));
            return;
        }
        announced_.erase(entry);
        // Makes room by dropping whichever entry comes first in the container, not necessarily the
        // oldest.
        if (given_up_.size() >= kMaxGivenUp) given_up_.erase(given_up_.begin());
        given_up_[ssdp_udn] = now;
        return;
    }
    // Moved out before the erase, which would leave pending dangling; the data is still needed
    // below.
    Pending announced = std::move(pending);
    announced_.erase(entry);
    auto it = devices_.find(info->udn);
    Device *d = nullptr;
    if (it != devices_.end()) {
        // Found meanwhile at an additional URL, or under another USN: the
        // announcements keep it too.
        d = &it->second;
        Follow(*d, ssdp_udn, announced, now);
    } else {
        // The table can have filled while the description was being read. The entry has left
        // announced_ by now, so a later announcement starts over.
        if (devices_.size() >= kMaxDevices) return;
        std::string udn = info->udn;
        d = &devices_.emplace(udn, Device{}).first->second;
        d->udn = udn;
        Follow(*d, ssdp_udn, announced, now);
        Publish(*d, MakeRecord(std::move(*info), announced.fetching, announced.boot_id.value_or(0),
                               result.peer_ipv4));
    }
    // What the device said while it was read: an answer from another of its
    // interfaces changes nothing; a new place on the same host is read.
    Relocate(*d, announced.location, announced.boot_id, now);
}

// The device is kept by the announcements of ssdp_udn from now on, at the
// place it was read from.
void Tracker::Follow(Device &d, const std::string &ssdp_udn, const Pending &announced,
                     TimePoint now) {
    d.via_ssdp = true;
    d.ssdp_udn = ssdp_udn;
    d.ssdp_location = announced.fetching;
    d.location_heard = now;
    d.max_age = announced.max_age;
    d.expiry = now + std::chrono::seconds(announced.max_age);
    // A known id is kept, so that the Relocate that follows in OnFirstFetch can see a differing
    // one as a reboot.
    if (!d.boot_id) d.boot_id = announced.boot_id;
}

void Tracker::OnRefresh(const std::string &udn, bool probe, std::optional<uint32_t> boot_id,
                        const Fetched &result, TimePoint now) {
    auto it = devices_.find(udn);
    if (it == devices_.end()) return;
    Device &d = it->second;
    d.fetch = 0;
    // A probe tests the published location, while a refresh reads the one Relocate or a failed
    // probe put into ssdp_location.
    const std::string location = probe ? d.record->location : d.ssdp_location;
    std::optional<DeviceInfo> info;
    if (result.ok) info = ParseDescription(result.body, location, config_.family, d.ssdp_udn);
    if (!info && probe && !d.other_location.empty() &&
        now - d.other_heard < std::chrono::seconds(d.max_age)) {
        // Unreachable here, but it spoke lately from another of its
        // interfaces: it is read there, and stays if it answers.
        d.ssdp_location = std::exchange(d.other_location, {});
        d.location_heard = d.other_heard;
        d.fetch = Fetch(d.ssdp_location, Purpose{Purpose::Kind::Refresh, d.udn, {}});
        return;
    }
    // A description with a different UDN counts as a failure: another device now answers at that
    // address.
    if (!info || info->udn != d.udn) {
        // The server no longer answers where it said it is.
        Vanish(udn);
        return;
    }
    // A successful probe only shows that the device still answers; the record stays and nothing is
    // reported.
    if (probe) return;
    uintptr_t bits = 0;
    // Both comparisons need the old record, so they must come before Republish replaces it. A
    // refresh with neither difference still reports a change, with bits 0.
    if (location != d.record->location) bits |= UPNPAPI_NOTICE_LOCATION_CHANGED;
    uint32_t new_boot = boot_id.value_or(d.record->boot_id);
    if (boot_id && *boot_id != d.record->boot_id) bits |= UPNPAPI_NOTICE_BOOTID_CHANGED;
    d.boot_id = boot_id ? boot_id : d.boot_id;
    Republish(d, MakeRecord(std::move(*info), location, new_boot, result.peer_ipv4), bits);
}

void Tracker::OnConnectFailed(uintptr_t handle, TimePoint now) {
    for (auto &[udn, d] : devices_) {
        if (d.handle != handle) continue;
        // A fetch already running will settle whether the device answers, so no probe is added to
        // it.
        if (d.fetch != 0 || (d.last_probe && now - *d.last_probe < kProbeSpacing)) return;
        d.last_probe = now;
        d.fetch = Fetch(d.record->location, Purpose{Purpose::Kind::Probe, udn, {}});
        return;
    }
}

// --- additional URLs ---------------------------------------------------------

void Tracker::SetUrls(std::vector<std::string> urls, TimePoint now) {
    std::vector<UrlEntry> next;
    for (std::string &url : urls) {
        UrlEntry entry;
        // A URL that stays keeps its entry with fetch id and UDN, so a running fetch still finds
        // it.
        for (UrlEntry &old : urls_)
            if (old.url == url) entry = old;
        entry.url = url;
        // Idle entries become due at once, including those that were already in the old set.
        if (entry.fetch == 0) entry.next_check = now;
        next.push_back(std::move(entry));
    }
    auto kept = [&next](const std::string &url) {
        return std::any_of(next.begin(), next.end(),
                           [&](const UrlEntry &e) { return e.url == url; });
    };
    // Devices found only at a URL that left the set leave with it.
    std::vector<std::string> gone;
    for (auto &[udn, d] : devices_) {
        if (!d.via_url || kept(d.url)) continue;
        d.via_url = false;
        if (!d.via_ssdp) gone.push_back(udn);
    }
    for (UrlEntry &old : urls_)
        if (!kept(old.url) && old.fetch != 0) Cancel(old.fetch);
    // The new list must be in place before Vanish, which clears the UDN in the entries of urls_.
    // kept reads next, so it must not be called after this move.
    urls_ = std::move(next);
    for (const std::string &udn : gone) Vanish(udn);
}

void Tracker::Renew(TimePoint now) {
    // An entry whose fetch is running is skipped by CheckUrls until the answer comes, then is due
    // again at the next Tick.
    for (UrlEntry &e : urls_) e.next_check = now;
}

// The URL of entry stopped answering: a device found there vanishes.
void Tracker::UrlLost(UrlEntry &entry) {
    // Taken out into a local string, because Vanish clears matching entries' udn while still using
    // its argument.
    std::string udn = std::move(entry.udn);
    entry.udn.clear();
    auto it = devices_.find(udn);
    // A device since found at another URL stays: only the entry that d.url names may remove it.
    if (!udn.empty() && it != devices_.end() && it->second.via_url && it->second.url == entry.url)
        Vanish(udn);
}

void Tracker::OnUrlFetch(const std::string &url, const Fetched &result) {
    auto entry =
        std::find_if(urls_.begin(), urls_.end(), [&](const UrlEntry &e) { return e.url == url; });
    if (entry == urls_.end()) return;
    entry->fetch = 0;
    std::optional<DeviceInfo> info;
    if (result.ok) info = ParseDescription(result.body, url, config_.family);
    if (!info) {
        UrlLost(*entry);
        return;
    }
    entry->udn = info->udn;
    auto it = devices_.find(info->udn);
    if (it != devices_.end()) {
        Device &d = it->second;
        bool from_here = d.record->location == url;
        d.via_url = true;
        d.url = url;
        // A device that announces itself keeps the description of its
        // announcements; one known only here takes what it says now.
        if (from_here && !d.via_ssdp)
            Republish(d, MakeRecord(std::move(*info), url, 0, result.peer_ipv4), 0);
        return;
    }
    if (devices_.size() >= kMaxDevices) return;
    Device d;
    d.udn = info->udn;
    d.via_url = true;
    d.url = url;
    std::string udn = d.udn;
    Device &stored = devices_.emplace(udn, std::move(d)).first->second;
    Publish(stored, MakeRecord(std::move(*info), url, 0, result.peer_ipv4));
}

// --- reports -----------------------------------------------------------------

void Tracker::Publish(Device &d, std::shared_ptr<const Record> record) {
    // The handle is assigned once and survives each Republish, so Changed and Removed reports name
    // the same device as Added did.
    d.handle = config_.new_handle();
    d.record = record;
    out_.reports.push_back(Report{Report::Kind::Added, d.handle, std::move(record), 0});
}

void Tracker::Republish(Device &d, std::shared_ptr<const Record> record, uintptr_t bits) {
    d.record = record;
    out_.reports.push_back(Report{Report::Kind::Changed, d.handle, std::move(record), bits});
}

void Tracker::Vanish(const std::string &udn) {
    auto it = devices_.find(udn);
    if (it == devices_.end()) return;
    Device &d = it->second;
    if (d.fetch != 0) Cancel(d.fetch);
    if (d.handle != 0) out_.reports.push_back(Report{Report::Kind::Removed, d.handle, {}, 0});
    // Otherwise an entry would go on naming a device that is no longer tracked.
    for (UrlEntry &entry : urls_)
        if (entry.udn == udn) entry.udn.clear();
    // Must come last: OnAnnouncement passes a reference to the device's own udn, which dies with
    // this erase.
    devices_.erase(it);
}

// Reports the removals but queues no Cancel orders. With fetches_ empty, answers still under way
// are ignored, and next_fetch_ is not reset, so an old id cannot match a new fetch.
void Tracker::Clear() {
    for (auto &[udn, d] : devices_)
        if (d.handle != 0) out_.reports.push_back(Report{Report::Kind::Removed, d.handle, {}, 0});
    devices_.clear();
    announced_.clear();
    given_up_.clear();
    first_fetches_ = 0;
    urls_.clear();
    fetches_.clear();
}

// --- time --------------------------------------------------------------------

TimePoint Tracker::Tick(TimePoint now) {
    TimePoint next = TimePoint::max();
    // The additional URLs first: the application hands them over right
    // after the start, and their fetches need not wait for the others.
    CheckUrls(now, &next);
    RetryFirstFetches(now, &next);
    Expire(now, &next);
    return next;
}

void Tracker::CheckUrls(TimePoint now, TimePoint *next) {
    for (UrlEntry &e : urls_) {
        if (e.fetch != 0) continue;
        if (e.next_check <= now) {
            // The interval runs from the start of the fetch, not from its answer.
            e.next_check = now + config_.recheck;
            e.fetch = Fetch(e.url, Purpose{Purpose::Kind::Url, e.url, {}});
        }
        *next = std::min(*next, e.next_check);
    }
}

void Tracker::RetryFirstFetches(TimePoint now, TimePoint *next) {
    for (auto &[udn, p] : announced_) {
        if (p.fetch != 0) continue;
        // A due entry that the concurrency limit holds back sets no deadline; it waits for the
        // next Tick, whatever prompts that.
        if (p.next_try <= now)
            StartFirstFetch(udn);
        else
            *next = std::min(*next, p.next_try);
    }
}

void Tracker::Expire(TimePoint now, TimePoint *next) {
    std::vector<std::string> expired;
    for (auto &[udn, d] : devices_) {
        // Devices found at a URL do not expire by max_age; the recurring URL checks decide about
        // them.
        if (!d.via_ssdp || d.via_url) continue;
        if (d.expiry <= now) {
            expired.push_back(udn);
            continue;
        }
        // Near its end without a word: ask everyone, in case the device's
        // announcements do not reach this host (minidlna on another interface).
        TimePoint ask = d.expiry - std::chrono::seconds(d.max_age) / 4;
        // With max_age 1800 the search falls due 450 s before expiry, 1350 s after the last
        // announcement. search_asked limits it to one until the next announcement resets it.
        if (!d.search_asked && ask <= now) {
            d.search_asked = true;
            out_.search = true;
        }
        *next = std::min(*next, d.search_asked ? d.expiry : ask);
    }
    for (const std::string &udn : expired) Vanish(udn);
}

}  // namespace vupnp
