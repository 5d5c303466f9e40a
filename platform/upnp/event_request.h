// The bounded reader of the HTTP requests that reach the stack's event
// listener (the NOTIFYs of the servers it subscribed to, and whatever else
// connects). Bytes go in as they arrive; out come whole requests, or the
// verdict that the connection's input cannot be a request within the bounds.
// No I/O, no clock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vupnp {

// The request line, the header lines and the empty line that ends them.
constexpr size_t kMaxEventHead = 8 * 1024;
constexpr size_t kMaxEventHeaders = 64;
// The body, whether sent with Content-Length or chunked.
constexpr size_t kMaxEventBody = 64 * 1024;

struct EventRequest {
    std::string method;
    std::string target;
    // Names as written; values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool keep_alive = true;  // HTTP/1.1 without "Connection: close"

    // The value of the first header of that name (any case).
    std::optional<std::string_view> Header(std::string_view name) const;
};

class EventRequestReader {
  public:
    enum class State {
        More,  // a request has begun (or none yet) and is not whole
        Done,  // a whole request waits in Take()
        Bad,   // the input breaks a bound or is no HTTP request; nothing more is read
    };

    // Reads what of data it can: everything, unless a request ends within it
    // (the rest waits for the next call, which may be given no new bytes).
    State Feed(std::string_view data);
    // The whole request; the reader then waits for the next one.
    EventRequest Take();
    State state() const { return state_; }
    // Bytes read and not yet part of a request taken.
    bool idle() const { return state_ == State::More && buffer_.empty() && phase_ == Phase::Head; }

  private:
    enum class Phase { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };
    bool ReadHead();
    bool ReadBody();
    bool ReadChunks();
    State Fail();

    State state_ = State::More;
    Phase phase_ = Phase::Head;
    std::string buffer_;  // unread bytes
    EventRequest request_;
    size_t body_left_ = 0;  // of a Content-Length body, or of the current chunk
    size_t trailer_ = 0;    // bytes of trailer read
};

}  // namespace vupnp
