// The dispatch thread on its own: reports posted while the application's
// callback is busy, and what the application hears of them once it is free.
#include "dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "content_notice.h"
#include "record.h"

namespace {

using vupnp::Event;
using Kind = Event::Kind;

// What the application's callbacks were handed, one line each; the first
// device_added waits until the test lets it go.
struct App {
    // Guards lines, entered and go, which the test's thread and the dispatch thread share.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool entered = false;  // the first device_added is running
    bool go = false;

    // The callbacks are plain functions and carry no pointer to the test, so they reach their
    // state through this one object. It outlives each test, which is why Begin has to reset it.
    static App &Get() {
        static App app;
        return app;
    }
    // Takes mu itself, so a caller must not hold it: std::mutex cannot be locked twice by one
    // thread. Added therefore closes its inner block before it calls this.
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(std::move(line));
        cv.notify_all();
    }
};

std::string Name(UPNPAPI_HANDLE handle) {
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

void Added(UPNPAPI_HANDLE device, const UPNPAPI_DEVICE_DESC *desc) {
    App &app = App::Get();
    {
        std::unique_lock<std::mutex> lock(app.mu);
        // entered stays true until the next Begin, so later arrivals pass straight through.
        if (!app.entered) {
            app.entered = true;
            app.cv.notify_all();
            // The wait gives mu up while it sleeps; otherwise Begin could not see entered and
            // Finish could not set go.
            app.cv.wait(lock, [&] { return app.go; });
        }
    }
    app.Add("added " + Name(device) + " " + desc->friendlyName);
}
void Removed(UPNPAPI_HANDLE device) {
    App::Get().Add("removed " + Name(device));
}
void Notice(UPNPAPI_HANDLE device, uintptr_t, uintptr_t a, uintptr_t b) {
    App::Get().Add("notice " + Name(device) + " " + std::to_string(a) + " " + std::to_string(b));
}
int Response(UPNPAPI_HANDLE device, void *, int status, ACTION_ARG *) {
    App::Get().Add("response " + Name(device) + " " + std::to_string(status));
    return 0;
}

class Host : public vupnp::Dispatcher::Host {
  public:
    void Answering() override {}
    void Answered(size_t) override {}
    void Stopped() override {}
    // Called on the dispatch thread without a lock, so the count may be read only after Join.
    void DeviceRoom() override { ++rooms; }
    int rooms = 0;  // read after the thread has ended
};

std::shared_ptr<const vupnp::Record> RecordNamed(const std::string &name) {
    vupnp::DeviceInfo info;
    info.friendlyName = name;
    return vupnp::MakeRecord(std::move(info), "http://192.168.1.20/d.xml", 0, 0);
}

Event Arrival(uintptr_t handle, const std::string &name) {
    Event e;
    e.kind = Kind::Added;
    e.handle = handle;
    e.record = RecordNamed(name);
    return e;
}
Event Change(uintptr_t handle, uintptr_t bits, uintptr_t boot, const std::string &name = "") {
    Event e;
    e.kind = Kind::Notice;
    e.handle = handle;
    e.notice_a = bits;
    e.notice_b = boot;
    // Without a name the event has no record: a pure notice, as opposed to one that also brings a
    // new description.
    if (!name.empty()) e.record = RecordNamed(name);
    return e;
}
Event Departure(uintptr_t handle) {
    Event e;
    e.kind = Kind::Removed;
    e.handle = handle;
    return e;
}
Event Content(uintptr_t handle) {
    Event e;
    e.kind = Kind::Content;
    e.handle = handle;
    e.content = std::make_shared<vupnp::ContentBox>();
    e.content->Merge(7, {});
    return e;
}
Event Answer(uintptr_t handle) {
    Event e;
    e.kind = Kind::Response;
    e.handle = handle;
    // The answer's callback travels in the event itself. The status is left at its default, which
    // the expected line "response 1 0" shows as 0.
    e.callback = Response;
    return e;
}

// Begin starts a dispatch thread whose first callback, the arrival of device
// 1, runs and waits: whatever is posted meanwhile waits behind it. Finish
// lets it go and returns what the application heard.
class DispatchTest : public ::testing::Test {
  protected:
    void Begin() {
        // No lock is needed for the reset, since no dispatch thread runs yet: the one before was
        // joined in Finish.
        App &app = App::Get();
        app.lines.clear();
        app.entered = app.go = false;
        host.rooms = 0;
        dispatch = std::make_unique<vupnp::Dispatcher>(
            vupnp::Dispatcher::Callbacks{Added, Removed, Notice}, host, buffers);
        dispatch->Start(std::make_shared<int>(0));
        dispatch->Post(Arrival(1, "first"));
        std::unique_lock<std::mutex> lock(app.mu);
        // Once entered is set, the arrival of device 1 has left the queue. Posting earlier could
        // fold a case's events into that arrival and change what is heard.
        app.cv.wait(lock, [&] { return app.entered; });
    }
    std::vector<std::string> Finish() {
        // Posted last and before go is set, so the case's events are all in the queue, with this
        // one behind them, while the first callback still waits.
        dispatch->Post(Event{});
        {
            std::lock_guard<std::mutex> lock(App::Get().mu);
            App::Get().go = true;
            App::Get().cv.notify_all();
        }
        dispatch->Join();
        // After Join nothing else writes to lines, so they are read without mu.
        return App::Get().lines;
    }

    Host host;
    vupnp::BufferPool buffers;
    // Declared after host so that it is destroyed first: the dispatcher calls into host and must
    // not outlive it.
    std::unique_ptr<vupnp::Dispatcher> dispatch;
};

TEST_F(DispatchTest, AReportPostedWhileOneWaitsIsFoldedIntoIt) {
    struct Case {
        const char *name;
        std::vector<Event> posted;  // after the arrival of device 1, which is being told
        std::vector<std::string> heard;
    };
    std::vector<Case> cases;
    cases.push_back({"came and went unseen: never told, its content neither", {}, {}});
    cases.back().posted.push_back(Arrival(2, "two"));
    cases.back().posted.push_back(Content(2));
    cases.back().posted.push_back(Departure(2));
    cases.push_back({"changed before it was told: told with the newest record", {}, {}});
    cases.back().posted.push_back(Arrival(2, "two"));
    // Device 2 is still unknown to the application, so bit 1 produces no notice. Both records
    // replace the one in the waiting arrival, and the last, "two-renamed", is told.
    cases.back().posted.push_back(Change(2, 1, 5, "two-moved"));
    cases.back().posted.push_back(Change(2, 0, 5, "two-renamed"));
    cases.back().heard = {"added 2 two-renamed"};
    cases.push_back({"two notices: one of both bits and the newest boot id", {}, {}});
    // The bits are joined, 1 | 2 = 3, while the boot id is replaced, 8 for 7.
    cases.back().posted.push_back(Change(1, 1, 7));
    cases.back().posted.push_back(Change(1, 2, 8));
    cases.back().heard = {"notice 1 3 8"};
    cases.push_back({"a notice, then gone: only the departure", {}, {}});
    cases.back().posted.push_back(Change(1, 2, 8));
    cases.back().posted.push_back(Departure(1));
    cases.back().heard = {"removed 1"};
    cases.push_back({"a new record without bits tells nothing", {}, {}});
    cases.back().posted.push_back(Change(1, 0, 0, "renamed"));
    cases.push_back({"gone while its arrival is being told: added, then removed", {}, {}});
    // This arrival is already with the application and can no longer be withdrawn, unlike that of
    // device 2 in the first case.
    cases.back().posted.push_back(Departure(1));
    cases.back().heard = {"removed 1"};
    cases.push_back({"a departure comes after the answers posted before it", {}, {}});
    // The departure removes the waiting notice but does not take its place in the queue, which
    // would put "removed 1" ahead of the answer.
    cases.back().posted.push_back(Change(1, 1, 0));
    cases.back().posted.push_back(Answer(1));
    cases.back().posted.push_back(Departure(1));
    cases.back().heard = {"response 1 0", "removed 1"};

    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Begin();
        for (Event &e : c.posted) dispatch->Post(std::move(e));
        std::vector<std::string> heard = {"added 1 first"};
        heard.insert(heard.end(), c.heard.begin(), c.heard.end());
        EXPECT_EQ(Finish(), heard);
    }
}

