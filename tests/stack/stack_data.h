// Fixtures of the stack's tests: the captures of real servers copied under
// tests/stack/data, and the datagrams inside the SSDP capture files.
#pragma once

#include <string>
#include <vector>

namespace stack_test {

// A file under tests/stack/data; fails the test when it is missing.
std::string ReadData(const std::string &relative);

// The files of a folder under tests/stack/data whose names end in suffix,
// sorted, as paths relative to tests/stack/data.
std::vector<std::string> ListData(const std::string &folder, const std::string &suffix);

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
