// The dispatch thread: every callback of the application runs on it, one at
// a time and in the order the network thread posted them, so that a slow
// callback holds up only the callbacks behind it, never the network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "buffer_pool.h"
#include "content_notice.h"
#include "record.h"
#include "soap.h"
#include "upnpapi.h"

namespace vupnp {

// One callback to make.
struct Event {
    enum class Kind { Added, Removed, Notice, Content, Response, Final };
    Kind kind = Kind::Final;
    uintptr_t handle = 0;
    std::shared_ptr<const Record> record;  // Added
    uintptr_t notice_a = 0, notice_b = 0;  // Notice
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
    // Queues event. Only the network thread posts.
    void Post(Event event);
    // Whether the caller runs on the thread (inside a callback).
    bool OnThread() const { return std::this_thread::get_id() == id_.load(); }
    void Join() { thread_.join(); }
    void Detach() { thread_.detach(); }

  private:
    void Loop();
    void Deliver(Event &event);
    void DeliverContent(Event &event);
    void DeliverResponse(Event &event);

    const Callbacks callbacks_;
    Host &host_;
    BufferPool &buffers_;  // takes back the replies' buffers; locks on its own

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;  // under mu_

    std::thread thread_;                 // made by Start; joined or detached by the stack
    std::atomic<std::thread::id> id_{};  // the thread's, once it runs
};

}  // namespace vupnp
