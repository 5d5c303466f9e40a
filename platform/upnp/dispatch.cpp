#include "dispatch.h"

#include <pthread.h>

#include <iterator>
#include <vector>

namespace vupnp {
namespace {

bool IsDeviceReport(Event::Kind kind) {
    return kind == Event::Kind::Added || kind == Event::Kind::Removed ||
           kind == Event::Kind::Notice;
}

}  // namespace

void Dispatcher::Start(std::shared_ptr<void> owner) {
    thread_ = std::thread([this, owner] { Loop(); });
}

// What the application must hear of a device when a report comes while
// another one waits:
// - a departure after a waiting arrival: nothing, as the device came and
//   went unseen (its content notices waiting go too);
// - a departure after a waiting notice: the departure alone, behind what
//   was posted before it, as a departure always is;
// - a notice after a waiting arrival: the arrival, with the newest record;
// - a notice after a waiting notice: one notice of both bits and the newest
//   boot id.
// An arrival never follows: a device that comes back has a new handle.
void Dispatcher::PostDevice(Event &&event) {
    auto found = by_device_.find(event.handle);
    if (found != by_device_.end()) {
        Event &waiting = *found->second;
        if (event.kind == Event::Kind::Notice) {
            if (waiting.kind == Event::Kind::Added) {
                if (event.record) waiting.record = std::move(event.record);
            } else {
                waiting.notice_a |= event.notice_a;
                waiting.notice_b = event.notice_b;
            }
            return;
        }
        const bool told = waiting.kind != Event::Kind::Added;
        events_.erase(found->second);
        by_device_.erase(found);
        waiting_devices_ = by_device_.size();
        if (!told) {
            // Nor of what its content did meanwhile.
            events_.remove_if([&](const Event &e) {
                return e.kind == Event::Kind::Content && e.handle == event.handle;
            });
            return;
        }
    } else if (event.kind == Event::Kind::Notice) {
        // A new record of a device the application knows tells it nothing
        // unless it comes with notice bits.
        if (event.notice_a == 0) return;
        event.record.reset();
    }
    const uintptr_t handle = event.handle;
    events_.push_back(std::move(event));
    by_device_[handle] = std::prev(events_.end());
    waiting_devices_ = by_device_.size();
}

void Dispatcher::Post(Event event) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (IsDeviceReport(event.kind))
            PostDevice(std::move(event));
        else
            events_.push_back(std::move(event));
    }
    // Outside the lock: a thread woken while it is still held sleeps again
    // on the mutex and needs a second wake, which on a virtual machine
    // doubles the cost of the hand-off. Only the network thread posts, and
    // the dispatch thread ends only after it (a stop joins the network
    // thread first), so the condition variable outlives this call.
    cv_.notify_one();
}

void Dispatcher::Post(std::list<Event> &&one) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.splice(events_.end(), one);
    }
    cv_.notify_one();
}

void Dispatcher::Loop() {
    pthread_setname_np(pthread_self(), kDispatchThreadName);
    id_ = std::this_thread::get_id();
    for (;;) {
        Event event;
        bool room = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !events_.empty(); });
            event = std::move(events_.front());
            events_.pop_front();
            if (IsDeviceReport(event.kind)) {
                room = by_device_.size() >= kMaxWaitingDevices;
                by_device_.erase(event.handle);
                waiting_devices_ = by_device_.size();
            }
        }
        if (room) host_.DeviceRoom();
        if (event.kind == Event::Kind::Final) break;
        Deliver(event);
    }
    host_.Stopped();
}

void Dispatcher::Deliver(Event &event) {
    UPNPAPI_HANDLE handle = reinterpret_cast<UPNPAPI_HANDLE>(event.handle);
    switch (event.kind) {
        case Event::Kind::Added:
            callbacks_.added(handle, &event.record->desc);
            break;
        case Event::Kind::Removed:
            callbacks_.removed(handle);
            break;
        case Event::Kind::Notice:
            if (callbacks_.notice != nullptr)
                callbacks_.notice(handle, 0, event.notice_a, event.notice_b);
            break;
        case Event::Kind::Content:
            DeliverContent(event);
            break;
        case Event::Kind::Response:
            DeliverResponse(event);
            break;
        case Event::Kind::Final:
            break;
    }
}

void Dispatcher::DeliverContent(Event &event) {
    // Taken now rather than when posted: what came meanwhile joins it.
    ContentNotice notice = event.content->Take();
    if (callbacks_.notice != nullptr)
        callbacks_.notice(reinterpret_cast<UPNPAPI_HANDLE>(event.handle),
                          reinterpret_cast<uintptr_t>(notice.containers.c_str()),
                          UPNPAPI_NOTICE_CONTENT_CHANGED, notice.system_update_id);
}

void Dispatcher::DeliverResponse(Event &event) {
    std::vector<ACTION_ARG> list;
    int status = event.reply.status;
    try {
        list.resize(event.reply.args.size());
    } catch (...) {
        status = UPNPAPI_E_NOMEM;
        list.clear();
    }
    if (status == 0) {
        for (size_t i = 0; i < list.size(); ++i) {
            list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
            list[i].name = event.reply.args[i].first.data();
            list[i].value = event.reply.args[i].second.data();
        }
    } else {
        list.clear();
    }
    host_.Answering();
    event.callback(reinterpret_cast<UPNPAPI_HANDLE>(event.handle), event.context, status,
                   list.empty() ? nullptr : list.data());
    for (auto &arg : event.reply.args) buffers_.Give(std::move(arg.second));
    host_.Answered(event.reply_bytes);
}

}  // namespace vupnp
