// What the library holds and how long a healthy server waits when the network
// and the application misbehave: libveldir.so.1 on the real stack against
// scripted peers that run in a child process (so that their own memory stays
// out of the figures), each scenario in a process of its own. Prints the
// figures; not a test.
//
//   devices  a host announces 250 made-up USNs, alive and byebye in a loop
//            for 15 s, each description carrying about 4 KB in each of six
//            fields, while the application's first device_added is blocked
//            for those 15 s, or each takes 3 ms: the peak growth of the
//            process and the descriptions fetched.
//   answers  an answer of one item with nothing but empty res children, of
//            8 MiB and of 30 MiB, and one of items of 200 empty res each:
//            the peak growth against the answer's size, and the status.
//   stall    16 Browses to a server that never answers, then one to a
//            healthy one: how long the healthy one takes.
//
//   cmake --build build/default --target hostile_bench
//   tests/netns-run.sh build/default/bench/hostile/hostile_bench [scenario...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "upnpapi.h"
#include "veldir.h"

namespace {

using Clock = std::chrono::steady_clock;
using stack_test::Answer;
using stack_test::BrowseAnswer;
using stack_test::Description;
using stack_test::Notify;
using stack_test::Peer;
using stack_test::Script;
using stack_test::SearchAnswer;
using std::chrono::milliseconds;

constexpr double kMiB = 1024.0 * 1024.0;

// --- the process's memory ----------------------------------------------------

long StatusKib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
    return -1;
}

// The peak resident size from now on, against the size now.
class PeakGrowth {
  public:
    PeakGrowth() {
        std::ofstream("/proc/self/clear_refs") << "5";
        base_kib_ = StatusKib("VmRSS:");
    }
    double MiB() const { return (StatusKib("VmHWM:") - base_kib_) / 1024.0; }

  private:
    long base_kib_ = 0;
};

// --- the peers' process ----------------------------------------------------------

