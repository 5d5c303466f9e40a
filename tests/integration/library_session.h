// The application's side of libveldir.so.1 for the integration tests and
// benchmarks: starts the client, records what its callbacks report (copies of
// every record, since they are valid only during the call), and waits for
// servers and answers with bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veldir.h"

namespace veldir_it {

struct Resource {
    std::optional<std::string> url, protocolInfo, size, duration, resolution;
};

// One record of an answer, with the fields the tests compare.
struct Record {
    int type = 0;
    std::optional<std::string> id, parentID, title, creator, upnpClass, restricted;
    std::optional<std::string> childCount, searchable;              // containers
    std::optional<std::string> artist, album, originalTrackNumber;  // music tracks
    std::optional<std::string> genre;                               // audio and video items
    std::optional<std::string> albumArtURI;
    std::vector<Resource> resources;
};

struct Answer {
    long seq = 0;  // order of all events of the session
    std::chrono::steady_clock::time_point at;
    bool search = false;
    int status = 0;
    uintptr_t request_id = 0;
    std::string udn, object_id;
    bool has_result = false;
    int number_returned = 0, total_matches = 0, starting_index = 0, requested_count = 0;
    std::vector<Record> records;  // copied only when the session copies records
    size_t objects = 0;           // records in the answer's list, copied or not
};

struct DeviceEvent {
    long seq = 0;
    std::chrono::steady_clock::time_point at;
    bool added = false;
    std::string udn, name;
    std::optional<std::string> icon;
    uintptr_t address = 0;
};

// A device notice: its bits, its value, and the containers' text that
// follows the udn.
struct Notice {
    long seq = 0;
    std::chrono::steady_clock::time_point at;
    std::string udn;
    uintptr_t bits = 0, value = 0;
    std::string containers;
};

// One per process, as the library is.
class LibrarySession {
  public:
    using Duration = std::chrono::milliseconds;

    LibrarySession();
    ~LibrarySession();

    // veldir_init_ex with stack_option (1: also loopback) and a synchronous
    // shutdown.
    bool Start(int stack_option);
    void Stop();
    bool running() const { return running_; }

    // The first such event after the event numbered after_seq.
    std::optional<DeviceEvent> WaitForDevice(const std::string &udn, bool added, Duration limit,
                                             long after_seq = 0);
    std::optional<Answer> WaitForAnswer(uintptr_t request_id, Duration limit);
    // The first notice of udn after the event numbered after_seq for which
    // accept holds.
    std::optional<Notice> WaitForNotice(const std::string &udn, Duration limit, long after_seq = 0,
                                        const std::function<bool(const Notice &)> &accept = {});
    std::vector<Notice> Notices();
    std::vector<Answer> Answers();
    std::vector<DeviceEvent> Devices();
    long seq();
    // Every event so far, one line each with its time, for failure messages.
    std::string Timeline();

    uintptr_t NextRequestId() { return ++last_request_id_; }

    // The query calls, returning the request identifier, or 0 when the
    // library refused the call.
    uintptr_t Browse(const std::string &udn, const std::string &object_id, uint32_t start,
                     uint32_t count, int flags);
    uintptr_t Search(const std::string &udn, const std::string &container, uint8_t type,
                     const std::string &text, uint32_t start, uint32_t count);
    uintptr_t TitleSearch(const std::string &udn, const std::string &container,
                          const std::string &title, const char *artist, const char *album,
                          uint32_t start, uint32_t count);

    // Call and wait; the answer, or nothing when the call was refused or
    // nothing came in time.
    std::optional<Answer> BrowseAndWait(const std::string &udn, const std::string &object_id,
                                        uint32_t start, uint32_t count, int flags,
                                        Duration limit = std::chrono::seconds(30));

    // Records are copied in the callbacks unless this is off (benchmarks
    // count them and read each one's title instead).
    void set_copy_records(bool copy) { copy_records_ = copy; }

    // Called with every answer on the thread that reports it, after it has
    // been recorded and outside the session's lock, so that it may ask the
    // library for more (the next page of a walk). Each answer calls the hook
    // that was set when it came, so replacing it (an empty function removes
    // it) does not pull it from under a call that is still running.
    void set_on_answer(std::function<void(const Answer &)> hook);

    // Called by the callbacks.
    void OnDevice(DeviceEvent event);
    void OnNotice(Notice notice);
    void OnAnswer(int status, uintptr_t request_id, const char *udn, const char *object_id,
                  BrowseResult *result, bool search);

  private:
    // Numbers and stamps event, appends it to events and wakes the waiters.
    template <typename Event>
    void Append(std::vector<Event> &events, Event event);
    // The first of events for which accept holds, waiting up to limit.
    template <typename Event, typename Accept>
    std::optional<Event> WaitForFirst(const std::vector<Event> &events, Duration limit,
                                      Accept accept);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeviceEvent> devices_;
    std::vector<Answer> answers_;
    std::vector<Notice> notices_;
    long seq_ = 0;
    bool running_ = false;
    bool copy_records_ = true;
    std::atomic<uintptr_t> last_request_id_{0};
    std::function<void(const Answer &)> on_answer_;
};

// The records of one BrowseResult, copied.
std::vector<Record> CopyRecords(const BrowseResult *result);

}  // namespace veldir_it
