/*
 * Opens the two UDP sockets used for SSDP, finds the interfaces they work on, and carries
 * datagrams out and in. Open has to come first, because the interface ioctls and the sending both
 * go through the search socket. Join then fills the interface list that Send walks, so a Send
 * before a Join reaches no interface. Read hands waiting datagrams to a callback and counts what
 * was read and what was rejected.
 */
#include "ssdp_sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ssdp.h"

namespace vupnp {
namespace {

const uint32_t kSsdpGroup = htonl(0xEFFFFFFA);  // 239.255.255.250
// Datagrams read per wake, so that a flood cannot starve the rest of the loop.
constexpr int kReadsPerWake = 256;

// Only socket and bind decide the result; a socket option that cannot be set is passed over. Port
// 0 lets the kernel pick a free port.
int OpenUdp(uint16_t port, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Has to come before bind, which is where the kernel checks whether the port can be shared.
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Room for the burst of announcements a network of devices sends at once.
    int buffer = 512 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    int zero = 0;
    // Only the group this socket joined, not every group of the host.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SsdpSockets::~SsdpSockets() {
    if (listen_fd_ >= 0) close(listen_fd_);
    if (search_fd_ >= 0) close(search_fd_);
}

bool SsdpSockets::Open() {
    // A failure here leaves -1 and does not fail Open: Join still lists the interfaces for Send
    // but joins nothing.
    listen_fd_ = OpenUdp(1900, true);
    search_fd_ = OpenUdp(0, false);
    if (search_fd_ < 0) return false;
    // A TTL of 2 lets a search cross one router at most. The loop option also delivers it to group
    // members on this host.
    unsigned char ttl = 2, loop = 1;
    setsockopt(search_fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(search_fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    return true;
}

// Through ioctls on a socket at hand rather than getifaddrs: the netlink
// dumps of getifaddrs and a socket per if_nametoindex cost several times as
// much, and the list is read within every start.
std::vector<SsdpSockets::Interface> SsdpSockets::List(int fd, bool loopback) {
    std::vector<Interface> out;
    ifreq list[64];
    ifconf conf{};
    conf.ifc_len = sizeof list;
    conf.ifc_req = list;
    // ifc_len goes in as the room in bytes and comes back as the bytes filled, hence the division
    // by the entry size below.
    if (ioctl(fd, SIOCGIFCONF, &conf) != 0) return out;
    size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
    for (size_t i = 0; i < count && i < 64; ++i) {
        if (list[i].ifr_addr.sa_family != AF_INET) continue;
        // A separate request is needed because the answers share a union with the address, which
        // would be overwritten in list[i]. For the same reason the flags are copied out before the
        // index is asked for.
        ifreq query{};
        memcpy(query.ifr_name, list[i].ifr_name, sizeof query.ifr_name);
        if (ioctl(fd, SIOCGIFFLAGS, &query) != 0) continue;
        unsigned flags = static_cast<unsigned short>(query.ifr_flags);
        if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0) continue;
        if ((flags & IFF_LOOPBACK) != 0 && !loopback) continue;
        if (ioctl(fd, SIOCGIFINDEX, &query) != 0) continue;
        Interface itf;
        itf.index = static_cast<unsigned>(query.ifr_ifindex);
        itf.address = reinterpret_cast<const sockaddr_in *>(&list[i].ifr_addr)->sin_addr.s_addr;
        itf.loopback = (flags & IFF_LOOPBACK) != 0;
        out.push_back(itf);
    }
    return out;
}

bool SsdpSockets::Join(bool loopback) {
    interfaces_ = List(search_fd_, loopback);
    if (listen_fd_ < 0) return false;
    bool joined_new = false;
    for (const Interface &itf : interfaces_) {
        // An index is recorded only once its join succeeded, so a failed one is tried again at the
        // next call.
        if (joined_.count(itf.index) != 0) continue;
        ip_mreqn mreq{};
        mreq.imr_multiaddr.s_addr = kSsdpGroup;
        mreq.imr_address.s_addr = itf.address;
        mreq.imr_ifindex = static_cast<int>(itf.index);
        if (setsockopt(listen_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 ||
            errno == EADDRINUSE) {
            joined_.insert(itf.index);
            joined_new = true;
        }
    }
    return joined_new;
}

void SsdpSockets::Send(std::string_view datagram, SearchLeg leg) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = kSsdpGroup;
    // The loopback leg exists only beside other interfaces. With eth0 and lo, lo waits for
    // kLoopback; with lo alone, lo is served by kFirst and kLoopback sends nothing.
    const bool others = std::any_of(interfaces_.begin(), interfaces_.end(),
                                    [](const Interface &itf) { return !itf.loopback; });
    for (const Interface &itf : interfaces_) {
        const SearchLeg its = itf.loopback && others ? SearchLeg::kLoopback : SearchLeg::kFirst;
        if (its != leg) continue;
        ip_mreqn via{};
        via.imr_address.s_addr = itf.address;
        via.imr_ifindex = static_cast<int>(itf.index);
        // The outgoing interface is a setting of the socket, not of the datagram, so it is set
        // again before each send.
        setsockopt(search_fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
        sendto(search_fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
    }
}

void SsdpSockets::Read(int fd, const std::function<bool(std::string_view, uint32_t)> &each) {
    char buffer[kMaxDatagram + 1];
    for (int i = 0; i < kReadsPerWake; ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // MSG_TRUNC returns the real length even when the buffer was too small. A datagram of 9000
        // bytes gives 9000, over the bound of 8192, and is rejected before a view longer than the
        // buffer could be made.
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        // Usually just means that nothing more is waiting. An empty datagram gives 0 and still
        // goes to the callback.
        if (n < 0) return;
        ++datagrams_;
        if (static_cast<size_t>(n) > kMaxDatagram || from.sin_family != AF_INET ||
            !each(std::string_view(buffer, static_cast<size_t>(n)), from.sin_addr.s_addr))
            ++rejected_;
    }
}

}  // namespace vupnp
