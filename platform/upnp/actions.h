// The action queue: accepted actions wait their turn and go on the wire at
// most kMaxActivePerServer at once to one server, as many as libcurl keeps
// connections to it, so that a server that never answers holds up only its
// own actions; at most kMaxActiveActions at once in all, which bounds the
// answers in transfer; and none starts while the answers waiting for the
// dispatch thread hold kMaxQueuedAnswerBytes or more, so that a slow
// application and fast servers cannot pile up answers without bound. Each
// action gets one response: its answer, or the reason it has none, also
// when memory runs out on the way (its response's place in the dispatch
// queue is made when the action is accepted).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "buffer_pool.h"
#include "dispatch.h"
#include "http.h"
#include "record.h"
#include "soap.h"
#include "upnpapi.h"

namespace vupnp {

constexpr size_t kMaxPendingActions = 1024;  // accepted and not yet answered
constexpr size_t kMaxActiveActions = 16;
constexpr size_t kMaxActivePerServer = static_cast<size_t>(kMaxHostConnections);
constexpr size_t kMaxQueuedAnswerBytes = 64u * 1024 * 1024;

// An accepted action.
struct Action {
    uintptr_t device = 0;
    UpnpapiActionCb callback = nullptr;
    void *context = nullptr;
    std::shared_ptr<const Record> target;
    std::string server;       // host:port of the control URL, whose connections it shares
    std::string soap_action;  // "serviceType#Action", quoted when sent
    std::string envelope;
    bool mpost = false;  // sent as M-POST, after a POST was refused with 405
    uint64_t transfer = 0;
    // The one event of its response, made when the action is accepted, so
    // that answering needs no memory.
    std::list<Event> response;
};

// The key of the server that a control URL names: its host, in lower case,
// and its port.
std::string ServerOf(const std::string &control_url);

// The HTTP request that carries action to its target's control URL.
HttpRequest BuildActionRequest(const Action &action, const UPNPAPI_LIMITS &limits,
                               const std::string &agent);

// The status of an action whose transfer ended so; 0 for one that brought an
// answer to read.
int TransferStatus(HttpResult::Outcome outcome);

class ActionQueue {
  public:
    // refused(device) is told of every action whose connection was refused.
    ActionQueue(HttpClient &http, BufferPool &buffers, Dispatcher &dispatch,
                const UPNPAPI_LIMITS &limits, std::function<void(uintptr_t)> refused)
        : http_(http),
          buffers_(buffers),
          dispatch_(dispatch),
          limits_(limits),
          refused_(std::move(refused)) {}

    // The callers' side, under the stack's lock, so that the check and the
    // count of an accepted action are one step.
    bool Full() const { return pending_ >= kMaxPendingActions; }
    void Accepted() { ++pending_; }
    size_t pending() const { return pending_; }

    // The network thread's side.
    void Add(std::unique_ptr<Action> action);
    // Starts waiting actions, oldest first, while there is room for them.
    void StartWaiting();
    // Posts action's one response; needs no memory.
    void Answer(Action &action, ActionReply reply);
    // At a stop: every action on the wire and waiting is answered with status
    // (the transfers are dropped by the caller).
    void AnswerAll(int status);

    // The dispatch thread's side: before a response callback, from when its
    // action counts as answered; after it, when its bytes are given back.
    void Answering() { --pending_; }
    void Delivered(size_t reply_bytes);

  private:
    bool HasRoom() const {
        return active_.size() < kMaxActiveActions && queued_bytes_ < kMaxQueuedAnswerBytes;
    }
    void Start(std::unique_ptr<Action> action);
    uint64_t Send(Action &action);
    // Takes the action of key off the wire.
    std::unique_ptr<Action> TakeActive(uint64_t key);
    // One action of server less on the wire.
    void Uncount(const std::string &server);
    void Finish(uint64_t key, HttpResult &&result);

    // The network thread's, fixed or its own.
    HttpClient &http_;
    BufferPool &buffers_;  // locks on its own
    Dispatcher &dispatch_;
    const UPNPAPI_LIMITS limits_;
    const std::function<void(uintptr_t)> refused_;
    std::map<uint64_t, std::unique_ptr<Action>> active_;  // on the wire, by address
    std::map<std::string, size_t> active_per_server_;     // of active_, by server; none 0
    std::deque<std::unique_ptr<Action>> waiting_;
    // Whether a waiting action may have room since the last look.
    std::atomic<bool> look_again_{false};

    // Shared between threads.
    std::atomic<size_t> pending_{0};        // raised by callers, lowered by the dispatch thread
    std::atomic<bool> any_waiting_{false};  // written by the network thread
    std::atomic<size_t> queued_bytes_{0};   // raised when posted, lowered when delivered
};

}  // namespace vupnp
