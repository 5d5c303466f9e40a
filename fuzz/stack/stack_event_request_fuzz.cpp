// The event listener's request reader on arbitrary bytes: the first byte
// chooses the size of the pieces the rest arrives in. Whatever the pieces,
// the reader takes the same requests and stops at the same verdict, and
// each request it takes keeps the bounds.
//
//   build/fuzz/fuzz/stack/stack_event_request_fuzz -max_total_time=60 DIR
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "event_request.h"

namespace {

using vupnp::EventRequest;
using vupnp::EventRequestReader;
using State = EventRequestReader::State;

struct Read {
    std::vector<EventRequest> requests;
    State end = State::More;
};

// Takes every request of text, fed in pieces of chunk bytes.
Read ReadAll(std::string_view text, size_t chunk) {
    Read out;
    EventRequestReader reader;
    State state = State::More;
    for (size_t at = 0; at < text.size() && state != State::Bad; at += chunk) {
        state = reader.Feed(text.substr(at, chunk));
        while (state == State::Done) {
            out.requests.push_back(reader.Take());
            state = reader.Feed({});
        }
    }
    out.end = state;
    return out;
}

bool Same(const EventRequest &a, const EventRequest &b) {
    return a.method == b.method && a.target == b.target && a.headers == b.headers &&
           a.body == b.body && a.keep_alive == b.keep_alive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk = 1 + data[0] % 64;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    Read whole = ReadAll(text, text.size() + 1);
    Read pieces = ReadAll(text, chunk);
    if (whole.end != pieces.end || whole.requests.size() != pieces.requests.size()) abort();
    for (size_t i = 0; i < whole.requests.size(); ++i) {
        const EventRequest &r = whole.requests[i];
        if (!Same(r, pieces.requests[i])) abort();
        if (r.method.empty() || r.target.empty() || r.body.size() > vupnp::kMaxEventBody ||
            r.headers.size() > vupnp::kMaxEventHeaders)
            abort();
    }
    return 0;
}
