// The network thread's side of the devices' events: the subscription rules
// fed with the tracker's reports, the servers' answers and the clock, their
// orders carried out as HTTP requests, the listener's requests judged, and
// what the NOTIFYs taken say handed to the dispatch thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gena.h"
#include "propertyset.h"
#include "stack.h"
#include "text.h"
#include "url.h"

namespace vupnp {
namespace {

// A server's answer to a SUBSCRIBE is a head and, at most, a short body.
constexpr size_t kMaxSubscribeAnswer = 16 * 1024;
// How long a stop waits for the answers to its UNSUBSCRIBEs, all together.
constexpr milliseconds kUnsubscribeTime(500);
// The path of the callback; the SID, not the path, tells subscriptions apart.
constexpr const char kCallbackPath[] = "/event";

}  // namespace

void Stack::OpenEvents() {
    if ((mode_ & UPNPAPI_MODE_NO_EVENTS) != 0) return;
    // Without the listener the stack works on as it would without events.
    events_.Open(milliseconds(limits_.event_request_ms));
}

void Stack::ReadEvents() {
    events_.Service(Clock::now(), [this](const EventRequest &request, uint32_t sender) {
        return JudgeEvent(request, sender);
    });
}

void Stack::FollowEvents(const Report &r) {
    if (!EventsOn()) return;
    TimePoint now = Clock::now();
    if (r.kind == Report::Kind::Removed) {
        subscriptions_.Forget(r.handle);
        content_.erase(r.handle);
    } else {
        // A device that rebooted or moved lost its subscription with it.
        if ((r.notice & (UPNPAPI_NOTICE_LOCATION_CHANGED | UPNPAPI_NOTICE_BOOTID_CHANGED)) != 0)
            subscriptions_.Forget(r.handle);
        const std::optional<std::string> &url = r.record->info.contentDirectory.eventSubURL;
        subscriptions_.Follow(r.handle, url.value_or(""), r.record->ipv4, now);
    }
    CarrySubscriptions();
}

// The address of this host on the way to server, with the listener's port.
std::optional<std::string> Stack::CallbackUrl(uint32_t server) const {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);  // any port: a datagram socket's connect only picks the route
    to.sin_addr.s_addr = server;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    bool found = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
                 local.sin_addr.s_addr != 0;
    close(fd);
    if (!found) return std::nullopt;
    return "http://" + FormatIpv4(local.sin_addr.s_addr) + ":" + std::to_string(events_.port()) +
           kCallbackPath;
}

void Stack::CarrySubscriptions() {
    for (;;) {
        std::vector<SubscriptionOrder> orders = subscriptions_.Take();
        if (orders.empty()) break;
        for (SubscriptionOrder &o : orders) {
            if (o.kind == SubscriptionOrder::Kind::Cancel) {
                if (auto it = subscribing_.find(o.id); it != subscribing_.end()) {
                    http_.Cancel(it->second);
                    subscribing_.erase(it);
                }
                continue;
            }
            HttpRequest r;
            r.url = o.url;
            r.method = o.kind == SubscriptionOrder::Kind::Unsubscribe ? "UNSUBSCRIBE" : "SUBSCRIBE";
            r.max_bytes = kMaxSubscribeAnswer;
            r.connect_ms = static_cast<long>(limits_.connect_ms);
            r.total_ms = static_cast<long>(limits_.description_ms);
            r.keep_headers = true;
            r.headers.push_back("User-Agent: " + CurrentAgent());
            std::vector<std::string> gena;
            if (o.kind == SubscriptionOrder::Kind::Subscribe) {
                std::optional<std::string> callback = CallbackUrl(o.server);
                if (!callback) {
                    subscriptions_.OnAnswer(o.id, SubscribeAnswer{}, Clock::now());
                    continue;
                }
                gena = SubscribeHeaders(*callback);
            } else if (o.kind == SubscriptionOrder::Kind::Renew) {
                gena = RenewHeaders(o.sid);
                ++renewals_;
            } else {
                gena = UnsubscribeHeaders(o.sid);
                r.connect_ms = std::min<long>(r.connect_ms, kUnsubscribeTime.count());
                r.total_ms = kUnsubscribeTime.count();
            }
            r.headers.insert(r.headers.end(), gena.begin(), gena.end());
            if (o.kind == SubscriptionOrder::Kind::Unsubscribe) {
                uint64_t key = next_unsubscribe_++;
                uint64_t transfer = http_.Start(
                    std::move(r), [this, key](HttpResult &&) { unsubscribing_.erase(key); });
                if (transfer != 0) unsubscribing_[key] = transfer;
                continue;
            }
            uint64_t id = o.id;
            uint64_t transfer = http_.Start(std::move(r), [this, id](HttpResult &&result) {
                OnSubscribeDone(id, std::move(result));
            });
            if (transfer == 0)
                subscriptions_.OnAnswer(id, SubscribeAnswer{}, Clock::now());
            else
                subscribing_[id] = transfer;
        }
    }
}

