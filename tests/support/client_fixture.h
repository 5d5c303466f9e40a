// The application's side of the client and registry tests: callbacks that
// write what the library hands them into one log of readable lines, hooks
// that let a callback call back into the library, and a fixture that starts
// the client on the fake stack and leaves nothing behind it.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_upnp.h"
#include "test_support.h"
#include "upnpapi.h"
#include "veldir.h"
#include "veldir_internal.h"

namespace veldir_test {

// The application's context and userData values: labels, so that a log line
// shows which value came back.
inline char kAppContext[] = "ctx";
inline char kOtherContext[] = "other-ctx";

inline std::string Label(const void *pointer) {
    return pointer != nullptr ? static_cast<const char *>(pointer) : "null";
}
inline std::string Text(const char *text) {
    return text != nullptr ? text : "NULL";
}

// A stack handle that is not a pointer to anything.
inline UPNPAPI_HANDLE Handle(uintptr_t n) {
    return reinterpret_cast<UPNPAPI_HANDLE>(0x1000 + n);
}

// Everything the application's callbacks were handed, one line per call.
class AppLog {
  public:
    static AppLog &Get() {
        static AppLog log;
        return log;
    }
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        on_added = nullptr;
        on_removed = nullptr;
        on_result = nullptr;
        on_notice = nullptr;
    }

    // Run inside the callbacks, after the line is logged; set them before the
    // stack can call (they are read without a lock).
    std::function<void(const char *udn)> on_added;
    std::function<void(const char *udn)> on_removed;
    std::function<void(int status, uintptr_t requestID)> on_result;
    std::function<void(const char *udn)> on_notice;

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::vector<std::string> LogLines() {
    return AppLog::Get().Lines();
}

inline void OnAdded(const char *udn, const char *a, const char *b, uintptr_t value, void *context) {
    char line[512];
    snprintf(line, sizeof line, "added %s name=%s icon=%s value=%#" PRIxPTR " %s",
             Text(udn).c_str(), Text(a).c_str(), Text(b).c_str(), value, Label(context).c_str());
    AppLog::Get().Add(line);
    if (AppLog::Get().on_added) AppLog::Get().on_added(udn);
}
inline void OnRemoved(const char *udn, void *context) {
    AppLog::Get().Add("removed " + Text(udn) + " " + Label(context));
    if (AppLog::Get().on_removed) AppLog::Get().on_removed(udn);
}
inline void LogResult(const char *kind, int status, uintptr_t requestID, const char *udn,
                      const char *objectID, BrowseResult *result, void *userData) {
    char line[512];
    snprintf(line, sizeof line, "%s %d id=%" PRIuPTR " %s %s %s %s", kind, status, requestID,
             Text(udn).c_str(), Text(objectID).c_str(), result != nullptr ? "result" : "no-result",
             Label(userData).c_str());
    AppLog::Get().Add(line);
    if (AppLog::Get().on_result) AppLog::Get().on_result(status, requestID);
}
inline void OnBrowse(int status, uintptr_t requestID, const char *udn, const char *objectID,
                     BrowseResult *result, void *userData) {
    LogResult("browse", status, requestID, udn, objectID, result, userData);
}
inline void OnSearch(int status, uintptr_t requestID, const char *udn, const char *objectID,
                     BrowseResult *result, void *userData) {
    LogResult("search", status, requestID, udn, objectID, result, userData);
}
// The containers' text that follows the udn is read for every notice: it
// must be there (empty) for the others too.
inline void OnNotice(const char *udn, uintptr_t a, uintptr_t b, void *context) {
    char line[256];
    snprintf(line, sizeof line, "notice %s %#" PRIxPTR " %#" PRIxPTR " %s", Text(udn).c_str(), a, b,
             Label(context).c_str());
    const char *containers = udn != nullptr ? udn + strlen(udn) + 1 : "";
    AppLog::Get().Add(line + std::string(*containers != '\0' ? " containers=" : "") + containers);
    if (AppLog::Get().on_notice) AppLog::Get().on_notice(udn);
}
inline void OnDone(void *client, void *context) {
    AppLog::Get().Add(std::string("done ") +
                      (client == fake_upnp::ClientHandle() ? "client" : "other-client") + " " +
                      Label(context));
}
// A second set of device callbacks, to tell which start's callbacks are in force.
inline void OnAddedOther(const char *udn, const char *, const char *, uintptr_t, void *) {
    AppLog::Get().Add("other-added " + Text(udn));
}
inline void OnRemovedOther(const char *udn, void *) {
    AppLog::Get().Add("other-removed " + Text(udn));
}

// Starts nothing by itself; Start() starts the client on the fake stack.
// TearDown answers the actions still in flight, stops the client, lets every
// registered server depart and deletes the requests left, so that the leak
// check sees only what the test itself kept.
class ClientTest : public LeakChecked {
  protected:
    void SetUp() override {
        LeakChecked::SetUp();
        fake_upnp::Reset();
        AppLog::Get().Clear();
    }

