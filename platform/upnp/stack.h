// One running control-point stack: the parts and the threads around them.
// The callers' threads (the entry points) queue commands under mu_; the
// network thread (net_loop.cpp) polls the sockets and libcurl and drives the
// tracker, the action queue and the SSDP sockets; the dispatch thread makes
// every callback. Beside each member: who may touch it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "actions.h"
#include "buffer_pool.h"
#include "content_notice.h"
#include "dispatch.h"
#include "event_listener.h"
#include "http.h"
#include "record.h"
#include "search_schedule.h"
#include "settings.h"
#include "ssdp.h"
#include "ssdp_sockets.h"
#include "subscriptions.h"
#include "timing.h"
#include "tracker.h"
#include "upnpapi.h"

namespace vupnp {

constexpr const char kNetThreadName[] = "veldir-net";

// What a caller's thread asks of the network thread.
// A stop is no command: it is stopping_, which needs no memory to ask for.
struct Command {
    enum class Kind { Action, SetUrls, Renew };
    Kind kind = Kind::Renew;
    std::unique_ptr<Action> action;
    std::vector<std::string> urls;
};

class Stack final : public std::enable_shared_from_this<Stack>, private Dispatcher::Host {
  public:
    Stack(std::string device_type, int mode, UpnpapiDeviceAddedCb added,
          UpnpapiDeviceRemovedCb removed, UpnpapiDeviceNoticeCb notice);

    uintptr_t client() const { return client_; }

    // The callers' side (stack.cpp), behind the entry points of upnpapi.h.
    int Start();
    int Deinit(bool sync, UpnpapiDeinitDoneCb done, void *context);
    int Action(uintptr_t device, const char *action, const ACTION_ARG *args,
               UpnpapiActionCb callback, void *context);
    int SetUrls(const char *urls);
    int Renew();
    void Stats(UPNPAPI_STATS *stats);

  private:
    int OpenSockets();
    // Queues a command for the network thread, mu_ held; WakeNet() after mu_
    // is let go, so that the woken thread does not find it still held.
    void Enqueue(Command command);
    void WakeNet() { curl_multi_wakeup(http_.multi()); }

    // The dispatch thread's calls (Dispatcher::Host).
    void Answering() override;
    void Answered(size_t reply_bytes) override;
    void Stopped() override;
    void DeviceRoom() override { WakeNet(); }

    // The network thread (net_loop.cpp).
    void NetLoop();
    bool RunCommands(std::vector<Command> *commands);
    void HandleCommand(Command &command);
    void Turn();
    void Poll(milliseconds wait);
    milliseconds RunTimers();
    void ReadSsdp(int fd);
    bool OnDatagram(std::string_view data, uint32_t sender);
    bool JoinGroups();
    void RequestSearch(bool forced);
    void SendSearch(SearchLeg leg);
    // The tracker's outputs, carried out after every input.
    void Drain();
    void Publish(Report &report);
    void Carry(const FetchOrder &order);
    void OnFetchDone(uint64_t id, HttpResult &&result);
    void Probe(uintptr_t device);
    void Shutdown();
    void PublishStats();

    // The events of the devices (net_events.cpp), on the network thread.
    bool EventsOn() const { return events_.fd() >= 0; }
    void OpenEvents();
    void ReadEvents();
    void FollowEvents(const Report &report);
    void CarrySubscriptions();
    void OnSubscribeDone(uint64_t id, HttpResult &&result);
    std::optional<std::string> CallbackUrl(uint32_t server) const;
    int JudgeEvent(const EventRequest &request, uint32_t sender);
    void ReportContent(uintptr_t device, const PropertySet &set);
    TimePoint RunEventTimers(TimePoint now);
    void StopEvents();

    // Fixed at start.
    const uintptr_t client_;
    const std::string device_type_;
    const int mode_;
    const UPNPAPI_LIMITS limits_;

    // Under mu_: shared by the callers', the network and the dispatch threads.
    std::mutex mu_;
    bool stopping_ = false;
    bool sync_stop_ = false;
    UpnpapiDeinitDoneCb done_ = nullptr;
    void *done_context_ = nullptr;
    std::map<uintptr_t, std::shared_ptr<const Record>> present_;  // the devices callers may use
    std::deque<Command> commands_;

    // Made by Start; joined by a synchronous stop, or by the dispatch thread
    // at the end of an asynchronous one.
    std::thread net_thread_;

    // Written by the network thread, read by any (figures).
    std::atomic<unsigned long> connections_{0}, requests_{0}, peak_answer_{0};
    std::atomic<unsigned long> subscriptions_live_{0}, renewals_{0};

    // Locks on its own: answers' buffers, taken by the network thread, given
    // back by the dispatch thread.
    BufferPool buffers_;

    // Its queue under its own lock; posted to by the network thread only.
    Dispatcher dispatch_;

    // The network thread's own once Start has let go of mu_. Other threads
    // touch only what is atomic or thread-safe in them: the figures of ssdp_,
    // the counts of actions_, and the wakeup of http_'s multi handle.
    HttpClient http_{&buffers_};
    SsdpSockets ssdp_;
    SearchSchedule searches_;
    TimePoint next_interface_check_{};
    ActionQueue actions_{http_, buffers_, dispatch_, limits_,
                         [this](uintptr_t device) { Probe(device); }};
    Tracker tracker_{
        {std::string(TypeFamily(device_type_)), milliseconds(limits_.recheck_ms), &NewHandle}};
    std::map<uint64_t, uint64_t> fetches_;  // the tracker's fetch ids to their transfers
    // Opened at start unless the mode turns events off; other threads read
    // only its figures.
    EventListener events_;
    Subscriptions subscriptions_{{milliseconds(limits_.event_renew_ms)}};
    std::map<uint64_t, uint64_t> subscribing_;    // the rules' request ids to their transfers
    std::map<uint64_t, uint64_t> unsubscribing_;  // UNSUBSCRIBEs in flight, to their transfers
    uint64_t next_unsubscribe_ = 1;
    // What each device's next content notice holds; shared with the dispatch
    // thread through the events posted (locks on its own).
    std::map<uintptr_t, std::shared_ptr<ContentBox>> content_;
    // The dispatch thread's last event, made with the stack so that a stop
    // needs no memory.
    std::list<Event> final_ = std::list<Event>(1);
};

// The running stack, kept by the entry points (entry.cpp): NULL when none.
std::shared_ptr<Stack> CurrentStack();
// A stack that has stopped lets the slot go, so that another may start.
void ForgetStack(const Stack *stack);

}  // namespace vupnp
