// Several application threads browse, search and delete requests while
// servers appear and vanish and answers arrive on the fake stack's threads.
// Every request must be refused at its call, answered exactly once, or
// deleted before its answer; nothing may leak. Run it under the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "client_fixture.h"
#include "fake_upnp.h"
#include "slab.h"
#include "veldir.h"

namespace {

using veldir_test::Handle;

constexpr int kServers = 3;
constexpr int kAppThreads = 3;
constexpr int kOpsPerThread = 20000;  // at most; the run ends after kRunTime
constexpr auto kRunTime = std::chrono::milliseconds(1000);
constexpr int kAnswerThreads = 2;

std::string Udn(int server) {
    return "uuid:stress-" + std::to_string(server);
}
UPNPAPI_HANDLE ServerHandle(int server) {
    return Handle(100 + server);
}

// One request of an application thread. `returned` and `deleted` are written
// by that thread only; `answers` by the callbacks.
struct Track {
    uintptr_t id = 0;
    int returned = 1;  // not called yet
    bool deleted = false;
    std::atomic<int> answers{0};
    std::atomic<int> mismatches{0};
};

// The stack never reports a server's departure while an answer of that
// server is being handled: answers hold their server's lock shared, a
// departure holds it alone.
std::shared_mutex server_locks[kServers];

int ServerOf(UPNPAPI_HANDLE handle) {
    for (int s = 0; s < kServers; ++s)
        if (ServerHandle(s) == handle) return s;
    return -1;
}

void Answered(int status, uintptr_t requestID, const char *udn, const char *objectID,
              BrowseResult *result, void *userData) {
    auto *track = static_cast<Track *>(userData);
    if (track == nullptr || track->id != requestID || udn == nullptr || objectID == nullptr) {
        if (track != nullptr) ++track->mismatches;
        return;
    }
    if ((status == 0) != (result != nullptr)) ++track->mismatches;
    // Read every record while it is lent, as an application would.
    size_t seen = 0;
    for (BrowseResultObject *e = result != nullptr ? result->list : nullptr; e; e = e->next)
        seen += strlen(static_cast<MEDIA_OBJECT *>(e->object)->title);
    if (result != nullptr && result->numberReturned != 0 && seen == 0) ++track->mismatches;
    ++track->answers;
}
void Added(const char *, const char *, const char *, uintptr_t, void *) {}
void Removed(const char *, void *) {}

class StressTest : public veldir_test::LeakChecked {};

TEST_F(StressTest, EveryRequestIsRefusedAnsweredOnceOrDeletedWhileServersComeAndGo) {
    fake_upnp::Reset();
    const std::string http =
        veldir_test::ReadCase("servers/minidlna/soap/08-browse-children-0.http");
    size_t start = http.find("<Result>") + 8;
    const fake_upnp::OutArgs good =
        fake_upnp::Answer(http.substr(start, http.find("</Result>") - start), 4, 4);

    ASSERT_EQ(veldir_init_ex(Added, Removed, Answered, Answered, nullptr, 0, 1, nullptr), 0);
    std::vector<std::string> udns;
    for (int s = 0; s < kServers; ++s) udns.push_back(Udn(s));
    auto report = [&](int s) {
        fake_upnp::Description desc;
        desc.udn = udns[s];
        UPNPAPI_DEVICE_DESC record = desc.Record();
        fake_upnp::AddDevice(ServerHandle(s), &record);
    };
    for (int s = 0; s < kServers; ++s) report(s);

    // Delivers action index as the stack would, unless another thread did.
    auto respond = [&](size_t index, int status) {
        int s = ServerOf(fake_upnp::Action(index).device);
        std::shared_lock<std::shared_mutex> lock(server_locks[s]);
        fake_upnp::Respond(index, status, status == 0 ? good : fake_upnp::OutArgs{});
    };
    // Some answers come at once, inside the action call.
    fake_upnp::SetOnAction([&](size_t index) {
        if (index % 7 == 0) respond(index, index % 2 == 0 ? 0 : 701);
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> stack;
    stack.emplace_back([&] {
        std::mt19937 random(1);
        for (int round = 0; !stop; ++round) {
            int s = random() % kServers;
            {
                std::unique_lock<std::shared_mutex> lock(server_locks[s]);
                fake_upnp::RemoveDevice(ServerHandle(s));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            report(s);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            // Now and then the stack refuses what it is handed.
            fake_upnp::SetActionResult(round % 11 == 0 ? UPNPAPI_ERR_RESOURCES : 0);
        }
        fake_upnp::SetActionResult(0);
    });
    for (int t = 0; t < kAnswerThreads; ++t) {
        stack.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            while (!stop) {
                std::vector<size_t> open = fake_upnp::Unanswered();
                if (open.empty()) {
                    std::this_thread::yield();
                    continue;
                }
                size_t index = open[random() % open.size()];
                respond(index, random() % 5 == 0 ? UPNPAPI_E_TIMEOUT : 0);
            }
        });
    }

    std::vector<std::unique_ptr<Track[]>> tracks;
    for (int t = 0; t < kAppThreads; ++t) tracks.emplace_back(new Track[kOpsPerThread]);
    std::vector<std::thread> apps;
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    for (int t = 0; t < kAppThreads; ++t) {
        apps.emplace_back([&, t] {
            std::mt19937 random(200 + t);
            Track *mine = tracks[t].get();
            for (int n = 0; n < kOpsPerThread && std::chrono::steady_clock::now() < deadline; ++n) {
                Track &track = mine[n];
                track.id = uintptr_t(t) * kOpsPerThread + n + 1;
                // Few objects and one paging, so that answers serve requests
                // of several threads at once.
                const char *udn = udns[random() % kServers].c_str();
                const char *object = random() % 2 ? "0" : "1";
                switch (random() % 4) {
                    case 0:
                        track.returned = veldir_browse_ex(track.id, udn, object, 0, 10, 0, &track);
                        break;
                    case 1:
                        track.returned = veldir_search(track.id, udn, object, SEARCH_TYPE_AUDIO_ANY,
                                                       "a \"b\" & c", 0, 10, &track);
                        break;
                    case 2:
                        track.returned = veldir_music_title_search(track.id, udn, object, "t", "a",
                                                                   nullptr, 0, 10, &track);
                        break;
                    default:
                        track.returned =
                            veldir_browse_ex(track.id, udn, object, 0, 0, BROWSE_METADATA, &track);
                        break;
                }
                if (n > 0 && random() % 4 == 0) {
                    Track &old = mine[random() % n];
                    if (old.returned == 0 && !old.deleted)
                        old.deleted = veldir_delete_request(old.id) == 0;
                }
            }
        });
    }
    for (std::thread &app : apps) app.join();
    stop = true;
    for (std::thread &thread : stack) thread.join();
    fake_upnp::SetOnAction(nullptr);

    // The stack answers what is still in flight, then every server leaves.
    for (size_t index : fake_upnp::Unanswered()) respond(index, UPNPAPI_E_SHUTDOWN);
    for (int s = 0; s < kServers; ++s) fake_upnp::RemoveDevice(ServerHandle(s));
    veldir_deinit(nullptr);

    int refused = 0, answered = 0, deleted = 0, wrong = 0;
    for (int t = 0; t < kAppThreads; ++t) {
        for (int n = 0; n < kOpsPerThread; ++n) {
            const Track &track = tracks[t][n];
            if (track.id == 0) break;  // never made
            int answers = track.answers.load();
            bool ok =
                track.mismatches == 0 && ((track.returned == -1 && answers == 0) ||
                                          (track.returned == 0 && answers == 1 && !track.deleted) ||
                                          (track.returned == 0 && answers == 0 && track.deleted));
            if (!ok && ++wrong <= 10)
                ADD_FAILURE() << "request " << track.id << " returned " << track.returned
                              << ", answered " << answers << " times, deleted " << track.deleted
                              << ", mismatches " << track.mismatches;
            refused += track.returned == -1;
            answered += answers == 1;
            deleted += track.deleted;
        }
    }
    EXPECT_EQ(wrong, 0);
    // The run exercised every ending.
    EXPECT_GT(refused, 0);
    EXPECT_GT(answered, 0);
    EXPECT_GT(deleted, 0);
    RecordProperty("refused", refused);
    RecordProperty("answered", answered);
    RecordProperty("deleted", deleted);
}

}  // namespace