// While kMaxWaitingDevices wait, the network thread starts no fetch of a
// new device; the thread tells it when one of them is taken.
TEST_F(DispatchTest, TheDevicesWaitingAreCountedAndRoomIsToldAtTheLimit) {
    for (size_t waiting : {vupnp::kMaxWaitingDevices - 1, vupnp::kMaxWaitingDevices}) {
        SCOPED_TRACE(waiting);
        Begin();
        // Handles 2 to waiting + 1 make exactly waiting arrivals. Device 1 is being told already
        // and does not count.
        for (uintptr_t h = 2; h < 2 + waiting; ++h) dispatch->Post(Arrival(h, "n"));
        EXPECT_EQ(dispatch->waiting_devices(), waiting);
        // A departure of a device whose arrival waits frees its place.
        dispatch->Post(Departure(2));
        EXPECT_EQ(dispatch->waiting_devices(), waiting - 1);
        dispatch->Post(Arrival(1000, "n"));
        EXPECT_EQ(dispatch->waiting_devices(), waiting);
        // Device 2 is never told and device 1000 makes up for it, so waiting lines follow the one
        // of device 1.
        EXPECT_EQ(Finish().size(), 1 + waiting);
        // At the limit the count falls twice, by the departure and later as the thread takes
        // arrivals, yet only one call is expected. One below the limit there is none.
        EXPECT_EQ(host.rooms, waiting == vupnp::kMaxWaitingDevices ? 1 : 0);
    }
}

}  // namespace
