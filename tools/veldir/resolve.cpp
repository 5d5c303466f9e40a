/*
 * Decides which announced server a text means and whether that answer is settled yet. The
 * constructor folds the text to lower case and reduces the URLs to IPv4 addresses; afterwards the
 * query does not change and judges whatever server list it is given. Matches yields the
 * candidates, and Decided builds on it to tell a waiting caller when to stop.
 */
#include "resolve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

namespace veldir_cli {
namespace {

// Folds ASCII letters only; accented letters in UTF-8 names still have to match in case.
std::string Lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// The host of an http URL as an address, or 0 when it is a name or the text
// is no http URL.
uint32_t HostAddress(const std::string &url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() <= kScheme.size() || Lower(url.substr(0, kScheme.size())) != kScheme) return 0;
    const size_t begin = kScheme.size();
    const size_t end = url.find_first_of(":/?#", begin);
    const std::string host = url.substr(begin, end == std::string::npos ? end : end - begin);
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return 0;
    return address.s_addr;
}

}  // namespace

ServerQuery::ServerQuery(std::string text, const std::vector<std::string> &urls)
    : text_(std::move(text)), folded_(Lower(text_)) {
    constexpr const char *kSeparators = " \t\r\n,";
    for (const std::string &value : urls) {
        // Runs of separators count as one: "a, b" gives two entries, and a blank value gives none.
        for (size_t at = value.find_first_not_of(kSeparators); at != std::string::npos;) {
            const size_t end = value.find_first_of(kSeparators, at);
            urls_.push_back(
                HostAddress(value.substr(at, end == std::string::npos ? end : end - at)));
            at = end == std::string::npos ? end : value.find_first_not_of(kSeparators, end);
        }
    }
}

const ServerInfo *ServerQuery::ByUdn(const std::vector<ServerInfo> &servers) const {
    for (const ServerInfo &s : servers) {
        const std::string udn = Lower(s.udn);
        // The UDN may be given with or without its "uuid:" prefix.
        if (udn == folded_ || udn == "uuid:" + folded_) return &s;
    }
    return nullptr;
}

std::vector<ServerInfo> ServerQuery::Matches(const std::vector<ServerInfo> &servers) const {
    if (const ServerInfo *s = ByUdn(servers)) return {*s};
    std::vector<ServerInfo> matches;
    for (const ServerInfo &s : servers)
        if (Lower(s.name).find(folded_) != std::string::npos) matches.push_back(s);
    // A name given in full picks its server out of others that contain it.
    std::vector<ServerInfo> whole;
    // For "nas", servers "NAS" and "NAS attic" both match, but only "NAS" is whole and is returned
    // alone. Two servers named "NAS" leave the choice open, so all matches are returned.
    for (const ServerInfo &s : matches)
        if (Lower(s.name) == folded_) whole.push_back(s);
    return whole.size() == 1 ? whole : matches;
}

bool ServerQuery::Decided(const std::vector<ServerInfo> &servers, bool window_over) const {
    if (ByUdn(servers)) return true;
    const std::vector<ServerInfo> matches = Matches(servers);
    if (matches.empty()) return false;
    if (window_over) return true;
    if (matches.size() == 1 && Lower(matches.front().name) == folded_) return true;
    return UrlsAnswered(servers) && std::any_of(matches.begin(), matches.end(),
                                                [&](const ServerInfo &s) { return AtUrl(s); });
}

bool ServerQuery::UrlsAnswered(const std::vector<ServerInfo> &servers) const {
    if (urls_.empty()) return false;
    for (uint32_t address : urls_) {
        // A host given by name can never be confirmed, so a partial name then waits for the window
        // to end.
        if (address == 0) return false;
        // Two URLs with the same host ask for two servers at that address; one server does not
        // satisfy both.
        const auto wanted = std::count(urls_.begin(), urls_.end(), address);
        const auto present = std::count_if(servers.begin(), servers.end(),
                                           [&](const ServerInfo &s) { return s.ipv4 == address; });
        if (present < wanted) return false;
    }
    return true;
}

bool ServerQuery::AtUrl(const ServerInfo &server) const {
    return std::find(urls_.begin(), urls_.end(), server.ipv4) != urls_.end();
}

}  // namespace veldir_cli
