/*
 * Turns the library's C callbacks into owned, numbered events that test threads can wait for. Free
 * functions receive each callback, replace its raw pointers with strings and hand the event to the
 * session, which stores it under one mutex and wakes the waiters. Devices, notices and answers sit
 * in separate vectors but share one sequence counter, so their order can be rebuilt across all
 * three. The query calls return a request id, which is the key for finding the answer later.
 * Recorded events outlive Stop and are dropped at the next Start.
 */
#include "library_session.h"

#include <algorithm>
#include <cstring>

namespace veldir_it {

namespace {

// Browse and search answers reach the session through this pointer, since those two callbacks
// ignore their context argument. The device and notice callbacks use the context given at init
// instead.
LibrarySession *g_session = nullptr;

// Keeps an absent field apart from an empty one: null becomes nullopt, while "" becomes an empty
// string.
std::optional<std::string> Text(const char *s) {
    if (s == nullptr) return std::nullopt;
    return std::string(s);
}

void FillObject(Record &r, const MEDIA_OBJECT &o) {
    r.id = Text(o.id);
    r.parentID = Text(o.parentID);
    r.title = Text(o.title);
    r.creator = Text(o.creator);
    r.upnpClass = Text(o.upnpClass);
    r.restricted = Text(o.restricted);
    // Walks the linked list in order, so resources compare by position as well as by content.
    for (const MEDIA_RESOURCE *res = o.resources; res != nullptr; res = res->next)
        r.resources.push_back({Text(res->url), Text(res->protocolInfo), Text(res->size),
                               Text(res->duration), Text(res->resolution)});
}

void OnAdded(const char *udn, const char *name, const char *icon, uintptr_t address,
             void *context) {
    DeviceEvent e;
    e.added = true;
    e.udn = udn ? udn : "";
    e.name = name ? name : "";
    e.icon = Text(icon);
    e.address = address;
    static_cast<LibrarySession *>(context)->OnDevice(std::move(e));
}

// Leaves added at its default of false, which is what marks the event as a removal; name, icon and
// address stay empty or zero.
void OnRemoved(const char *udn, void *context) {
    DeviceEvent e;
    e.udn = udn ? udn : "";
    static_cast<LibrarySession *>(context)->OnDevice(std::move(e));
}

void OnDeviceNotice(const char *udn, uintptr_t bits, uintptr_t value, void *context) {
    Notice n;
    n.udn = udn ? udn : "";
    n.bits = bits;
    n.value = value;
    // The containers' text follows the udn's NUL, for every notice.
    if (udn != nullptr) n.containers = udn + strlen(udn) + 1;
    static_cast<LibrarySession *>(context)->OnNotice(std::move(n));
}

void OnBrowse(int status, uintptr_t request_id, const char *udn, const char *object_id,
              BrowseResult *result, void *) {
    if (g_session) g_session->OnAnswer(status, request_id, udn, object_id, result, false);
}

void OnSearch(int status, uintptr_t request_id, const char *udn, const char *object_id,
              BrowseResult *result, void *) {
    if (g_session) g_session->OnAnswer(status, request_id, udn, object_id, result, true);
}

}  // namespace

// Flattens the library's record types into one Record. The type tag decides which struct the
// untyped object pointer is cast to, so a new case must name the struct that belongs to its tag.
// Fields a type doesn't have stay nullopt, and a null result gives an empty vector.
std::vector<Record> CopyRecords(const BrowseResult *result) {
    std::vector<Record> out;
    if (result == nullptr) return out;
    for (const BrowseResultObject *e = result->list; e != nullptr; e = e->next) {
        Record r;
        r.type = e->type;
        if (e->type == BRO_TYPE_CONTAINER) {
            auto *c = static_cast<const MEDIA_CONTAINER *>(e->object);
            FillObject(r, c->base);
            r.childCount = Text(c->childCount);
            r.searchable = Text(c->searchable);
        } else {
            auto *item = static_cast<const MEDIA_ITEM *>(e->object);
            FillObject(r, item->base);
            switch (e->type) {
                case BRO_TYPE_MUSIC_TRACK: {
                    auto *t = static_cast<const MEDIA_MUSIC_TRACK *>(e->object);
                    r.artist = Text(t->artist);
                    r.album = Text(t->album);
                    r.originalTrackNumber = Text(t->originalTrackNumber);
                    r.albumArtURI = Text(t->albumArtURI);
                    r.genre = Text(t->base.genre);
                    break;
                }
                case BRO_TYPE_AUDIO_ITEM:
                    r.genre = Text(static_cast<const MEDIA_AUDIO_ITEM *>(e->object)->genre);
                    break;
                case BRO_TYPE_IMAGE_ITEM:
                case BRO_TYPE_PHOTO:
                    r.albumArtURI =
                        Text(static_cast<const MEDIA_IMAGE_ITEM *>(e->object)->albumArtURI);
                    // A photo takes albumArtURI through the image item view shared by both cases,
                    // then adds album, which is read only from MEDIA_PHOTO.
                    if (e->type == BRO_TYPE_PHOTO)
                        r.album = Text(static_cast<const MEDIA_PHOTO *>(e->object)->album);
                    break;
                case BRO_TYPE_VIDEO_ITEM:
                case BRO_TYPE_MOVIE:
                case BRO_TYPE_VIDEO_BROADCAST:
                    r.genre = Text(static_cast<const MEDIA_VIDEO_ITEM *>(e->object)->genre);
                    break;
                // Other item types keep just the common fields filled from the base object.
                default:
                    break;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

LibrarySession::LibrarySession() {
    g_session = this;
}

LibrarySession::~LibrarySession() {
    // Stopping comes first so that an answer reported during the shutdown still finds the session
    // through g_session.
    Stop();
    g_session = nullptr;
}

// Does nothing when already running. The sequence counter, the request ids and the answer hook
// carry over from an earlier run, so a number taken from seq() before a restart still separates
// old events from new ones.
bool LibrarySession::Start(int stack_option) {
    if (running_) return true;
    {
        // What an earlier run reported is no news for this one.
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing has to precede the init call, or events reported while it runs could be lost.
        // The lock is released before that call because the callbacks take the same mutex.
        devices_.clear();
        answers_.clear();
        notices_.clear();
    }
    running_ = veldir_init_ex(OnAdded, OnRemoved, OnBrowse, OnSearch, OnDeviceNotice, stack_option,
                              1, this) == 0;
    return running_;
}

void LibrarySession::Stop() {
    if (!running_) return;
    // Called without holding mutex_, since a callback arriving during the shutdown needs it to
    // record its event.
    veldir_deinit(nullptr);
    running_ = false;
}

template <typename Event>
void LibrarySession::Append(std::vector<Event> &events, Event event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Number, time and position are all set under one lock, so a higher seq never carries an
        // earlier time, whichever vector the event goes to.
        event.seq = ++seq_;
        event.at = std::chrono::steady_clock::now();
        events.push_back(std::move(event));
    }
    // Outside the lock, so that a woken waiter does not sleep again on it.
    changed_.notify_all();
}

void LibrarySession::OnDevice(DeviceEvent event) {
    Append(devices_, std::move(event));
}

void LibrarySession::OnNotice(Notice notice) {
    Append(notices_, std::move(notice));
}

template <typename Event, typename Accept>
std::optional<Event> LibrarySession::WaitForFirst(const std::vector<Event> &events, Duration limit,
                                                  Accept accept) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Event> found;
    // The predicate runs before the first sleep, so an event already recorded is returned at once,
    // even with a limit of zero. It also runs with mutex_ held: accept must not call session
    // methods that lock it, such as seq() or Notices().
    changed_.wait_for(lock, limit, [&] {
        for (const Event &e : events) {
            if (accept(e)) {
                // Copied while the lock is held, because a later append may reallocate the vector.
                // On a timeout found stays empty.
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<Notice> LibrarySession::WaitForNotice(
    const std::string &udn, Duration limit, long after_seq,
    const std::function<bool(const Notice &)> &accept) {
    return WaitForFirst(notices_, limit, [&](const Notice &n) {
        // Numbering starts at 1, so the default after_seq of 0 lets every recorded notice qualify.
        // If seq() returned 12 before an action, only notices numbered 13 or higher match.
        return n.udn == udn && n.seq > after_seq && (!accept || accept(n));
    });
}

std::vector<Notice> LibrarySession::Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
}

void LibrarySession::OnAnswer(int status, uintptr_t request_id, const char *udn,
                              const char *object_id, BrowseResult *result, bool search) {
    Answer a;
    a.search = search;
    a.status = status;
    a.request_id = request_id;
    a.udn = udn ? udn : "";
    a.object_id = object_id ? object_id : "";
    if (result != nullptr) {
        a.has_result = true;
        a.number_returned = result->numberReturned;
        a.total_matches = result->totalMatches;
        a.starting_index = result->startingIndex;
        a.requested_count = result->requestedCount;
        if (copy_records_) {
            a.records = CopyRecords(result);
            a.objects = a.records.size();
        } else {
            // Read every record as an application would, keep only the count
            // (an empty record apiece would cost the walk more than reading).
            for (const BrowseResultObject *e = result->list; e != nullptr; e = e->next) {
                // The cast relies on each record type beginning with its MEDIA_OBJECT.
                const auto *o = static_cast<const MEDIA_OBJECT *>(e->object);
                a.objects += o->title != nullptr ? 1 : 0;
            }
        }
    }
    std::function<void(const Answer &)> hook;
    std::optional<Answer> for_hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        a.seq = ++seq_;
        a.at = std::chrono::steady_clock::now();
        hook = on_answer_;
        // The hook gets its own copy, made only when one is set: a is moved into answers_ next,
        // and a reference into that vector could dangle once another answer is appended.
        if (hook) for_hook = a;
        answers_.push_back(std::move(a));
    }
    // Waiters are woken before the hook runs, so a test may see the answer while its hook is still
    // working.
    changed_.notify_all();
    if (hook) hook(*for_hook);
}

void LibrarySession::set_on_answer(std::function<void(const Answer &)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_answer_ = std::move(hook);
}

std::optional<DeviceEvent> LibrarySession::WaitForDevice(const std::string &udn, bool added,
                                                         Duration limit, long after_seq) {
    return WaitForFirst(devices_, limit, [&](const DeviceEvent &d) {
        return d.udn == udn && d.added == added && d.seq > after_seq;
    });
}

std::optional<Answer> LibrarySession::WaitForAnswer(uintptr_t request_id, Duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Answer> found;
    changed_.wait_for(lock, limit, [&] {
        // The scan doesn't stop at a match, so if several recorded answers carry the same id, the
        // latest one is returned.
        for (const auto &a : answers_)
            if (a.request_id == request_id) found = a;
        return found.has_value();
    });
    return found;
}

std::vector<Answer> LibrarySession::Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

std::vector<DeviceEvent> LibrarySession::Devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return devices_;
}

std::string LibrarySession::Timeline() {
    std::lock_guard<std::mutex> lock(mutex_);
    struct Line {
        long seq;
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::vector<Line> lines;
    for (const auto &d : devices_)
        lines.push_back({d.seq, d.at, (d.added ? "added " : "removed ") + d.udn});
    for (const auto &a : answers_)
        lines.push_back({a.seq, a.at,
                         "answer " + std::to_string(a.request_id) + " status " +
                             std::to_string(a.status) + " " + a.object_id});
    for (const auto &n : notices_)
        lines.push_back({n.seq, n.at,
                         "notice " + n.udn + " " + std::to_string(n.bits) + " " +
                             std::to_string(n.value) + " " + n.containers.substr(0, 200)});
    // The three vectors were appended one after another, so sorting by seq is what restores the
    // order in which events were recorded.
    std::sort(lines.begin(), lines.end(),
              [](const Line &x, const Line &y) { return x.seq < y.seq; });
    std::string out;
    // Times are relative to the first event: events recorded at 100 ms and 350 ms show as +0 ms
    // and +250 ms.
    auto start = lines.empty() ? std::chrono::steady_clock::now() : lines.front().at;
    for (const auto &l : lines) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.at - start).count();
        out += "  +" + std::to_string(ms) + " ms " + l.text + "\n";
    }
    return out;
}

long LibrarySession::seq() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

uintptr_t LibrarySession::Browse(const std::string &udn, const std::string &object_id,
                                 uint32_t start, uint32_t count, int flags) {
    // The id is drawn before the call, so an answer that arrives before Browse returns is already
    // stored under it and WaitForAnswer finds it. Ids start at 1, which leaves 0 free to mean
    // refused. A refused call still uses up its id: if the first is refused, the next request is
    // number 2.
    uintptr_t id = NextRequestId();
    if (veldir_browse_ex(id, udn.c_str(), object_id.c_str(), start, count, flags, nullptr) != 0)
        return 0;
    return id;
}

uintptr_t LibrarySession::Search(const std::string &udn, const std::string &container, uint8_t type,
                                 const std::string &text, uint32_t start, uint32_t count) {
    uintptr_t id = NextRequestId();
    if (veldir_search(id, udn.c_str(), container.c_str(), type, text.c_str(), start, count,
                      nullptr) != 0)
        return 0;
    return id;
}

// Artist and album are passed on as raw pointers, so a caller's null reaches the library as null
// and not as an empty string.
uintptr_t LibrarySession::TitleSearch(const std::string &udn, const std::string &container,
                                      const std::string &title, const char *artist,
                                      const char *album, uint32_t start, uint32_t count) {
    uintptr_t id = NextRequestId();
    if (veldir_music_title_search(id, udn.c_str(), container.c_str(), title.c_str(), artist, album,
                                  start, count, nullptr) != 0)
        return 0;
    return id;
}

std::optional<Answer> LibrarySession::BrowseAndWait(const std::string &udn,
                                                    const std::string &object_id, uint32_t start,
                                                    uint32_t count, int flags, Duration limit) {
    uintptr_t id = Browse(udn, object_id, start, count, flags);
    // A refused call returns here at once, as no answer would ever carry id 0 and the wait would
    // last the full limit.
    if (id == 0) return std::nullopt;
    return WaitForAnswer(id, limit);
}

}  // namespace veldir_it
