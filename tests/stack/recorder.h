// The control point's side of the stack's tests: starts the real stack and
// records every callback it makes, in order, with checks that each runs
// alone, on one thread, and never after the stack has stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "upnpapi.h"

namespace stack_test {

struct Seen {
    enum class Kind { Added, Removed, Notice, Response, Done };
    explicit Seen(Kind k) : kind(k) {}
    Kind kind;
    uintptr_t handle = 0;
    // Added: copies of the description's texts.
    std::string udn, friendly, location, control, service_type, icon;
    uintptr_t ipv4 = 0, port = 0, boot_id = 0;
    bool service_ok = false;
    // Notice; text: the ContainerUpdateIDs text of a content notice.
    uintptr_t notice_a = 0, notice_b = 0;
    std::string text;
    // Response.
    intptr_t context = 0;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> args;
};

class Recorder {
  public:
    // Starts the stack with the loopback mode and these further mode bits;
    // fails the test when it cannot.
    explicit Recorder(int more_mode = 0);
    ~Recorder();

    UPNPAPI_HANDLE client() const { return client_; }
    // Stops the stack, synchronously or not, once.
    void StopSync();
    void StopAsync();

    // Sends Browse(ObjectID) with context; returns the stack's answer.
    int Browse(uintptr_t device, intptr_t context, const std::string &object_id = "0");

    // Waits up to ms until pred holds over the log.
    bool WaitFor(const std::function<bool(const std::vector<Seen> &)> &pred, int ms = 5000);
    std::vector<Seen> Log();
    size_t CountOf(Seen::Kind kind);
    // The one response of context, waiting up to ms; a failed check when
    // there is none or more than one.
    Seen ResponseOf(intptr_t context, int ms = 5000);
    // The added event of the device whose UDN is udn, waiting up to ms.
    Seen AddedOf(const std::string &udn, int ms = 5000);

    // Called inside every response callback, on the stack's thread.
    std::function<void(const Seen &)> on_response;
    // Called inside every device-removed callback.
    std::function<void(uintptr_t)> on_removed;
    // Called inside every notice callback.
    std::function<void(const Seen &)> on_notice;

    std::atomic<int> overlapping{0};    // callbacks that began while another ran
    std::atomic<int> after_stop{0};     // callbacks after the stack said it stopped
    std::atomic<int> other_threads{0};  // callbacks not on the first callback thread

  private:
    static void Added(UPNPAPI_HANDLE device, const UPNPAPI_DEVICE_DESC *desc);
    static void Removed(UPNPAPI_HANDLE device);
    static void Notice(UPNPAPI_HANDLE device, uintptr_t text, uintptr_t a, uintptr_t b);
    static int Response(UPNPAPI_HANDLE device, void *context, int status, ACTION_ARG *returned);
    static void Done(UPNPAPI_HANDLE client, void *context);
    void Record(Seen seen);
    void Enter();
    void Leave();

    UPNPAPI_HANDLE client_ = nullptr;
    bool stopped_ = false;
    std::atomic<bool> finished_{false};
    std::atomic<int> inside_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> log_;
    std::thread::id callback_thread_;
    bool thread_known_ = false;
};

}  // namespace stack_test
