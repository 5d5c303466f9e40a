// The stack when memory runs out where it starts, stops and carries
// actions. This program's operator new fails the allocation it is told to:
// the nth one of the test's own thread (a start or a stop runs there), or
// the nth one of the stack's network thread, which it knows by its name.
// Each run must leave the stack whole: a start that fails leaves no thread
// behind, a stop needs no memory, and every accepted action is answered once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "peer.h"
#include "recorder.h"

namespace {

thread_local unsigned long fail_here = 0;   // counts down this thread's allocations
thread_local bool fail_all_here = false;    // fails every one of them
std::atomic<unsigned long> fail_in_net{0};  // counts down the network thread's
std::atomic<unsigned long> injected{0};     // allocations made to fail

bool OnNetworkThread() {
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    return strcmp(name, "veldir-net") == 0;  // the name the stack gives it
}

bool FailThisOne() {
    if (fail_all_here || (fail_here != 0 && --fail_here == 0)) return true;
    if (fail_in_net.load(std::memory_order_relaxed) != 0 && OnNetworkThread())
        return fail_in_net.fetch_sub(1) == 1;
    return false;
}

}  // namespace

void *operator new(size_t size) {
    if (FailThisOne()) {
        ++injected;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t size) {
    return operator new(size);
}
// Released as they were made; replaced too, so that a sanitizer's own
// operator delete does not take them for its own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace stack_test {
namespace {

using std::chrono::milliseconds;

// The threads of the process by name ("veldir-net"...), one per line.
std::string ThreadNames() {
    std::string names;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE *f = std::fopen(path.c_str(), "r")) {
                char name[32] = {0};
                if (std::fgets(name, sizeof name, f)) names += name;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return names;
}

// The stack's own threads, which name themselves "veldir-...": under
// qemu-user /proc/self/task also lists the emulator's threads, which come and
// go on their own.
size_t Threads() {
    const std::string names = ThreadNames();
    size_t n = 0;
    for (size_t at = names.find("veldir-"); at != std::string::npos;
         at = names.find("veldir-", at + 1))
        n += at == 0 || names[at - 1] == '\n';
    return n;
}

// Waits up to five seconds for the stack's threads to be there (they name
// themselves as they start) or gone (under qemu-user a joined thread may
// still be listed a moment).
bool ThreadsBecome(bool running) {
    for (int i = 0; i < 500 && (Threads() > 0) != running; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    return (Threads() > 0) == running;
}
bool NoneLeft() {
    return ThreadsBecome(false);
}

const int kMode = UPNPAPI_MODE_CONTROL_POINT | UPNPAPI_MODE_DEVICE_TRACKING |
                  UPNPAPI_MODE_LOOPBACK | UPNPAPI_MODE_SYNC_SHUTDOWN;

UPNPAPI_HANDLE StartStack(int *error) {
    return UpnpapiCliInitializeEx2(
        "urn:schemas-upnp-org:device:MediaServer:1", "IPv4", kMode,
        [](UPNPAPI_HANDLE, const UPNPAPI_DEVICE_DESC *) {}, [](UPNPAPI_HANDLE) {}, nullptr, nullptr,
        error);
}

TEST(StackFaults, AStartThatRunsOutOfMemoryAnywhereLeavesNoThreadBehind) {
    for (unsigned long n = 1; n < 5000; ++n) {
        SCOPED_TRACE(n);
        const unsigned long before = injected;
        int error = 0;
        fail_here = n;
        UPNPAPI_HANDLE client = StartStack(&error);
        fail_here = 0;
        if (client != nullptr) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(UpnpapiCliDeinitializeSync(client), 0);
        } else {
            EXPECT_EQ(error, UPNPAPI_ERR_RESOURCES);
        }
        ASSERT_TRUE(NoneLeft()) << ThreadNames();
        if (injected == before) break;  // the start made fewer than n allocations
    }
    int error = 0;
    UPNPAPI_HANDLE client = StartStack(&error);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(UpnpapiCliDeinitializeSync(client), 0);
}

// Whatever was asked of the stack before (the commands it queued), its stop
// allocates nothing.
TEST(StackFaults, AStopNeedsNoMemory) {
    for (bool sync : {true, false}) {
        for (int asked = 0; asked < 25; ++asked) {
            SCOPED_TRACE(testing::Message()
                         << (sync ? "sync" : "async") << ", " << asked << " searches asked for");
            int error = 0;
            UPNPAPI_HANDLE client = StartStack(&error);
            ASSERT_NE(client, nullptr);
            ASSERT_TRUE(ThreadsBecome(true)) << "the stack's threads are not seen by name";
            for (int i = 0; i < asked; ++i) UpnpapiCliRenewDevices();
            static std::atomic<int> done{0};
            done = 0;
            fail_all_here = true;
            int stopped = sync ? UpnpapiCliDeinitializeSync(client)
                               : UpnpapiCliDeinitializeAsync(
                                     client, [](UPNPAPI_HANDLE, void *) { ++done; }, nullptr);
            fail_all_here = false;
            EXPECT_EQ(stopped, 0);
            if (!sync)
                for (int i = 0; i < 200 && done == 0; ++i)
                    std::this_thread::sleep_for(milliseconds(10));
            EXPECT_EQ(done, sync ? 0 : 1);
            EXPECT_TRUE(NoneLeft()) << ThreadNames();
            // Stopped for good: the next one starts.
            client = StartStack(&error);
            ASSERT_NE(client, nullptr) << "error " << error;
            EXPECT_EQ(UpnpapiCliDeinitializeSync(client), 0);
        }
    }
}

TEST(StackFaults, EveryActionIsAnsweredOnceWhicheverAllocationFailsOnTheNetworkThread) {
    const std::string udn = "uuid:11111111-2222-3333-4444-555555555555";
    Peer peer;
    peer.Serve("/desc.xml", Answer(200, Description(udn, "Faults", "/ctl")));
    peer.Serve("/ctl",
               Answer(200, BrowseAnswer("<Result>r</Result><NumberReturned>1"
                                        "</NumberReturned><TotalMatches>1</TotalMatches>")));
    peer.AnswerSearches(SearchAnswer(udn, peer.Url("/desc.xml")));
    Recorder rec;
    ASSERT_EQ(UpnpapiCliRenewDevices(), 0);
    uintptr_t device = rec.AddedOf(udn).handle;
    ASSERT_NE(device, 0u);
    intptr_t context = 0;
    unsigned long n = 1;
    for (; n < 500; ++n) {
        SCOPED_TRACE(n);
        const unsigned long before = injected;
        fail_in_net = n;
        ASSERT_EQ(rec.Browse(device, ++context), 0);
        Seen r = rec.ResponseOf(context, 3000);
        fail_in_net = 0;
        const bool hit = injected != before;
        if (!hit) {
            EXPECT_EQ(r.status, 0);
        }
        // Whatever failed, the stack goes on: the next action is answered.
        ASSERT_EQ(rec.Browse(device, ++context), 0);
        EXPECT_EQ(rec.ResponseOf(context, 3000).status, 0);
        UPNPAPI_STATS stats{};
        ASSERT_EQ(UpnpapiCliGetStats(&stats), 0);
        EXPECT_EQ(stats.actions_pending, 0u);
        if (!hit) break;  // the action took fewer than n allocations
    }
    EXPECT_GT(n, 1u) << "no allocation was made to fail";
}

}  // namespace
}  // namespace stack_test