// Runs serve(report) in a child process, which ends when the parent lets go
// of the pipe; report hands one line back to the parent.
class PeerProcess {
  public:
    explicit PeerProcess(
        const std::function<void(const std::function<void(std::string)> &)> &serve) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            std::thread watch([fd = down[0]] {
                char c;
                while (read(fd, &c, 1) > 0) {
                }
                _exit(0);
            });
            watch.detach();
            serve([fd = up[1]](std::string line) {
                line += '\n';
                if (write(fd, line.data(), line.size()) < 0) _exit(1);
            });
            for (;;) pause();
        }
        close(up[1]);
        close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }
    ~PeerProcess() {
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The next line the child reported.
    std::string Line() {
        std::string line;
        char c;
        while (read(from_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

  private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

// --- the application ---------------------------------------------------------------

struct App {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> added;
    std::atomic<long> added_calls{0}, removed_calls{0};
    std::atomic<bool> block_first{false};
    milliseconds block_for{0};
    struct Result {
        uintptr_t id;
        int status;
        long objects;
        long resources;
        Clock::time_point at;
        double seconds;
    };
    std::vector<Result> results;

    static App &Get() {
        static App app;
        return app;
    }

    bool WaitAdded(const std::string &udn, milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [&] {
            for (const std::string &u : added)
                if (u == udn) return true;
            return false;
        });
    }
    bool WaitResult(uintptr_t id, milliseconds limit, Result *out) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, limit, [&] {
            for (const Result &r : results)
                if (r.id == id) {
                    *out = r;
                    return true;
                }
            return false;
        });
    }
};

void OnAdded(const char *udn, const char *, const char *, uintptr_t, void *) {
    App &app = App::Get();
    if (app.added_calls++ == 0 || !app.block_first) std::this_thread::sleep_for(app.block_for);
    std::lock_guard<std::mutex> lock(app.mu);
    app.added.push_back(udn);
    app.cv.notify_all();
}

void OnRemoved(const char *, void *) {
    ++App::Get().removed_calls;
}

void OnBrowse(int status, uintptr_t id, const char *, const char *, BrowseResult *result, void *) {
    App::Result r{id, status, 0, 0, Clock::now(), 0};
    for (BrowseResultObject *o = result != nullptr ? result->list : nullptr; o != nullptr;
         o = o->next) {
        ++r.objects;
        for (MEDIA_RESOURCE *res = static_cast<MEDIA_OBJECT *>(o->object)->resources;
             res != nullptr; res = res->next)
            ++r.resources;
    }
    App &app = App::Get();
    std::lock_guard<std::mutex> lock(app.mu);
    app.results.push_back(r);
    app.cv.notify_all();
}

// Browses the root of udn as request id and waits up to limit for the
// answer; its seconds since the call. Nothing, said for scenario, when the
// library refused the call or no answer came.
std::optional<App::Result> BrowseAndWait(const char *scenario, uintptr_t id, const std::string &udn,
                                         uint32_t count, milliseconds limit) {
    const Clock::time_point sent = Clock::now();
    App::Result answer{};
    if (veldir_browse_ex(id, udn.c_str(), "0", 0, count, 0, nullptr) != 0 ||
        !App::Get().WaitResult(id, limit, &answer)) {
        printf("%s: no answer from %s\n", scenario, udn.c_str());
        return std::nullopt;
    }
    answer.seconds = std::chrono::duration<double>(answer.at - sent).count();
    return answer;
}

bool StartLibrary() {
    return veldir_init_ex(OnAdded, OnRemoved, OnBrowse, nullptr, nullptr, 1, 1, nullptr) == 0;
}

// --- scenario 1: devices ----------------------------------------------------------

constexpr int kUsns = 250;
const milliseconds kBlocked(15000);

std::string HostileUdn(int i) {
    char udn[64];
    snprintf(udn, sizeof udn, "uuid:00000000-0000-0000-0000-%012d", i);
    return udn;
}

// About 4 KB in each of the six texts a description may carry.
std::string Bulky(int i) {
    const std::string fill(4000, 'x');
    std::string extra;
    for (const char *field :
         {"manufacturer", "modelName", "modelNumber", "modelDescription", "serialNumber"})
        extra += std::string("<") + field + ">" + std::to_string(i) + fill + "</" + field + ">";
    return Description(HostileUdn(i), std::to_string(i) + fill, "/ctl", extra);
}

// The first device_added blocked for block (block_first), or every one
// taking block.
void DevicesScenario(bool block_first, milliseconds block) {
    PeerProcess peers([](const std::function<void(std::string)> &report) {
        auto *peer = new Peer;
        for (int i = 0; i < kUsns; ++i)
            peer->Serve("/d/" + std::to_string(i), Answer(200, Bulky(i)));
        report(std::to_string(peer->port()));
        // Alive and byebye for every USN, again and again, until the parent
        // is done with the peer.
        for (;;) {
            for (const char *nts : {"ssdp:alive", "ssdp:byebye"}) {
                for (int i = 0; i < kUsns; ++i)
                    peer->Multicast(
                        Notify(nts, HostileUdn(i), peer->Url("/d/" + std::to_string(i))));
                std::this_thread::sleep_for(milliseconds(100));
            }
            report("round");
        }
    });
    std::string port = peers.Line();
    App &app = App::Get();
    app.block_first = block_first;
    app.block_for = block;
    PeakGrowth growth;
    if (!StartLibrary()) {
        printf("devices: the library did not start\n");
        return;
    }
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kBlocked + milliseconds(1000)) peers.Line();
    const double blocked = growth.MiB();
    UPNPAPI_STATS stats{};
    UpnpapiCliGetStats(&stats);
    veldir_deinit(nullptr);
    char how[64];
    if (block_first)
        snprintf(how, sizeof how, "the first device_added blocked %.0f s", block.count() / 1000.0);
    else
        snprintf(how, sizeof how, "each device_added taking %ld ms",
                 static_cast<long>(block.count()));
    // The kernel keeps the peak only as RSS falls: the larger of the two.
    const double peak = std::max(blocked, growth.MiB());
    printf(
        "devices: %d USNs alive and byebye for %.0f s, %s: peak growth %.1f MiB; %lu "
        "descriptions fetched; device_added called %ld times, device_removed %ld\n",
        kUsns, kBlocked.count() / 1000.0, how, peak, stats.requests_sent, app.added_calls.load(),
        app.removed_calls.load());
}

