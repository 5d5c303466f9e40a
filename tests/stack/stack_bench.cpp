// What the stack itself costs, against the scripted peer on loopback: the
// round trip of an action through the stack's two threads next to a bare
// libcurl loop on the same keep-alive connection, for answers of 1, 200 and
// 1,000 objects; and discovery through an additional URL next to one GET of
// the description. Prints the figures; not a test.
//
//   cmake --build build/default --target stack_bench
//   tests/netns-run.sh build/default/tests/stack/stack_bench [rounds]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "peer.h"
#include "upnpapi.h"

namespace {

using Clock = std::chrono::steady_clock;
using stack_test::Peer;

// Keeps fractions of a microsecond, which converting to a whole-number duration would cut off.
double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes a copy, so sorting leaves the caller's samples in the order they were measured. For an
// even count this is the upper of the two middle values: of 40 samples, the 21st. The vector must
// not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Builds the content of a Result, already escaped as it stands in an answer. The index goes into
// the id, the title and the URL of each item, so no two items are alike.
std::string Objects(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        out += "&lt;item id=&quot;" + n +
               "&quot; parentID=&quot;1&quot; restricted=&quot;1&quot;&gt;"
               "&lt;dc:title&gt;Track " +
               n +
               " of a long album title&lt;/dc:title&gt;&lt;upnp:class&gt;"
               "object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;"
               "http-get:*:audio/mpeg:*&quot; size=&quot;5123456&quot; "
               "duration=&quot;0:03:21.000&quot;&gt;"
               "http://127.0.0.1:8200/MediaItems/" +
               n + ".mp3&lt;/res&gt;&lt;/item&gt;";
    }
    return out;
}

// Held by the callbacks while they set answered and device, and by main while it waits for them on
// cv.
std::mutex mu;
std::condition_variable cv;
int answered = 0;
UPNPAPI_HANDLE device = nullptr;

void Added(UPNPAPI_HANDLE d, const UPNPAPI_DEVICE_DESC *) {
    std::lock_guard<std::mutex> lock(mu);
    device = d;
    cv.notify_all();
}
void Removed(UPNPAPI_HANDLE) {}
// A failed action ends the whole run, so no figure is ever averaged over failures.
int Answered(UPNPAPI_HANDLE, void *, int status, ACTION_ARG *) {
    if (status != 0) {
        fprintf(stderr, "action failed: %d\n", status);
        exit(1);
    }
    std::lock_guard<std::mutex> lock(mu);
    ++answered;
    cv.notify_all();
    return 0;
}

