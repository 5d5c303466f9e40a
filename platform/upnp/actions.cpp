#include "actions.h"

#include <cctype>
#include <optional>

#include "settings.h"
#include "url.h"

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

std::string ServerOf(const std::string &control_url) {
    std::optional<HttpUrl> url = ParseHttpUrl(control_url);
    if (!url) return control_url;
    std::string key = url->host;
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key + ":" + std::to_string(url->port);
}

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
    try {
        waiting_.push_back(std::move(action));
    } catch (...) {
        // push_back changes nothing when it throws: the action is still here.
        Answer(*action, ActionReply{UPNPAPI_E_NOMEM, {}});
        return;
    }
    look_again_ = true;
    StartWaiting();
}

void ActionQueue::StartWaiting() {
    if (!look_again_.exchange(false)) return;
    // In the order they came, skipping those whose server has all it can
    // carry on the wire.
    for (auto it = waiting_.begin(); it != waiting_.end() && HasRoom();) {
        auto on_wire = active_per_server_.find((*it)->server);
        if (on_wire != active_per_server_.end() && on_wire->second >= kMaxActivePerServer) {
            ++it;
            continue;
        }
        std::unique_ptr<Action> next = std::move(*it);
        it = waiting_.erase(it);
        Start(std::move(next));
    }
    any_waiting_ = !waiting_.empty();
}

void ActionQueue::Start(std::unique_ptr<Action> action) {
    Action *raw = action.get();
    const uint64_t key = reinterpret_cast<uintptr_t>(raw);
    bool counted = false;
    try {
        // Neither changes anything when it throws.
        active_.emplace(key, std::move(action));
        ++active_per_server_[raw->server];
        counted = true;
        raw->transfer = Send(*raw);
    } catch (...) {
        raw->transfer = 0;
    }
    if (raw->transfer != 0) return;
    // Out of memory, or libcurl would not take the transfer.
    std::unique_ptr<Action> owned = std::move(action);
    if (!owned) {
        auto it = active_.find(key);
        owned = std::move(it->second);
        active_.erase(it);
        if (counted) Uncount(owned->server);
    }
    Answer(*owned, ActionReply{UPNPAPI_E_NOMEM, {}});
}

// Hands the action's request to libcurl; its transfer, or 0.
uint64_t ActionQueue::Send(Action &action) {
    const uint64_t key = reinterpret_cast<uintptr_t>(&action);
    return http_.Start(BuildActionRequest(action, limits_, CurrentAgent()),
                       [this, key](HttpResult &&result) { Finish(key, std::move(result)); });
}

std::unique_ptr<Action> ActionQueue::TakeActive(uint64_t key) {
    auto it = active_.find(key);
    if (it == active_.end()) return nullptr;
    std::unique_ptr<Action> action = std::move(it->second);
    active_.erase(it);
    Uncount(action->server);
    return action;
}

void ActionQueue::Uncount(const std::string &server) {
    auto count = active_per_server_.find(server);
    if (count != active_per_server_.end() && --count->second == 0) active_per_server_.erase(count);
    look_again_ = true;
}

void ActionQueue::Finish(uint64_t key, HttpResult &&result) {
    std::unique_ptr<Action> action = TakeActive(key);
    if (!action) return;
    if (result.outcome != Outcome::Ok) {
        // The server may be gone: the tracker looks whether it still answers.
        if (result.outcome == Outcome::Connect) {
            try {
                refused_(action->device);
            } catch (...) {
                // Not probed this time; the next refusal asks again.
            }
        }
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
        reply = ReadActionResponseInPlace(result.status, result.body, &buffers_);
    } catch (...) {
        reply = ActionReply{UPNPAPI_E_NOMEM, {}};
    }
    // Read: the answer's bytes go before the reply is handed on, so that they
    // are never held beside the application's copy of it.
    buffers_.Give(std::move(result.body));
    Answer(*action, std::move(reply));
}

void ActionQueue::Answer(Action &action, ActionReply reply) {
    Event &e = action.response.front();
    e.kind = Event::Kind::Response;
    e.handle = action.device;
    e.callback = action.callback;
    e.context = action.context;
    e.reply = std::move(reply);
    for (const auto &[name, value] : e.reply.args) e.reply_bytes += name.size() + value.size();
    queued_bytes_ += e.reply_bytes;
    dispatch_.Post(std::move(action.response));
}

void ActionQueue::AnswerAll(int status) {
    for (auto &[key, action] : active_) Answer(*action, ActionReply{status, {}});
    active_.clear();
    active_per_server_.clear();
    for (auto &action : waiting_) Answer(*action, ActionReply{status, {}});
    waiting_.clear();
    any_waiting_ = false;
}

void ActionQueue::Delivered(size_t reply_bytes) {
    queued_bytes_ -= reply_bytes;
    // Room again for an action that waits on the queued bytes.
    if (any_waiting_) {
        look_again_ = true;
        curl_multi_wakeup(http_.multi());
    }
}

}  // namespace vupnp
