// Reading the captures of the stack's tests (tests/cases/servers, read through
// cases.h): the datagrams inside an SSDP capture file, the parts of an HTTP answer.
#pragma once

#include <string>
#include <vector>

#include "cases.h"

namespace stack_test {

// One datagram of a capture: "=== +0.184 s from 127.0.0.2:39925 (158 bytes)"
// followed by exactly that many bytes.
struct Captured {
    std::string source;  // "127.0.0.2:39925"
    std::string bytes;
};
std::vector<Captured> SplitCapture(const std::string &text);

// The body of a raw HTTP answer (after the first empty line), and its status.
std::string HttpBody(const std::string &raw);
long HttpStatus(const std::string &raw);

}  // namespace stack_test