// --- scenario 5: answers ----------------------------------------------------------

const std::string kUdn = "uuid:11111111-2222-3333-4444-555555555555";

// A DIDL-Lite Result, escaped as servers send it, of about bytes bytes: one
// item of empty res children, or items of per_item empty res each.
std::string EmptyResources(size_t bytes, size_t per_item) {
    const std::string head =
        "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot;&gt;";
    const std::string item =
        "&lt;item id=&quot;1&quot; parentID=&quot;0&quot; restricted=&quot;1&quot;&gt;"
        "&lt;dc:title&gt;t&lt;/dc:title&gt;&lt;upnp:class&gt;object.item&lt;/upnp:class&gt;";
    const std::string res = "&lt;res/&gt;";
    const std::string end = "&lt;/item&gt;";
    std::string out = head;
    out.reserve(bytes + 1024);
    size_t in_item = 0;
    bool open = false;
    while (out.size() + res.size() + end.size() + 20 < bytes) {
        if (!open) {
            out += item;
            open = true;
        }
        out += res;
        if (per_item != 0 && ++in_item == per_item) {
            out += end;
            open = false;
            in_item = 0;
        }
    }
    if (open) out += end;
    return out + "&lt;/DIDL-Lite&gt;";
}

// Music tracks as servers describe them, about bytes bytes in all.
std::string Tracks(size_t bytes) {
    std::string out =
        "&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
        "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
        "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;";
    for (int i = 0; out.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        out += "&lt;item id=&quot;64$1$" + n +
               "&quot; parentID=&quot;64$1&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;"
               "Track " +
               n +
               " of a long album title&lt;/dc:title&gt;&lt;upnp:artist&gt;Some Artist"
               "&lt;/upnp:artist&gt;&lt;upnp:album&gt;Some Album&lt;/upnp:album&gt;"
               "&lt;upnp:genre&gt;Rock&lt;/upnp:genre&gt;&lt;upnp:originalTrackNumber&gt;" +
               std::to_string(i % 20 + 1) +
               "&lt;/upnp:originalTrackNumber&gt;&lt;upnp:class&gt;"
               "object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;"
               "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01&quot; size=&quot;5123456"
               "&quot; duration=&quot;0:03:21.000&quot; bitrate=&quot;16000&quot;&gt;"
               "http://192.168.1.20:8200/MediaItems/" +
               n + ".mp3&lt;/res&gt;&lt;/item&gt;";
    }
    return out + "&lt;/DIDL-Lite&gt;";
}

void AnswerScenario(const char *name, size_t bytes, size_t per_item) {
    std::string result = per_item == SIZE_MAX ? Tracks(bytes) : EmptyResources(bytes, per_item);
    std::string body = BrowseAnswer("<Result>" + result +
                                    "</Result><NumberReturned>1</NumberReturned>"
                                    "<TotalMatches>1</TotalMatches><UpdateID>1</UpdateID>");
    const size_t answer = body.size();
    PeerProcess peers([&](const std::function<void(std::string)> &report) {
        auto *peer = new Peer;
        peer->Serve("/desc.xml", Answer(200, Description(kUdn, "Answers", "/ctl")));
        peer->Serve("/ctl", Answer(200, body));
        peer->AnswerSearches(SearchAnswer(kUdn, peer->Url("/desc.xml")));
        report("ready");
    });
    peers.Line();
    result.clear();
    result.shrink_to_fit();
    body.clear();
    body.shrink_to_fit();
    App &app = App::Get();
    if (!StartLibrary() || !app.WaitAdded(kUdn, milliseconds(5000))) {
        printf("answers: no server\n");
        return;
    }
    PeakGrowth growth;
    std::optional<App::Result> r = BrowseAndWait("answers", 1, kUdn, 0, milliseconds(60000));
    if (!r) return;
    printf(
        "answers: %s, %.1f MiB: peak growth %.1f MiB (%.1f x the answer) in %.2f s; status %d, "
        "%ld objects, %ld resources\n",
        name, answer / kMiB, growth.MiB(), growth.MiB() * kMiB / static_cast<double>(answer),
        r->seconds, r->status, r->objects, r->resources);
    veldir_deinit(nullptr);
}

