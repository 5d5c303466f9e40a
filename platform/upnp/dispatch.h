// The dispatch thread: every callback of the application runs on it, one at
// a time and in the order the network thread posted them, so that a slow
// callback holds up only the callbacks behind it, never the network.
//
// A device has at most one report waiting, whatever the network sees while
// the application is busy: a report posted for a device that has one waiting
// is folded into it (Fold, dispatch.cpp), so that what waits is bounded by
// the devices, not by how often they come and go, and the application still
// hears every device it was told of go, and of no device it was not told of.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "buffer_pool.h"
#include "content_notice.h"
#include "record.h"
#include "soap.h"
#include "upnpapi.h"

namespace vupnp {

constexpr const char kDispatchThreadName[] = "veldir-dispatch";

// Devices with a report waiting at which no new device is looked for.
constexpr size_t kMaxWaitingDevices = 256;

// One callback to make.
struct Event {
    enum class Kind { Added, Removed, Notice, Content, Response, Final };
    Kind kind = Kind::Final;
    uintptr_t handle = 0;
    // Added; a Notice may carry the device's new record, which a waiting
    // Added takes over.
    std::shared_ptr<const Record> record;
    uintptr_t notice_a = 0, notice_b = 0;  // Notice: 0 bits tell nothing by themselves
    std::shared_ptr<ContentBox> content;   // Content: what it says is taken when it is made
    UpnpapiActionCb callback = nullptr;    // Response
    void *context = nullptr;
    ActionReply reply;
    size_t reply_bytes = 0;  // of the reply's texts, while it waits here
};

class Dispatcher {
  public:
    // The stack's side of the thread.
    class Host {
      public:
        // Before a response callback: from here on its action counts as
        // answered, also for a callback that asks.
        virtual void Answering() = 0;
        // After it: the reply's bytes no longer wait here.
        virtual void Answered(size_t reply_bytes) = 0;
        // The final event: the last the thread does before it ends.
        virtual void Stopped() = 0;
        // A device report was taken while kMaxWaitingDevices waited: there
        // is room for more.
        virtual void DeviceRoom() = 0;

      protected:
        ~Host() = default;
    };
    struct Callbacks {
        UpnpapiDeviceAddedCb added;
        UpnpapiDeviceRemovedCb removed;
        UpnpapiDeviceNoticeCb notice;  // may be NULL
    };

    Dispatcher(Callbacks callbacks, Host &host, BufferPool &buffers)
        : callbacks_(callbacks), host_(host), buffers_(buffers) {}

    // Makes the thread, which holds owner until it ends; throws when no
    // thread can be made.
    void Start(std::shared_ptr<void> owner);
    // Queues event, a device's report folded into the one it has waiting.
    // Only the network thread posts.
    void Post(Event event);
    // Queues the one event of one, a response, without allocating.
    void Post(std::list<Event> &&one);
    // Devices with a report waiting; read by the network thread, which
    // starts no new description fetch while kMaxWaitingDevices wait.
    size_t waiting_devices() const { return waiting_devices_; }
    // Whether the caller runs on the thread (inside a callback).
    bool OnThread() const { return std::this_thread::get_id() == id_.load(); }
    void Join() { thread_.join(); }
    void Detach() { thread_.detach(); }

  private:
    using Queue = std::list<Event>;
    void Loop();
    // Posts a device's report, mu_ held: folded into the one the device has
    // waiting, if any.
    void PostDevice(Event &&event);
    void Deliver(Event &event);
    void DeliverContent(Event &event);
    void DeliverResponse(Event &event);

    const Callbacks callbacks_;
    Host &host_;
    BufferPool &buffers_;  // takes back the replies' buffers; locks on its own

    std::mutex mu_;
    std::condition_variable cv_;
    Queue events_;                                    // under mu_
    std::map<uintptr_t, Queue::iterator> by_device_;  // under mu_: each device's waiting report
    std::atomic<size_t> waiting_devices_{0};          // by_device_'s size, for other threads

    std::thread thread_;                 // made by Start; joined or detached by the stack
    std::atomic<std::thread::id> id_{};  // the thread's, once it runs
};

}  // namespace vupnp
