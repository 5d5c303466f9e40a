/*
 * Cuts recorded SSDP and HTTP text into parts, keeping no results between calls.
 */
#include "stack_data.h"

#include <regex>

namespace stack_test {

std::vector<Captured> SplitCapture(const std::string &text) {
    static const std::regex header(R"(=== \+[0-9.]+ s from ([0-9.:]+) \(([0-9]+) bytes\)[^\n]*\n)");
    std::vector<Captured> out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), header);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        size_t at = static_cast<size_t>(it->position() + it->length());
        size_t length = std::stoul((*it)[2].str());
        // substr stops at the end of the text, so a truncated last datagram comes out short.
        out.push_back({(*it)[1].str(), text.substr(at, length)});
    }
    return out;
}

std::string HttpBody(const std::string &raw) {
    size_t at = raw.find("\r\n\r\n");
    if (at != std::string::npos) return raw.substr(at + 4);
    // Tried only when no CRLF empty line exists, for answers with bare LF.
    at = raw.find("\n\n");
    return at == std::string::npos ? std::string() : raw.substr(at + 2);
}

long HttpStatus(const std::string &raw) {
    size_t space = raw.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so characters 9 to 11 give 200.
    return space == std::string::npos ? 0 : std::stol(raw.substr(space + 1, 3));
}

}  // namespace stack_test
