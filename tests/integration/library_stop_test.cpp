// libveldir.so.1 stopped where applications stop it, on the real stack
// against the stack tests' scripted peer, in a network namespace of the
// test's own: from inside a callback with sync_mode set, with a request on a
// server that never answers, and started again from inside done.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "veldir.h"

namespace {

using namespace std::chrono_literals;
using stack_test::Peer;

const std::string kUdn = "uuid:11111111-2222-3333-4444-555555555555";

// What the callbacks saw, and what a test has them do.
struct App {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    int done = 0;
    bool stop_when_added = false;
    bool start_when_done = false;
    int started_in_done = -2;

    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(std::move(line));
        cv.notify_all();
    }
    // Waits for the count-th such line.
    bool WaitFor(const std::string &line, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 5s, [&] {
            size_t n = 0;
            for (const std::string &l : lines) n += l == line;
            return n >= count;
        });
    }
    bool WaitDone(int count) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 5s, [&] { return done >= count; });
    }
    size_t Count(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu);
        size_t n = 0;
        for (const std::string &l : lines) n += l == line;
        return n;
    }
};
App app;

void Done(void *, void *);
void Added(const char *udn, const char *, const char *, uintptr_t, void *) {
    app.Add(std::string("added ") + udn);
    if (app.stop_when_added) veldir_deinit(Done);
}
void Removed(const char *udn, void *) {
    app.Add(std::string("removed ") + udn);
}
void Browsed(int status, uintptr_t id, const char *, const char *, BrowseResult *, void *) {
    app.Add("browse " + std::to_string(id) + " " + std::to_string(status));
}
int Start(int sync_mode);
void Done(void *, void *) {
    if (app.start_when_done) app.started_in_done = Start(0);
    std::lock_guard<std::mutex> lock(app.mu);
    ++app.done;
    app.cv.notify_all();
}
int Start(int sync_mode) {
    return veldir_init_ex(Added, Removed, Browsed, nullptr, nullptr, 1, sync_mode, nullptr);
}

class LibraryStopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(app.mu);
            app.lines.clear();
            app.done = 0;
        }
        peer.Serve("/desc.xml",
                   stack_test::Answer(200, stack_test::Description(kUdn, "S", "/ctl")));
        peer.Serve("/ctl", stack_test::Script().Hang());
        peer.AnswerSearches(stack_test::SearchAnswer(kUdn, peer.Url("/desc.xml")));
    }
    Peer peer;
};

TEST_F(LibraryStopTest, AStopFromInsideACallbackWithSyncModeStopsTheStack) {
    app.stop_when_added = true;
    ASSERT_EQ(Start(1), 0);
    ASSERT_TRUE(app.WaitFor("added " + kUdn));
    ASSERT_TRUE(app.WaitDone(1)) << "the stack stopped";
    app.stop_when_added = false;
    EXPECT_TRUE(app.WaitFor("removed " + kUdn));
    ASSERT_EQ(Start(1), 0) << "started again";
    EXPECT_TRUE(app.WaitFor("added " + kUdn, 2));
    veldir_deinit(nullptr);
}

TEST_F(LibraryStopTest, ARequestOnAServerThatNeverAnswersIsAnsweredOnceByTheStop) {
    ASSERT_EQ(Start(0), 0);
    ASSERT_TRUE(app.WaitFor("added " + kUdn));
    ASSERT_EQ(veldir_browse_ex(7, kUdn.c_str(), "0", 0, 10, 0, nullptr), 0);
    ASSERT_TRUE(peer.WaitRequests("/ctl", 1, 2000));
    veldir_deinit(Done);
    ASSERT_TRUE(app.WaitDone(1));
    EXPECT_EQ(app.Count("browse 7 -206"), 1u);
    // The same request after a start is a new one.
    ASSERT_EQ(Start(0), 0);
    ASSERT_TRUE(app.WaitFor("added " + kUdn, 2));
    EXPECT_EQ(veldir_browse_ex(7, kUdn.c_str(), "0", 0, 10, 0, nullptr), 0);
    veldir_deinit(Done);
    ASSERT_TRUE(app.WaitDone(2));
    EXPECT_EQ(app.Count("browse 7 -206"), 2u);
}

// Each done starts the client again, and the next round stops that one. On
// one CPU the dispatch thread calls done before the stop call has returned
// often enough to show a start refused there, so the stack's threads, made
// after this, share the test's CPU.
TEST_F(LibraryStopTest, AStartFromInsideDoneIsAlwaysAccepted) {
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    app.start_when_done = true;
    ASSERT_EQ(Start(0), 0);
    for (int i = 1; i <= 300; ++i) {
        SCOPED_TRACE(i);
        app.started_in_done = -2;
        veldir_deinit(Done);
        ASSERT_TRUE(app.WaitDone(i));
        ASSERT_EQ(app.started_in_done, 0);
    }
    app.start_when_done = false;
    veldir_deinit(Done);
    EXPECT_TRUE(app.WaitDone(301));
    sched_setaffinity(0, sizeof all, &all);
}

}  // namespace
