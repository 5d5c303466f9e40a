/*
 * Runs HTTP requests side by side on one libcurl multi handle, without blocking. Start puts a
 * Transfer in transfers_ and hands its easy handle to libcurl; Process moves the transfers on and
 * passes the ended ones to Finish, which calls done; Expire does the same for those past their
 * deadline. Open must come first, and Process has to be called repeatedly for anything to move.
 * Sockets that libcurl is through with gather in ended_ and are closed by Process or the
 * destructor.
 */
#include "http.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "text.h"
#include "url.h"

namespace vupnp {

using Clock = std::chrono::steady_clock;

// One request from Add to Finish or Cancel. libcurl holds pointers to it and into its request, so
// it lives on the heap and stays at one address while the table owns it.
struct HttpClient::Transfer {
    uint64_t id = 0;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    HttpRequest request;
    Done done;
    HttpResult result;
    bool too_large = false;
    Clock::time_point deadline;
    HttpClient *owner = nullptr;
};

namespace {
// Idle easy handles kept for reuse.
constexpr size_t kMaxIdleHandles = 16;
}  // namespace

HttpClient::HttpClient(BufferPool *pool) : pool_(pool) {}

// May be called again once open. Past the limits set here libcurl makes transfers wait for a
// connection; up to 32 idle connections are kept for reuse.
bool HttpClient::Open() {
    if (multi_ != nullptr) return true;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 64L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 32L);
    return true;
}

// The order matters: the transfers leave the multi handle before it is freed, and freeing it
// closes its kept connections through OnClose, so ended_ is emptied last. Transfers still under
// way end without their done being called.
HttpClient::~HttpClient() {
    CancelAll();
    for (CURL *easy : idle_) curl_easy_cleanup(easy);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    CloseEnded();
}

// libcurl calls this instead of close(). While the descriptor waits in ended_ it stays open, so
// its number cannot be given to a new socket.
int HttpClient::OnClose(void *client, curl_socket_t fd) {
    HttpClient *self = static_cast<HttpClient *>(client);
    try {
        self->ended_.push_back(fd);
    } catch (...) {
        // No exception may pass through libcurl's C code; without room in the list the socket is
        // closed at once.
        close(fd);
    }
    return 0;
}

void HttpClient::CloseEnded() {
    for (curl_socket_t fd : ended_) close(fd);
    ended_.clear();
}

CURL *HttpClient::TakeEasy() {
    if (!idle_.empty()) {
        CURL *easy = idle_.back();
        idle_.pop_back();
        return easy;
    }
    return curl_easy_init();
}

void HttpClient::ReturnEasy(CURL *easy) {
    if (idle_.size() < kMaxIdleHandles) {
        // Clears the options, and with them the pointers to the transfer that has ended.
        curl_easy_reset(easy);
        try {
            idle_.push_back(easy);
            return;
        } catch (...) {
        }
    }
    curl_easy_cleanup(easy);
}

size_t HttpClient::OnWrite(char *data, size_t size, size_t count, void *user) {
    Transfer *t = static_cast<Transfer *>(user);
    size_t bytes = size * count;
    // Checked before the bytes are added: with max_bytes 1000 and 900 held, 100 more pass and 101
    // end the transfer. too_large lets Finish tell this from a lack of memory, which ends in the
    // same libcurl code.
    if (t->result.body.size() + bytes > t->request.max_bytes) {
        t->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    try {
        if (t->result.body.empty()) {
            // The whole answer in one block when its length is known.
            curl_off_t length = -1;
            if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0 && static_cast<size_t>(length) <= t->request.max_bytes)
                t->result.body.reserve(static_cast<size_t>(length));
        }
        t->result.body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    if (t->result.body.size() > t->owner->peak_body_bytes_)
        t->owner->peak_body_bytes_ = t->result.body.size();
    return bytes;
}

// Gets one header line at a time. Lines without a colon, too long or too many are left out, yet
// counted as taken, since any other return value would end the transfer.
size_t HttpClient::OnHeader(char *data, size_t size, size_t count, void *user) {
    Transfer *t = static_cast<Transfer *>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto &kept = t->result.headers;
    try {
        if (line.substr(0, 5) == "HTTP/") {
            kept.clear();  // a new answer begins (after a 100 Continue)
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                                  line.size() <= kMaxKeptHeaderLine &&
                                                  kept.size() < kMaxKeptHeaders) {
            kept.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
    } catch (...) {
        return 0;
    }
    return bytes;
}

// Returns 0 when nothing was started; done is then never called.
uint64_t HttpClient::Start(HttpRequest request, Done done) {
    if (multi_ == nullptr) return 0;
    try {
        return Add(std::move(request), std::move(done));
    } catch (...) {
        return 0;  // out of memory before libcurl knew of it
    }
}

uint64_t HttpClient::Add(HttpRequest request, Done done) {
    auto t = std::make_unique<Transfer>();
    t->id = next_id_++;
    t->owner = this;
    t->request = std::move(request);
    t->done = std::move(done);
    t->result.body = pool_->Take();
    t->easy = TakeEasy();
    if (t->easy == nullptr) return 0;
    CURL *e = t->easy;
    const HttpRequest &r = t->request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // A URL of another scheme fails. As redirects are not followed either, a 301 comes back as an
    // answer with that status.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Home-network servers are never reached through a proxy of the
    // environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, r.connect_ms);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, r.total_ms);
    // Stops an answer whose announced length is too large; OnWrite catches the ones that announce
    // none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_bytes));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpClient::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    // No compression is offered, and the body is passed on as it was sent.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::OnClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (r.keep_headers) {
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpClient::OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    }
    for (const std::string &h : r.headers) t->headers = curl_slist_append(t->headers, h.c_str());
    // libcurl would wait for "100 Continue" before a large body; servers of
    // the home network never send it.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    // Methods without a body, such as SUBSCRIBE, run as a GET with only the method's name
    // replaced; r.body is not sent for them.
    if (r.method != "POST" && r.method != "M-POST") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // libcurl does not copy the body but reads it from the Transfer. The size is given, so
        // zero bytes within it do not cut it short.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // Half a second after libcurl's own limit, so that libcurl normally reports the timeout first:
    // 5000 ms gives 5500. It counts from here, so time spent waiting for a free connection is
    // included.
    t->deadline = Clock::now() + std::chrono::milliseconds(r.total_ms + 500);
    // In the table before libcurl is given it, so that no transfer libcurl
    // knows of can be freed by a table that would not take it.
    const uint64_t id = t->id;
    Transfer *raw = t.get();
    try {
        transfers_.emplace(id, std::move(t));
    } catch (...) {
        curl_slist_free_all(raw->headers);
        ReturnEasy(e);
        throw;
    }
    // t is empty by now, as the table owns the transfer; raw still reaches it until the erase.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        curl_slist_free_all(raw->headers);
        ReturnEasy(e);
        transfers_.erase(id);
        return 0;
    }
    ++requests_sent_;
    started_ = true;
    return id;
}

