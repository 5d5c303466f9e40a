// The server's side of the events for the stack's tests: NOTIFYs sent to
// the stack's callback from an address of the test's choosing, in pieces
// with pauses, and the answers read back.
#pragma once

#include <string>

#include "peer.h"

namespace stack_test {

// A NOTIFY of sid with SEQ seq and body, as servers write it.
std::string EventNotify(const std::string &callback, const std::string &sid, long seq,
                        const std::string &body, const std::string &extra = "");
// A property set of these <e:property> contents.
std::string PropertySet(const std::string &properties);

// One connection to the callback URL, made from the address from (bound
// before it connects).
class EventConnection {
  public:
    EventConnection(const std::string &callback, const std::string &from = "127.0.0.1");
    ~EventConnection();
    EventConnection(const EventConnection &) = delete;
    EventConnection &operator=(const EventConnection &) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends the steps of script (Send and Pause) and reads one answer, up to
    // ms: its status, or 0 when the connection ended (or nothing came) first.
    int Exchange(const Script &script, int ms = 3000);
    int Exchange(const std::string &bytes, int ms = 3000) {
        return Exchange(Script().Send(bytes), ms);
    }
    // Whether the stack closed the connection within ms (nothing sent).
    bool ClosedWithin(int ms);

  private:
    int fd_ = -1;
    std::string unread_;
};

// One NOTIFY on a connection of its own; its answer's status.
int DeliverEvent(const std::string &callback, const std::string &bytes,
                 const std::string &from = "127.0.0.1");

}  // namespace stack_test