// --- stall: a server that never answers ----------------------------------------------

void StallScenario() {
    const std::string hung_udn = "uuid:00000000-0000-0000-0000-00000000dead";
    const std::string good_udn = "uuid:00000000-0000-0000-0000-00000000600d";
    PeerProcess peers([&](const std::function<void(std::string)> &report) {
        auto *hung = new Peer;
        auto *good = new Peer;
        hung->Serve("/desc.xml", Answer(200, Description(hung_udn, "Hung", "/ctl")));
        hung->Serve("/ctl", Script().Hang());
        good->Serve("/desc.xml", Answer(200, Description(good_udn, "Healthy", "/ctl")));
        good->Serve("/ctl", Answer(200, BrowseAnswer("<Result></Result><NumberReturned>0"
                                                     "</NumberReturned><TotalMatches>0"
                                                     "</TotalMatches>")));
        hung->AnswerSearches(SearchAnswer(hung_udn, hung->Url("/desc.xml")));
        good->AnswerSearches(SearchAnswer(good_udn, good->Url("/desc.xml")));
        report("ready");
    });
    peers.Line();
    // The action limit with which the fault was first seen.
    UPNPAPI_LIMITS limits{};
    limits.action_ms = 5000;
    UpnpapiCliSetLimits(&limits);
    App &app = App::Get();
    if (!StartLibrary() || !app.WaitAdded(hung_udn, milliseconds(5000)) ||
        !app.WaitAdded(good_udn, milliseconds(5000))) {
        printf("stall: no servers\n");
        return;
    }
    for (uintptr_t id = 1; id <= 16; ++id)
        veldir_browse_ex(id, hung_udn.c_str(), std::to_string(id).c_str(), 0, 10, 0, nullptr);
    std::this_thread::sleep_for(milliseconds(200));
    std::optional<App::Result> r = BrowseAndWait("stall", 100, good_udn, 10, milliseconds(40000));
    if (!r) return;
    printf(
        "stall: 16 actions to a server that never answers, action limit %.0f s: the healthy "
        "server answered in %.3f s (status %d)\n",
        limits.action_ms / 1000.0, r->seconds, r->status);
    veldir_deinit(nullptr);
    UpnpapiCliSetLimits(nullptr);
}

// Each scenario in a process of its own, so that none inherits the heap of
// another.
void InChild(const std::function<void()> &scenario) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        scenario();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> chosen(argv + 1, argv + argc);
    auto wanted = [&](const char *name) {
        if (chosen.empty()) return true;
        for (const std::string &c : chosen)
            if (c == name) return true;
        return false;
    };
    if (wanted("devices")) {
        InChild([] { DevicesScenario(true, kBlocked); });
        InChild([] { DevicesScenario(false, milliseconds(3)); });
    }
    if (wanted("answers")) {
        InChild([] { AnswerScenario("one item, 8 MiB", 8u << 20, 0); });
        InChild([] { AnswerScenario("one item, 30 MiB", 30u << 20, 0); });
        InChild([] { AnswerScenario("items of 200 res, 8 MiB", 8u << 20, 200); });
        InChild([] { AnswerScenario("music tracks, 8 MiB", 8u << 20, SIZE_MAX); });
    }
    if (wanted("stall")) InChild(StallScenario);
    return 0;
}