// Ends a transfer without calling done. An id that is unknown or already finished is ignored, so a
// late call does no harm.
void HttpClient::Cancel(uint64_t id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer *t = it->second.get();
    // Taken from libcurl first, since a running transfer still uses the header list freed next.
    curl_multi_remove_handle(multi_, t->easy);
    curl_slist_free_all(t->headers);
    // A handle cut off mid-transfer is not reused.
    curl_easy_cleanup(t->easy);
    transfers_.erase(it);
}

// Cancel erases the entry, so each round takes the first one anew.
void HttpClient::CancelAll() {
    while (!transfers_.empty()) Cancel(transfers_.begin()->first);
}

// Both getinfo calls come before the handle is reset or freed, as the address text belongs to it.
// Expire comes here with a transfer that libcurl still considers running.
void HttpClient::Finish(Transfer *t, CURLcode code) {
    long connects = 0;
    // A reused connection counts as 0 new ones.
    if (curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK)
        connections_opened_ += static_cast<unsigned long>(connects);
    char *ip = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
        t->result.peer_ipv4 = ParseIpv4(ip).value_or(0);
    using O = HttpResult::Outcome;
    switch (code) {
        // Ok means that an answer came in whole, whatever its status: a 404 ends here too.
        case CURLE_OK:
            t->result.outcome = O::Ok;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->result.status);
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            t->result.outcome = O::Connect;
            break;
        case CURLE_OPERATION_TIMEDOUT:
            t->result.outcome = O::Timeout;
            break;
        case CURLE_FILESIZE_EXCEEDED:
            t->result.outcome = O::TooLarge;
            break;
        case CURLE_WRITE_ERROR:
            t->result.outcome = t->too_large ? O::TooLarge : O::NoMemory;
            break;
        case CURLE_OUT_OF_MEMORY:
            t->result.outcome = O::NoMemory;
            break;
        default:
            t->result.outcome = O::Transport;
    }
    // Part of a body is not handed out.
    if (t->result.outcome != O::Ok) t->result.body.clear();
    curl_multi_remove_handle(multi_, t->easy);
    curl_slist_free_all(t->headers);
    if (code == CURLE_OK)
        ReturnEasy(t->easy);
    else
        curl_easy_cleanup(t->easy);
    // Taken out of the table before done runs: done may start new transfers.
    auto node = transfers_.extract(t->id);
    // Keeps the transfer alive while done runs. A Cancel of this id from within done finds
    // nothing.
    std::unique_ptr<Transfer> owned = std::move(node.mapped());
    owned->done(std::move(owned->result));
    // What done left of the body goes back to the pool that Add took it from.
    pool_->Give(std::move(owned->result.body));
}

size_t HttpClient::Process() {
    if (multi_ == nullptr) return 0;
    // Cleared before any done runs: a request started by one comes too late for the perform below,
    // and the flag stays set for it.
    started_ = false;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    size_t finished = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer *t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&t));
        if (t != nullptr) {
            // The result is passed by value, because msg is no longer valid once Finish has
            // removed the handle.
            Finish(t, msg->data.result);
            ++finished;
        }
    }
    CloseEnded();
    return finished;
}

std::chrono::milliseconds HttpClient::Expire(std::chrono::milliseconds cap) {
    Clock::time_point now = Clock::now();
    // Collected first, as Finish takes entries out of the table that the loop walks.
    std::vector<uint64_t> late;
    Clock::time_point next = now + cap;
    for (auto &[id, t] : transfers_) {
        if (t->deadline <= now)
            late.push_back(id);
        else if (t->deadline < next)
            next = t->deadline;
    }
    // Looked up again: a done routine may have cancelled another late one.
    for (uint64_t id : late)
        if (auto it = transfers_.find(id); it != transfers_.end())
            Finish(it->second.get(), CURLE_OPERATION_TIMEDOUT);
    // The cast rounds down, so 1 ms is added to avoid waking too early: a deadline 2.7 ms away
    // gives 3. With no deadline before it, a cap of 1000 gives 1001.
    return std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
           std::chrono::milliseconds(1);
}

}  // namespace vupnp
