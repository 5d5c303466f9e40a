// The stack's SSDP sockets: one bound to port 1900 that hears the
// announcements on every joined interface, one on a port of its own that
// sends M-SEARCH and hears the answers; and the interfaces they use. Used by
// the network thread only, but for the figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "search_schedule.h"

namespace vupnp {

class SsdpSockets {
  public:
    SsdpSockets() = default;
    ~SsdpSockets();
    SsdpSockets(const SsdpSockets &) = delete;
    SsdpSockets &operator=(const SsdpSockets &) = delete;

    // Opens both sockets; false when the search socket cannot be opened.
    // Port 1900 may be held by another program that did not allow sharing:
    // then only search answers are heard.
    bool Open();
    // Lists the up, multicast-capable interfaces again (loopback ones too
    // when asked) and joins the group on each new one; true when one was
    // joined that had not been.
    bool Join(bool loopback);
    // Sends datagram to the group through the listed interfaces of leg.
    void Send(std::string_view datagram, SearchLeg leg);
    // Reads what waits on fd (one of the two), a bounded number of datagrams
    // per call; each(data, sender address) returns false for one it could
    // not use, which counts as rejected.
    void Read(int fd, const std::function<bool(std::string_view, uint32_t)> &each);

    int listen_fd() const { return listen_fd_; }  // -1 when port 1900 was not had
    int search_fd() const { return search_fd_; }
    // Figures, read from any thread.
    unsigned long datagrams() const { return datagrams_; }
    unsigned long rejected() const { return rejected_; }

  private:
    struct Interface {
        unsigned index = 0;
        uint32_t address = 0;
        bool loopback = false;
    };
    static std::vector<Interface> List(int fd, bool loopback);

    int listen_fd_ = -1;
    int search_fd_ = -1;
    std::vector<Interface> interfaces_;
    std::set<unsigned> joined_;  // by interface index
    std::atomic<unsigned long> datagrams_{0}, rejected_{0};
};

}  // namespace vupnp