void Stack::OnSubscribeDone(uint64_t id, HttpResult &&result) {
    subscribing_.erase(id);
    SubscribeAnswer answer;
    if (result.outcome == HttpResult::Outcome::Ok)
        answer = ReadSubscribeAnswer(result.status, result.headers);
    TimePoint now = Clock::now();
    subscriptions_.OnAnswer(id, answer, now);
    CarrySubscriptions();
    subscriptions_live_ = subscriptions_.live(now);
    // A NOTIFY that came before this answer was read is judged now.
    events_.Recheck(now, [this](const EventRequest &request, uint32_t sender) {
        return JudgeEvent(request, sender);
    });
}

int Stack::JudgeEvent(const EventRequest &request, uint32_t sender) {
    if (request.method != "NOTIFY") return 405;
    std::optional<std::string_view> sid = request.Header("SID");
    if (!sid) return 412;
    Subscriptions::Judged judged = subscriptions_.Judge(sender, Trim(*sid), Clock::now());
    if (judged.verdict == Subscriptions::Verdict::Wait) return 0;
    if (judged.verdict == Subscriptions::Verdict::Refuse) return 412;
    if (int status = NotifyHeaderStatus(request.Header("NT"), request.Header("NTS")); status != 0)
        return status;
    std::optional<PropertySet> set = ReadPropertySet(request.body);
    // Refused before its SEQ is counted: the server's next event shows the gap.
    if (!set) return 400;
    std::optional<std::string_view> seq = request.Header("SEQ");
    bool missed = subscriptions_.Taken(judged.device, seq ? ParseUi4(*seq) : std::nullopt);
    if (set->changed || missed) ReportContent(judged.device, *set);
    return 200;
}

void Stack::ReportContent(uintptr_t device, const PropertySet &set) {
    std::shared_ptr<ContentBox> &box = content_[device];
    if (!box) box = std::make_shared<ContentBox>();
    if (!box->Merge(set.system_update_id, set.containers)) return;
    Event e;
    e.kind = Event::Kind::Content;
    e.handle = device;
    e.content = box;
    dispatch_.Post(std::move(e));
}

TimePoint Stack::RunEventTimers(TimePoint now) {
    if (!EventsOn()) return TimePoint::max();
    TimePoint next = subscriptions_.Tick(now);
    CarrySubscriptions();
    subscriptions_live_ = subscriptions_.live(now);
    return std::min(next, events_.Expire(now));
}

// At the stop, before the devices are reported gone: the UNSUBSCRIBEs go out
// and their answers are waited for, briefly.
void Stack::StopEvents() {
    if (!EventsOn()) return;
    subscribing_.clear();  // their transfers were dropped with the others
    subscriptions_.Stop(Clock::now());
    CarrySubscriptions();
    TimePoint until = Clock::now() + kUnsubscribeTime;
    while (!unsubscribing_.empty()) {
        TimePoint now = Clock::now();
        if (now >= until) break;
        http_.Process();
        if (unsubscribing_.empty()) break;
        milliseconds left = std::chrono::duration_cast<milliseconds>(until - now);
        milliseconds wait = std::min(left, http_.Expire(left));
        curl_multi_poll(http_.multi(), nullptr, 0, static_cast<int>(wait.count()) + 1, nullptr);
    }
    http_.CancelAll();
    unsubscribing_.clear();
    subscriptions_live_ = 0;
    events_.Close();
}

}  // namespace vupnp
