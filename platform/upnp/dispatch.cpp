#include "dispatch.h"

#include <vector>

namespace vupnp {

void Dispatcher::Start(std::shared_ptr<void> owner) {
    thread_ = std::thread([this, owner] { Loop(); });
}

void Dispatcher::Post(Event event) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        events_.push_back(std::move(event));
    }
    // Outside the lock: a thread woken while it is still held sleeps again
    // on the mutex and needs a second wake, which on a virtual machine
    // doubles the cost of the hand-off. Only the network thread posts, and
    // the dispatch thread ends only after it (a stop joins the network
    // thread first), so the condition variable outlives this call.
    cv_.notify_one();
}

void Dispatcher::Loop() {
    id_ = std::this_thread::get_id();
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !events_.empty(); });
            event = std::move(events_.front());
            events_.pop_front();
        }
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