    void TearDown() override {
        AppLog::Get().Clear();
        fake_upnp::SetOnAction(nullptr);
        for (size_t i = 0; i < fake_upnp::ActionCount(); ++i) {
            fake_upnp::ActionCall call = fake_upnp::Action(i);
            if (call.accepted && !call.answered)
                fake_upnp::Respond(i, UPNPAPI_E_SHUTDOWN, fake_upnp::OutArgs{});
        }
        veldir_deinit(nullptr);
        fake_upnp::CompleteAsyncShutdown();
        for (UPNPAPI_HANDLE handle : RegisteredHandles()) DeviceRemoved(handle);
        for (uintptr_t id : PendingRequestIDs()) veldir_delete_request(id);
        set_veldir_welcome_ips(nullptr);
        LeakChecked::TearDown();
    }

    int Start(int stack_option = 0, int sync_mode = 0, veldir_result_cb browse = OnBrowse,
              veldir_result_cb search = OnSearch, veldir_device_notice_cb notice = OnNotice) {
        return veldir_init_ex(OnAdded, OnRemoved, browse, search, notice, stack_option, sync_mode,
                              kAppContext);
    }

    // Reports a server as the stack would, on the calling thread.
    static void Report(UPNPAPI_HANDLE handle, const fake_upnp::Description &desc) {
        UPNPAPI_DEVICE_DESC record = desc.Record();
        fake_upnp::AddDevice(handle, &record);
    }
    static void Report(UPNPAPI_HANDLE handle, const std::string &udn,
                       const std::string &name = "Server") {
        fake_upnp::Description desc;
        desc.udn = udn;
        desc.friendlyName = name;
        Report(handle, desc);
    }

    // The registry's and the request list's contents, read under the lock.
    static std::vector<UPNPAPI_HANDLE> RegisteredHandles() {
        std::vector<UPNPAPI_HANDLE> handles;
        veldir_lock();
        for (MEDIA_DEVICE *d = veldir_client.device_list; d != nullptr; d = d->next)
            handles.push_back(d->handle);
        veldir_unlock();
        return handles;
    }
    static std::vector<std::string> RegisteredUdns() {
        std::vector<std::string> udns;
        veldir_lock();
        for (MEDIA_DEVICE *d = veldir_client.device_list; d != nullptr; d = d->next)
            udns.push_back(d->udn);
        veldir_unlock();
        return udns;
    }
    static std::vector<uintptr_t> PendingRequestIDs() {
        std::vector<uintptr_t> ids;
        veldir_lock();
        for (MEDIA_REQUEST *r = veldir_client.request_list; r != nullptr; r = r->next)
            ids.push_back(r->requestID);
        veldir_unlock();
        return ids;
    }
};

}  // namespace veldir_test
