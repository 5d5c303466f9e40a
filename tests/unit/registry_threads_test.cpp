// The registry under concurrent use: servers appear and vanish and actions
// are answered on stack threads while application threads browse, search
// and delete. Run it under the tsan preset; here it proves that every
// accepted request is answered or deleted exactly once and nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "fake_upnp.h"
#include "veldir.h"
#include "veldir_internal.h"

namespace {

using veldir_test::ClientTest;
using veldir_test::Handle;

constexpr int kStackThreads = 2;
constexpr int kDevicesPerStack = 3;
constexpr int kRounds = 200;
constexpr int kAppThreads = 2;
constexpr int kMaxAppCalls = 3000;

std::atomic<int> answers{0};

void CountBrowse(int, uintptr_t, const char *, const char *, BrowseResult *, void *) {
    ++answers;
}

std::string UdnOf(int stack, int device) {
    return "uuid:stack" + std::to_string(stack) + "-" + std::to_string(device);
}
UPNPAPI_HANDLE HandleOf(int stack, int device) {
    return Handle(100 * (stack + 1) + device);
}
bool OwnedBy(int stack, UPNPAPI_HANDLE handle) {
    for (int d = 0; d < kDevicesPerStack; ++d)
        if (handle == HandleOf(stack, d)) return true;
    return false;
}

// One dispatch thread of the stack: it alone reports its devices and answers
// their actions, so that no departure overlaps an answer for that device.
class StackThread {
  public:
    explicit StackThread(int id) : id_(id) {}

    void Run() {
        for (int d = 0; d < kDevicesPerStack; ++d) Add(d);
        for (int round = 0; round < kRounds; ++round) {
            int d = round % kDevicesPerStack;
            DeviceNotice(HandleOf(id_, d), 0, 1, static_cast<uintptr_t>(round));
            AnswerSome(round % 2 == 0 ? 0 : 701);
            DeviceRemoved(HandleOf(id_, d));
            AnswerSome(UPNPAPI_E_SHUTDOWN);  // late answers reach nobody
            Add(d);
        }
        for (int d = 0; d < kDevicesPerStack; ++d) DeviceRemoved(HandleOf(id_, d));
    }

    void Add(int d) {
        fake_upnp::Description desc;
        desc.udn = UdnOf(id_, d);
        UPNPAPI_DEVICE_DESC record = desc.Record();
        DeviceAdded(HandleOf(id_, d), &record);
    }

    // Answers every accepted action of this thread's devices not yet answered.
    void AnswerSome(int status) {
        size_t count = fake_upnp::ActionCount();
        for (; scanned_ < count; ++scanned_) {
            fake_upnp::ActionCall call = fake_upnp::Action(scanned_);
            if (call.accepted && OwnedBy(id_, call.device)) mine_.push_back(scanned_);
        }
        for (size_t index : mine_) fake_upnp::Respond(index, status, fake_upnp::OutArgs{});
        mine_.clear();
    }

  private:
    int id_;
    size_t scanned_ = 0;
    std::vector<size_t> mine_;
};

class RegistryThreadsTest : public ClientTest {};

// A server that is being told gone, for the application threads to aim at.
struct Departure {
    std::mutex mutex;
    std::condition_variable changed;
    std::string udn;
    bool aimed = false;
};

TEST_F(RegistryThreadsTest, EveryAcceptedRequestIsAnsweredOrDeletedExactlyOnce) {
    answers = 0;
    static Departure departure;
    // The departure waits, for a bounded time, until an application thread
    // has aimed a browse at the departing server: the request then lands
    // between the answering of the server's requests and its removal.
    veldir_test::AppLog::Get().on_removed = [](const char *udn) {
        std::unique_lock<std::mutex> lock(departure.mutex);
        departure.udn = udn;
        departure.aimed = false;
        departure.changed.wait_for(lock, std::chrono::milliseconds(5),
                                   [] { return departure.aimed; });
        departure.udn.clear();
    };
    ASSERT_EQ(veldir_init_ex(veldir_test::OnAdded, veldir_test::OnRemoved, CountBrowse, CountBrowse,
                             veldir_test::OnNotice, 0, 0, veldir_test::kAppContext),
              0);
    std::atomic<bool> stop{false};
    std::atomic<uintptr_t> next_id{1};
    std::atomic<int> accepted{0}, deleted{0}, aimed{0};

    auto app = [&](int seed) {
        for (int call = 0; !stop; ++call) {
            std::string udn;
            {
                std::lock_guard<std::mutex> lock(departure.mutex);
                if (!departure.udn.empty() && !departure.aimed) udn = departure.udn;
            }
            bool aiming = !udn.empty();
            int stack = (call + seed) % kStackThreads;
            int device = (call / kStackThreads + seed) % kDevicesPerStack;
            if (!aiming) {
                if (call >= kMaxAppCalls) {
                    std::this_thread::yield();
                    continue;
                }
                udn = UdnOf(stack, device);
            }
            uintptr_t id = next_id++;
            int result = call % 3 == 0 ? veldir_search(id, udn.c_str(), "0", SEARCH_TYPE_AUDIO_ANY,
                                                       "a", 0, 10, nullptr)
                                       : veldir_browse_ex(id, udn.c_str(), "0", 0, 10, 0, nullptr);
            if (result == 0) {
                ++accepted;
                if (call % 4 == 0 && veldir_delete_request(id) == 0) ++deleted;
            }
            if (aiming) {
                ++aimed;
                std::lock_guard<std::mutex> lock(departure.mutex);
                departure.aimed = true;
                departure.changed.notify_all();
            }
            // The text is not read: the server may be gone by now.
            (void)MEDIA_DEVICE_get_udn_by_handle(HandleOf(stack, device));
            std::this_thread::yield();
        }
    };

    std::vector<StackThread> stacks;
    for (int s = 0; s < kStackThreads; ++s) stacks.emplace_back(s);
    std::vector<std::thread> threads;
    for (int a = 0; a < kAppThreads; ++a) threads.emplace_back(app, a);
    std::vector<std::thread> stack_threads;
    for (StackThread &s : stacks) stack_threads.emplace_back([&s] { s.Run(); });
    for (std::thread &t : stack_threads) t.join();
    stop = true;
    for (std::thread &t : threads) t.join();
    // What the application sent after the last departure is answered now.
    for (StackThread &s : stacks) s.AnswerSome(UPNPAPI_E_SHUTDOWN);

    EXPECT_TRUE(RegisteredHandles().empty());
    EXPECT_TRUE(PendingRequestIDs().empty());
    EXPECT_GT(aimed.load(), 0);
    EXPECT_EQ(accepted.load(), answers.load() + deleted.load());
}

}  // namespace
