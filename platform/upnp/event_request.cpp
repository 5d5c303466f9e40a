/*
 * Turns a byte stream into HTTP requests, however the bytes are split on arrival. Feed appends to
 * buffer_ and runs the reader of the current phase again and again, until one makes no progress or
 * state_ leaves More. Each reader erases from the front of buffer_ what it has used, so the next
 * call resumes there. A head leads to a sized body, to chunks or straight to Done. Bytes behind a
 * whole request stay in buffer_ until Take has been called and Feed runs again, with an empty view
 * if nothing new came.
 */
#include "event_request.h"

#include "text.h"

namespace vupnp {
namespace {

// A chunk-size line ("1f4;name=value") is at most this long.
constexpr size_t kMaxChunkLine = 1024;

// Plain ASCII ranges: the locale plays no part, and bytes above 127 are refused.
bool IsTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '!' || c == '#' || c == '$' || c == '%' || c == '&' ||
           c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' || c == '|' || c == '~';
}

// Empty text is no token, so a header line such as ":value" fails.
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!IsTokenChar(c)) return false;
    return true;
}

// Where the line that starts at from ends (at its '\n'), looking no further
// than limit; npos when it does not end there.
size_t LineEnd(std::string_view text, size_t from, size_t limit) {
    // A '\n' at limit itself is already too far: with limit 8, positions 0 to 7 count.
    size_t end = text.find('\n', from);
    return end == std::string_view::npos || end >= limit ? std::string_view::npos : end;
}

// Lets lines end in "\r\n" or in a bare "\n"; only one '\r' is taken off.
std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::optional<size_t> ParseHexSize(std::string_view text) {
    // Eight digits at most, leading zeros included, keep the value within 32 bits.
    if (text.empty() || text.size() > 8) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // For "1f4": 1, then 1 * 16 + 15 = 31, then 31 * 16 + 4 = 500.
        value = value * 16 + digit;
    }
    return value;
}

std::optional<size_t> ParseLength(std::string_view text) {
    // Nine digits at most cannot overflow 32 bits. A sign or a list such as "5, 5" is refused
    // below.
    if (text.empty() || text.size() > 9) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value;
}

}  // namespace

// The view points into headers, so it must not outlive the request or a change to it.
std::optional<std::string_view> EventRequest::Header(std::string_view name) const {
    for (const auto &[n, v] : headers)
        if (EqualsNoCase(n, name)) return std::string_view(v);
    return std::nullopt;
}

// Bad is final: Feed returns at once from then on, and Take does not lift it. The half-read
// request and the unread bytes are let go here.
EventRequestReader::State EventRequestReader::Fail() {
    state_ = State::Bad;
    buffer_.clear();
    request_ = EventRequest{};
    return state_;
}

EventRequestReader::State EventRequestReader::Feed(std::string_view data) {
    if (state_ == State::Bad) return state_;
    // Kept even while a request waits in Take, so that bytes of the next one are not lost.
    buffer_.append(data);
    if (state_ == State::Done) return state_;
    for (;;) {
        bool progressed = false;
        switch (phase_) {
            case Phase::Head:
                progressed = ReadHead();
                break;
            case Phase::Body:
                progressed = ReadBody();
                break;
            default:
                progressed = ReadChunks();
                break;
        }
        if (state_ != State::More) return state_;
        // Nothing was used and nothing failed: the reader needs bytes that have not come yet.
        if (!progressed) return state_;
    }
}

EventRequest EventRequestReader::Take() {
    EventRequest taken = std::move(request_);
    request_ = EventRequest{};
    // The phase needs no reset, as it is Head whenever the state is Done.
    if (state_ == State::Done) state_ = State::More;
    return taken;
}

