#include "actions.h"

#include "settings.h"

namespace vupnp {
namespace {

using Outcome = HttpResult::Outcome;

// What each way a transfer ends means for its action.
struct OutcomeStatus {
    Outcome outcome;
    int status;
};
constexpr OutcomeStatus kOutcomes[] = {
    {Outcome::Ok, 0},  // the answer is read for its status
    {Outcome::Connect, UPNPAPI_E_CONNECT},
    {Outcome::Timeout, UPNPAPI_E_TIMEOUT},
    {Outcome::TooLarge, UPNPAPI_E_TOO_LARGE},
    {Outcome::Transport, UPNPAPI_E_TRANSPORT},
    {Outcome::NoMemory, UPNPAPI_E_NOMEM},
};

}  // namespace

int TransferStatus(Outcome outcome) {
    for (const OutcomeStatus &row : kOutcomes)
        if (row.outcome == outcome) return row.status;
    return UPNPAPI_E_TRANSPORT;
}

HttpRequest BuildActionRequest(const Action &action, const UPNPAPI_LIMITS &limits,
                               const std::string &agent) {
    HttpRequest r;
    r.url = action.target->info.contentDirectory.controlURL;
    r.body = action.envelope;
    r.max_bytes = limits.max_answer;
    r.connect_ms = static_cast<long>(limits.connect_ms);
    r.total_ms = static_cast<long>(limits.action_ms);
    r.headers.push_back("Content-Type: text/xml; charset=\"utf-8\"");
    r.headers.push_back("User-Agent: " + agent);
    if (!action.mpost) {
        r.method = "POST";
        r.headers.push_back("SOAPACTION: \"" + action.soap_action + "\"");
    } else {
        r.method = "M-POST";
        r.headers.push_back("MAN: \"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01");
        r.headers.push_back("01-SOAPACTION: \"" + action.soap_action + "\"");
    }
    return r;
}

void ActionQueue::Add(std::unique_ptr<Action> action) {
    waiting_.push_back(std::move(action));
    StartWaiting();
}

void ActionQueue::StartWaiting() {
    while (!waiting_.empty() && HasRoom()) {
        std::unique_ptr<Action> next = std::move(waiting_.front());
        waiting_.pop_front();
        Start(std::move(next));
    }
    any_waiting_ = !waiting_.empty();
}

void ActionQueue::Start(std::unique_ptr<Action> action) {
    HttpRequest r = BuildActionRequest(*action, limits_, CurrentAgent());
    Action *raw = action.get();
    uint64_t key = reinterpret_cast<uintptr_t>(raw);
    active_.emplace(key, std::move(action));
    raw->transfer = http_.Start(
        std::move(r), [this, key](HttpResult &&result) { Finish(key, std::move(result)); });
    if (raw->transfer == 0) {
        std::unique_ptr<Action> owned = std::move(active_[key]);
        active_.erase(key);
        Answer(*owned, ActionReply{UPNPAPI_E_NOMEM, {}});
    }
}

void ActionQueue::Finish(uint64_t key, HttpResult &&result) {
    auto it = active_.find(key);
    if (it == active_.end()) return;
    std::unique_ptr<Action> action = std::move(it->second);
    active_.erase(it);
    if (result.outcome != Outcome::Ok) {
        // The server may be gone: the tracker looks whether it still answers.
        if (result.outcome == Outcome::Connect) refused_(action->device);
        Answer(*action, ActionReply{TransferStatus(result.outcome), {}});
        return;
    }
    // UPnP Device Architecture 1.0 (3.2.1): a POST refused with 405 is sent
    // again as M-POST with the mandatory extension (RFC 2774). No server met
    // so far (minidlna, gerbera, rygel, the captured answers) refuses POST;
    // the retry is the standard's.
    if (result.status == 405 && !action->mpost) {
        action->mpost = true;
        Start(std::move(action));
        return;
    }
    ActionReply reply;
    try {
        reply = ReadActionResponse(result.status, result.body, &buffers_);
    } catch (...) {
        reply = ActionReply{UPNPAPI_E_NOMEM, {}};
    }
    Answer(*action, std::move(reply));
}

void ActionQueue::Answer(Action &action, ActionReply reply) {
    Event e;
    e.kind = Event::Kind::Response;
    e.handle = action.device;
    e.callback = action.callback;
    e.context = action.context;
    e.reply = std::move(reply);
    for (const auto &[name, value] : e.reply.args) e.reply_bytes += name.size() + value.size();
    queued_bytes_ += e.reply_bytes;
    dispatch_.Post(std::move(e));
}

void ActionQueue::AnswerAll(int status) {
    for (auto &[key, action] : active_) Answer(*action, ActionReply{status, {}});
    active_.clear();
    for (auto &action : waiting_) Answer(*action, ActionReply{status, {}});
    waiting_.clear();
    any_waiting_ = false;
}

void ActionQueue::Delivered(size_t reply_bytes) {
    queued_bytes_ -= reply_bytes;
    // Room again for an action that waits on the queued bytes.
    if (any_waiting_) curl_multi_wakeup(http_.multi());
}

}  // namespace vupnp
