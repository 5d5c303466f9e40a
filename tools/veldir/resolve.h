// Which server the SERVER argument names, and from when on that is known.
//
// SERVER is a UDN, a whole friendly name (case-insensitive) or a part of one.
// A UDN or a whole name is taken the moment its server is announced. A part
// of a name may fit servers that have not answered yet, so it waits for the
// answers to the stack's first search; a part that fits a server reached
// through --url is taken as soon as every --url has been answered, since
// those servers are found at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "session.h"

namespace veldir_cli {

// The stack's first M-SEARCH asks for answers within MX 1 s
// (kSearchMx, platform/upnp/net_loop.cpp); with this margin for their descriptions to be
// fetched, every server that answered it has been announced.
constexpr auto kFirstSearchWindow = std::chrono::milliseconds(1200);

class ServerQuery {
  public:
    // `urls`: the --url values, each one or more URLs separated by
    // whitespace or commas, as the library takes them.
    ServerQuery(std::string text, const std::vector<std::string> &urls);

    // Whether `servers` (those present) settle the query; `window_over`:
    // the answers to the first search are in.
    bool Decided(const std::vector<ServerInfo> &servers, bool window_over) const;

    // The servers the query names among `servers`: the one with its UDN,
    // else the one with its whole name, else every one whose name holds it.
    std::vector<ServerInfo> Matches(const std::vector<ServerInfo> &servers) const;

  private:
    const ServerInfo *ByUdn(const std::vector<ServerInfo> &servers) const;
    // Whether a server is present at the address of every URL: the stack
    // reports a server found through a URL at the URL's host. False when a
    // URL names its host otherwise than by address.
    bool UrlsAnswered(const std::vector<ServerInfo> &servers) const;
    bool AtUrl(const ServerInfo &server) const;

    std::string text_;
    std::string folded_;          // lower case
    std::vector<uint32_t> urls_;  // each URL's host address (network byte order), 0 if none
};

}  // namespace veldir_cli