// The head, once it is all in; false while more is needed.
bool EventRequestReader::ReadHead() {
    // Empty lines before a request line are passed over (RFC 9112, 2.2).
    size_t skip = 0;
    while (skip < buffer_.size() && (buffer_[skip] == '\r' || buffer_[skip] == '\n')) ++skip;
    if (skip > 0) buffer_.erase(0, skip);
    if (buffer_.empty()) return false;

    // The head ends at its first empty line, within kMaxEventHead bytes.
    std::string_view text = buffer_;
    // Until the empty line is in, nothing of the head is remembered between calls and the scan
    // starts over; this bound keeps that cheap.
    size_t limit = std::min(text.size(), kMaxEventHead);
    size_t pos = 0, head_end = std::string_view::npos;
    std::vector<std::string_view> lines;
    for (;;) {
        size_t end = LineEnd(text, pos, limit);
        if (end == std::string_view::npos) break;
        std::string_view line = WithoutCr(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) {
            head_end = pos;
            break;
        }
        // lines holds the request line too: that one and 64 headers pass, the next non-empty line
        // fails.
        if (lines.size() > kMaxEventHeaders) {
            Fail();
            return false;
        }
        lines.push_back(line);
    }
    if (head_end == std::string_view::npos) {
        // With fewer bytes than the bound the empty line may still come; with that many it would
        // be too late.
        if (text.size() >= kMaxEventHead) Fail();
        return false;
    }

    // METHOD SP target SP HTTP/1.x
    std::string_view first = lines.front();
    // There is a first line, since leading line ends were erased. In "NOTIFY /evt HTTP/1.1" the
    // spaces are at 6 and 11, which gives the 4-byte target "/evt".
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) {
        Fail();
        return false;
    }
    std::string_view method = first.substr(0, s1), target = first.substr(s1 + 1, s2 - s1 - 1);
    std::string_view version = first.substr(s2 + 1);
    // The outer spaces were used to split, so a third one would show up inside the target.
    if (!IsToken(method) || target.empty() || target.find(' ') != std::string_view::npos ||
        version.substr(0, 7) != "HTTP/1." || version.size() != 8) {
        Fail();
        return false;
    }
    request_.method = std::string(method);
    request_.target = std::string(target);
    request_.keep_alive = version == "HTTP/1.1";

    std::optional<size_t> length;
    bool chunked = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        // A blank is no token character, so "Name : value" and folded lines that start with a
        // blank fail here.
        if (colon == std::string_view::npos || !IsToken(lines[i].substr(0, colon))) {
            Fail();
            return false;
        }
        std::string_view name = lines[i].substr(0, colon);
        std::string_view value = Trim(lines[i].substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            std::optional<size_t> n = ParseLength(value);
            // A repeated Content-Length is accepted only when it gives the same number.
            if (!n || (length && *length != *n)) {
                Fail();
                return false;
            }
            length = n;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            if (!EqualsNoCase(value, "chunked")) {
                Fail();
                return false;
            }
            chunked = true;
        } else if (EqualsNoCase(name, "Connection") && EqualsNoCase(value, "close")) {
            request_.keep_alive = false;
        }
        request_.headers.emplace_back(std::string(name), std::string(value));
    }
    // Both at once leave the body's end in doubt.
    if ((chunked && length) || (length && *length > kMaxEventBody)) {
        Fail();
        return false;
    }
    // Only now, as the views in lines point into buffer_; what is needed was copied to request_.
    buffer_.erase(0, head_end);
    if (chunked) {
        phase_ = Phase::ChunkSize;
    } else if (length && *length > 0) {
        body_left_ = *length;
        phase_ = Phase::Body;
    } else {
        // No length, or a length of 0, means no body.
        state_ = State::Done;
    }
    return true;
}

bool EventRequestReader::ReadBody() {
    size_t n = std::min(body_left_, buffer_.size());
    if (n == 0) return false;
    // Takes what is there and no more than the body still lacks; what follows belongs to the next
    // request.
    request_.body.append(buffer_, 0, n);
    buffer_.erase(0, n);
    body_left_ -= n;
    if (body_left_ == 0) {
        phase_ = Phase::Head;
        state_ = State::Done;
    }
    return true;
}

bool EventRequestReader::ReadChunks() {
    std::string_view text = buffer_;
    switch (phase_) {
        case Phase::ChunkSize: {
            size_t end = LineEnd(text, 0, kMaxChunkLine);
            if (end == std::string_view::npos) {
                if (text.size() >= kMaxChunkLine) Fail();
                return false;
            }
            std::string_view line = WithoutCr(text.substr(0, end));
            std::optional<size_t> size = ParseHexSize(Trim(line.substr(0, line.find(';'))));
            // The sum is checked before any of the chunk is read: with 65000 bytes held, "218"
            // (536) just fits and "219" does not.
            if (!size || request_.body.size() + *size > kMaxEventBody) {
                Fail();
                return false;
            }
            buffer_.erase(0, end + 1);
            body_left_ = *size;
            // A chunk of size 0 is the last one and has no data, only the trailer after it.
            phase_ = *size == 0 ? Phase::Trailer : Phase::ChunkData;
            trailer_ = 0;
            return true;
        }
        case Phase::ChunkData: {
            size_t n = std::min(body_left_, buffer_.size());
            if (n == 0) return false;
            request_.body.append(buffer_, 0, n);
            buffer_.erase(0, n);
            body_left_ -= n;
            if (body_left_ == 0) phase_ = Phase::ChunkEnd;
            return true;
        }
        case Phase::ChunkEnd: {
            size_t crlf = text.substr(0, 1) == "\n" ? 1 : text.substr(0, 2) == "\r\n" ? 2 : 0;
            if (crlf == 0) {
                // A lone '\r' may be half of "\r\n" and waits for its other half; anything else
                // here means that the chunk was longer than it said.
                if (text.size() >= 2 || (text.size() == 1 && text[0] != '\r')) Fail();
                return false;
            }
            buffer_.erase(0, crlf);
            phase_ = Phase::ChunkSize;
            return true;
        }
        default: {  // Trailer: header lines up to an empty one, within the head's bound
            // The difference cannot wrap: a line is taken only if it ends within it, so trailer_
            // stays at or below kMaxEventHead.
            size_t end = LineEnd(text, 0, kMaxEventHead - trailer_);
            if (end == std::string_view::npos) {
                if (trailer_ + text.size() >= kMaxEventHead) Fail();
                return false;
            }
            // Trailer lines are counted and dropped; they do not reach the request's headers.
            bool empty = WithoutCr(text.substr(0, end)).empty();
            trailer_ += end + 1;
            buffer_.erase(0, end + 1);
            if (empty) {
                phase_ = Phase::Head;
                state_ = State::Done;
            }
            return true;
        }
    }
}

}  // namespace vupnp
