// The stack's start and stop, and what the callers' threads and the dispatch
// thread do on it; the network thread's side is in net_loop.cpp.
#include "stack.h"

#include <optional>

#include "soap.h"

namespace vupnp {

Stack::Stack(std::string device_type, int mode, UpnpapiDeviceAddedCb added,
             UpnpapiDeviceRemovedCb removed, UpnpapiDeviceNoticeCb notice)
    : client_(NewHandle()),
      device_type_(std::move(device_type)),
      mode_(mode),
      limits_(CurrentLimits()),
      dispatch_({added, removed, notice}, *this, buffers_) {}

int Stack::Start() {
    std::shared_ptr<Stack> self = shared_from_this();
    // The network thread is made first, so that its own start overlaps the
    // making of the multi handle, the opening of the sockets and the making
    // of the dispatch thread. It takes mu_ before it touches anything of its
    // own; mu_ is held until those are set up.
    std::unique_lock<std::mutex> lock(mu_);
    try {
        net_thread_ = std::thread([self] { self->NetLoop(); });
    } catch (...) {
        return UPNPAPI_ERR_RESOURCES;
    }
    int error = OpenSockets();
    if (error == 0) {
        lock.unlock();
        try {
            dispatch_.Start(self);
        } catch (...) {
            error = UPNPAPI_ERR_RESOURCES;
        }
        if (error == 0) return 0;
        lock.lock();
    }
    // The network thread stops at once (NetLoop ends on stopping_), and
    // nothing of it outlives the failed start.
    stopping_ = true;
    lock.unlock();
    WakeNet();
    net_thread_.join();
    return error;
}

// The multi handle and the SSDP sockets, mu_ held; 0 or UPNPAPI_ERR_*.
int Stack::OpenSockets() {
    try {
        if (!http_.Open()) return UPNPAPI_ERR_RESOURCES;
        if (!ssdp_.Open()) return UPNPAPI_ERR_NETWORK;
        OpenEvents();
        // Joined before the start returns, so that an announcement sent at
        // once is heard.
        JoinGroups();
        RequestSearch(true);
    } catch (...) {
        return UPNPAPI_ERR_RESOURCES;
    }
    return 0;
}

// --- the callers' side ---------------------------------------------------------

void Stack::Enqueue(Command command) {
    commands_.push_back(std::move(command));
}

int Stack::Action(uintptr_t device, const char *action, const ACTION_ARG *args,
                  UpnpapiActionCb callback, void *context) {
    if (action == nullptr || callback == nullptr) return -1;
    std::shared_ptr<const Record> target;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || actions_.Full()) return -1;
        auto it = present_.find(device);
        if (it == present_.end()) return -1;
        target = it->second;
    }
    const std::string &service_type = target->info.contentDirectory.serviceType;
    std::optional<std::string> envelope = BuildEnvelope(service_type, action, args);
    if (!envelope) return -1;
    auto a = std::make_unique<vupnp::Action>();
    a->device = device;
    a->callback = callback;
    a->context = context;
    a->server = ServerOf(target->info.contentDirectory.controlURL);
    a->soap_action = service_type + "#" + action;
    a->envelope = std::move(*envelope);
    a->target = std::move(target);
    a->response.emplace_back();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Checked again: the device may have gone or the stack begun to stop.
        if (stopping_ || actions_.Full() || present_.count(device) == 0) return -1;
        Command c;
        c.kind = Command::Kind::Action;
        c.action = std::move(a);
        Enqueue(std::move(c));
        actions_.Accepted();
    }
    WakeNet();
    return 0;
}

int Stack::SetUrls(const char *text) {
    std::vector<std::string> urls;
    bool all_good = ParseSearchUrls(text, &urls);
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return -1;
        Command c;
        c.kind = Command::Kind::SetUrls;
        c.urls = std::move(urls);
        Enqueue(std::move(c));
    }
    WakeNet();
    return all_good ? 0 : -1;
}

int Stack::Renew() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return -1;
        Command c;
        c.kind = Command::Kind::Renew;
        Enqueue(std::move(c));
    }
    WakeNet();
    return 0;
}

void Stack::Stats(UPNPAPI_STATS *stats) {
    *stats = UPNPAPI_STATS{};
    {
        std::lock_guard<std::mutex> lock(mu_);
        stats->devices = present_.size();
        stats->actions_pending = actions_.pending();
    }
    stats->connections_opened = connections_;
    stats->requests_sent = requests_;
    stats->datagrams_read = ssdp_.datagrams();
    stats->datagrams_rejected = ssdp_.rejected();
    stats->peak_answer_bytes = peak_answer_;
    stats->subscriptions = subscriptions_live_;
    stats->renewals = renewals_;
    stats->events_taken = events_.taken();
    stats->events_refused = events_.refused();
}

int Stack::Deinit(bool sync, UpnpapiDeinitDoneCb done, void *context) {
    // A callback cannot wait for the thread it runs on.
    if (sync && dispatch_.OnThread()) return -1;
    {
        // Nothing here may fail once stopping_ is set: the network thread
        // stops on it alone.
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return -1;
        stopping_ = true;
        sync_stop_ = sync;
        done_ = done;
        done_context_ = context;
    }
    WakeNet();
    if (!sync) return 0;
    net_thread_.join();
    dispatch_.Join();
    ForgetStack(this);
    return 0;
}

// --- the dispatch thread's side --------------------------------------------------

void Stack::Answering() {
    actions_.Answering();
}

void Stack::Answered(size_t reply_bytes) {
    actions_.Delivered(reply_bytes);
}

void Stack::Stopped() {
    bool sync;
    UpnpapiDeinitDoneCb done;
    void *context;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sync = sync_stop_;
        done = done_;
        context = done_context_;
    }
    if (sync || !net_thread_.joinable()) return;
    // An asynchronous stop: nobody waits for these threads.
    net_thread_.join();
    dispatch_.Detach();
    std::shared_ptr<Stack> self = shared_from_this();
    ForgetStack(this);
    if (done != nullptr) done(reinterpret_cast<UPNPAPI_HANDLE>(client_), context);
}

}  // namespace vupnp