// libcurl takes any count other than the one it passed in as a write error; returning all of it
// discards the answer and lets the transfer finish. Without this callback libcurl would write the
// bodies to standard output among the figures.
size_t Sink(char *, size_t size, size_t count, void *) {
    return size * count;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 300;
    Peer peer;
    const std::string description = stack_test::Description("uuid:bench", "Bench", "/ctl");
    // The description has to be in place before the first discovery asks for it. The control URL
    // it names, /ctl, gets its answer only later, before each series of actions.
    peer.Serve("/desc.xml", stack_test::Answer(200, description));

    // Discovery through an additional URL, against one GET of the description
    // on a fresh connection, as a discovery has: one of each per round, in
    // alternating order, the ratio taken per pair, as the machine's speed
    // drifts within a run.
    std::vector<double> discovery, started, get, ratio;
    CURL *easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Sink);
    // Makes libcurl ignore any proxy set in the environment, which would otherwise come between it
    // and the peer.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    const std::string description_url = peer.Url("/desc.xml");
    auto discover = [&] {
        // Cleared before the client exists; otherwise the wait below would be satisfied at once by
        // the device of the round before.
        device = nullptr;
        int error = 0;
        Clock::time_point start = Clock::now();
        UPNPAPI_HANDLE client =
            UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv4",
                                    UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING,
                                    Added, Removed, nullptr, nullptr, &error);
        // An intermediate reading from the same start, so the full discovery time recorded below
        // includes this part.
        started.push_back(Micros(Clock::now() - start));
        UpnpapiCliSetAdditionalSearchURLs(client, description_url.c_str());
        {
            std::unique_lock<std::mutex> lock(mu);
            // The predicate also covers a device that was added before the wait began, when its
            // notification would have been missed.
            cv.wait(lock, [] { return device != nullptr; });
        }
        // Read before the client is shut down, so the shutdown is not part of the time.
        discovery.push_back(Micros(Clock::now() - start));
        UpnpapiCliDeinitializeSync(client);
    };
    auto fetch = [&] {
        curl_easy_setopt(easy, CURLOPT_URL, description_url.c_str());
        // Closes the connection after the transfer, so the next GET has to connect anew.
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        Clock::time_point start = Clock::now();
        curl_easy_perform(easy);
        get.push_back(Micros(Clock::now() - start));
    };
    // Forty pairs, twenty in each order, so neither side always runs first.
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0) {
            discover();
            fetch();
        } else {
            fetch();
            discover();
        }
        // Both vectors have just gained this round's value, so their last elements belong to the
        // same pair. The median of these ratios need not equal the ratio of the two medians
        // printed beside it.
        ratio.push_back(discovery.back() / get.back());
    }
    printf(
        "discovery through an additional URL: %.1f us from the start, of which the start %.1f us; "
        "one GET: %.1f us (medians of 40); ratio %.2f (median of the pairs)\n",
        Median(discovery), Median(started), Median(get), Median(ratio));

    int error = 0;
    UPNPAPI_HANDLE client =
        UpnpapiCliInitializeEx2("urn:schemas-upnp-org:device:MediaServer:1", "IPv4",
                                UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING, Added,
                                Removed, nullptr, nullptr, &error);
    device = nullptr;
    UpnpapiCliSetAdditionalSearchURLs(client, peer.Url("/desc.xml").c_str());
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [] { return device != nullptr; });
    }
    const char *names[] = {"ObjectID",      "BrowseFlag",     "Filter",
                           "StartingIndex", "RequestedCount", "SortCriteria"};
    // Runs in parallel to names: the value at an index belongs to the name at the same index.
    const char *values[] = {"1", "BrowseDirectChildren", "*", "0", "200", ""};
    ACTION_ARG args[6];
    for (int i = 0; i < 6; ++i) {
        // The sixth and last argument gets a null next, which ends the list.
        args[i].next = i < 5 ? &args[i + 1] : nullptr;
        args[i].name = const_cast<char *>(names[i]);
        args[i].value = const_cast<char *>(values[i]);
    }
    // Undoes the setting made by fetch, so the bare loop keeps its connection from one request to
    // the next. Its very first request still has to connect, a cost spread over all the rounds.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
    for (int objects : {1, 200, 1000}) {
        // The counts in the answer stay at 1 whatever the number of objects, so only Result
        // changes in size between the three series.
        std::string answer =
            stack_test::BrowseAnswer("<Result>" + Objects(objects) +
                                     "</Result><NumberReturned>1</NumberReturned>"
                                     "<TotalMatches>1</TotalMatches><UpdateID>1</UpdateID>");
        peer.Serve("/ctl", stack_test::Answer(200, answer));
        answered = 0;
        Clock::time_point start = Clock::now();
        // One action at a time: the next starts only when the last has been answered, so the
        // average below is that of a whole round trip. Counting from 1 lets answered be compared
        // with i directly.
        for (int i = 1; i <= rounds; ++i) {
            UpnpapiCliActionAsync(device, "Browse", args, Answered, nullptr);
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [i] { return answered == i; });
        }
        double stack = Micros(Clock::now() - start) / rounds;

        std::string url = peer.Url("/ctl");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Setting a body makes the request a POST. libcurl does not copy the data, which is fine
        // for a literal that lives as long as the program. The time of the bare loop covers no
        // building of an envelope and no reading of the answer.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "<s:Envelope/>");
        start = Clock::now();
        for (int i = 0; i < rounds; ++i) curl_easy_perform(easy);
        double bare = Micros(Clock::now() - start) / rounds;
        printf(
            "action, %4d objects (%7zu bytes): stack %7.1f us, bare libcurl %7.1f us, ratio %.2f\n",
            objects, answer.size(), stack, bare, stack / bare);
    }
    UPNPAPI_STATS stats{};
    UpnpapiCliGetStats(&stats);
    // Three series of rounds actions each, one for each answer size.
    printf("connections opened by the stack for %d actions: %lu; largest answer held: %lu bytes\n",
           3 * rounds, stats.connections_opened, stats.peak_answer_bytes);
    // The client is shut down while the peer is still there; the peer goes only when main returns.
    UpnpapiCliDeinitializeSync(client);
    curl_easy_cleanup(easy);
    return 0;
}
