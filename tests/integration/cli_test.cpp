// The veldir command-line client end to end: the installed-style binary, on
// the real stack, against minidlna and gerbera serving a generated library
// inside this process's private network namespace, and against a small
// scripted peer of our own for the answers real servers never give (no
// answer at all, a second server with a similar name).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "replay.h"
#include "servers.h"

// Runs the client as a child process and judges it by its exit code, stdout and stderr. A test
// builds an argument list, passes it to Veldir, or to Client when it must signal the running
// process, and checks the Outcome, often parsed as JSON lines. The parameterised suites share one
// generated library and one running server per kind, held in a static map that SetUp fills on
// first use and TearDownTestSuite empties. The tests after them need no real server: they use the
// command line alone, a ScriptedPeer answering from its own thread, or a replay of captured
// answers.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using veldir_it::MediaLibrary;
using veldir_it::MediaServer;
using veldir_it::ServerKind;

// The paging test counts on this number: 40 tracks in pages of 7 make five full pages and a last
// one of 5, and its window needs at least 15 titles.
constexpr int kTracks = 40;  // four albums of ten
constexpr int kPhotos = 4;
constexpr int kVideos = 1;

// --- running the client -------------------------------------------------------

struct Outcome {
    // Stays -1 when there was no process to reap, so a failed start matches no expected code. A
    // child ended by SIGKILL gives 128 + 9 = 137.
    int exit = -1;  // the exit code, or 128 + signal
    std::string out;
    std::string err;
    // Text for a failed assertion. It leaves stdout out, so a test that needs that streams it
    // itself.
    std::string Show() const { return "exit " + std::to_string(exit) + "\nstderr: " + err; }
};

// One veldir process with its stdout and stderr read through pipes.
class Client {
  public:
    // Starts the process at once. The caller collects it with Wait, or else the destructor kills
    // it. A failed pipe or spawn throws nothing: pid_ is then -1 and Wait reports exit -1.
    explicit Client(const std::vector<std::string> &args) {
        int out[2], err[2];
        // Close-on-exec keeps these descriptors out of the children, except for the copies made on
        // 1 and 2 below. A stray write end held by another child would delay the end of file that
        // Wait reads up to.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // The client reads end of file at once instead of the test runner's own input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> argv = {VELDIR_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers lead into the strings of argv, so argv must stay unchanged until the
        // spawn has returned. The list ends with a null pointer, as exec requires.
        std::vector<char *> raw;
        for (std::string &a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        // posix_spawn returns an error number and leaves the pid unspecified on failure. Setting
        // -1 keeps the checks for pid_ > 0 in the other methods valid.
        if (posix_spawn(&pid_, VELDIR_CLI, &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its own write ends: while one is open, the read in Wait never
        // sees end of file.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // A client nobody waited for, for instance because an assertion left the test early, is killed
    // and reaped here. After Wait, pid_ is -1 and only the pipes remain to be closed.
    ~Client() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Does nothing once the process was reaped. The check matters, because kill with -1 addresses
    // every process the caller may signal.
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }

    // Reads until the process ends; kills it after `limit`.
    Outcome Wait(std::chrono::seconds limit = 90s) {
        Outcome run;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Both pipes are read in one loop. Reading stdout to its end first could hang: a client
        // blocked on a full stderr pipe would never close stdout.
        bool out_open = out_ >= 0, err_open = err_ >= 0;
        while (out_open || err_open) {
            // Computed anew in each round, so a client that keeps writing cannot stretch the
            // limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                kill(pid_, SIGKILL);
                // Put into stderr so that Show prints it. The exit code alone, 137, would not tell
                // who sent the signal.
                run.err += "\n[killed: still running after the test's limit]";
                break;
            }
            // poll ignores a negative descriptor and reports no events for it, so a closed pipe
            // drops out while index 0 stays stdout and index 1 stays stderr.
            pollfd fds[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
            if (poll(fds, 2, int(left.count())) < 0) break;
            char buf[65536];
            for (int i = 0; i < 2; ++i) {
                // A hang-up counts as readable: the read first returns what is still in the pipe,
                // then 0, which marks that side as closed.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? run.out : run.err).append(buf, size_t(n));
                } else {
                    (i == 0 ? out_open : err_open) = false;
                }
            }
        }
        // The pipes can close shortly before the process ends, so this waits for the end itself.
        // An exit with 3 gives 3; an end by SIGINT gives 128 + 2 = 130.
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // The pid is reaped and the system may use it again, so neither Signal nor the destructor
        // may touch it from here on.
        pid_ = -1;
        return run;
    }

  private:
    // -1 means that there is nothing to signal or reap: not started, failed to start, or already
    // waited for.
    pid_t pid_ = -1;
    // The read ends of the two pipes, owned by this object and kept open until the destructor,
    // even after Wait.
    int out_ = -1;
    int err_ = -1;
};

// One run from start to end under Wait's default limit of 90 seconds. The temporary Client lives
// until the Outcome has been returned.
Outcome Veldir(const std::vector<std::string> &args) {
    return Client(args).Wait();
}

// Parses each non-empty line by itself. A line that is not JSON makes parse throw, which gtest
// reports as a failure of the running test.
std::vector<json> JsonLines(const std::string &text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(json::parse(line));
    return lines;
}

// The leading number of a track number: gerbera writes the tag's "7/10".
int TrackNumber(const std::string &text) {
    // atoi stops at the first character that is no digit, so "7/10" gives 7. An empty text, as
    // Field returns for a missing value, gives 0.
    return atoi(text.c_str());
}

// Sort orders that each server honours, as seen here: gerbera 1.1.0 answers
// "+upnp:originalTrackNumber" in its own order.
bool SortsByTrack(ServerKind kind) {
    return kind != ServerKind::kGerbera;
}

// Gives "" both for a missing key and for a value that is not a string, so a comparison fails with
// a readable message instead of an exception. Numbers such as systemUpdateID must therefore be
// read directly.
std::string Field(const json &record, const char *name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Lowers each byte in place, so an offset found in the folded text is valid in the original too;
// ReadRequest and Serve rely on that. The cast keeps bytes above 127 from reaching tolower as
// negative numbers.
std::string Folded(std::string s) {
    for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// --- a scripted peer ----------------------------------------------------------

// A media server of our own on loopback, for what real servers never do. Its
// description is fetched through --url. By default it never answers an
// action: it reads each one and holds the connection open until it stops.
// With `answer_first`, it answers the first Browse with two tracks of five,
// and on the second says goodbye over SSDP instead of answering. It grants
// every subscription to its events and, right after the first, sends the
// property sets of `events` to its callback, one NOTIFY each, a quarter of
// a second apart.
class ScriptedPeer {
  public:
    // The thread starts last, when the port is known and the socket listens. Connections made
    // right after the constructor wait in the backlog until Serve accepts them. If the set-up
    // fails, no thread runs and port_ stays 0.
    ScriptedPeer(const std::string &name, const std::string &udn, bool answer_first = false,
                 std::vector<std::string> events = {})
        : name_(name), udn_(udn), answer_first_(answer_first), events_(std::move(events)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at 0, so the system picks a free one and getsockname reads it back.
        // Several peers can thus run side by side.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: held_ belongs to the server thread until the join, so its connections are
    // closed only afterwards. An idle thread sees stop_ within about 50 ms.
    ~ScriptedPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) close(fd);
        if (listener_ >= 0) close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/desc.xml"; }
    const std::string &udn() const { return udn_; }
    // The number of requests read so far that were neither GET nor a subscription. It can be asked
    // from the test's thread while the peer runs.
    int actions() const { return actions_; }

  private:
    std::string Description() const {
        // The same text answers every GET, whatever its path. The name and the UDN go in
        // unescaped, so they must hold no XML markup.
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
               "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
               "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
               "<friendlyName>" +
               name_ +
               "</friendlyName><manufacturer>veldir tests</manufacturer>"
               "<modelName>scripted peer</modelName><UDN>" +
               udn_ +
               "</UDN><serviceList><service>"
               "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
               "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
               "<SCPDURL>/cds.xml</SCPDURL><controlURL>" +
               base +
               "/control</controlURL>"
               "<eventSubURL>/events</eventSubURL></service></serviceList></device></root>";
    }

    // Result carries a whole XML document as text, which is why its markup is escaped once. The
    // answer does not depend on the request: 2 returned of 5 matches, so a client that wants the
    // full list has to ask again, and that second request sets off the goodbye.
    static std::string BrowseAnswer() {
        std::string didl;
        for (int i = 1; i <= 2; ++i)
            didl += "&lt;item id=&quot;p" + std::to_string(i) +
                    "&quot; parentID=&quot;0&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;"
                    "Peer Track " +
                    std::to_string(i) +
                    "&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.audioItem.musicTrack"
                    "&lt;/upnp:class&gt;&lt;/item&gt;";
        return "<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
               "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
               "<Result>&lt;DIDL-Lite "
               "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
               "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
               "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;" +
               didl +
               "&lt;/DIDL-Lite&gt;</Result><NumberReturned>2</NumberReturned>"
               "<TotalMatches>5</TotalMatches><UpdateID>1</UpdateID></u:BrowseResponse>"
               "</s:Body></s:Envelope>";
    }

    // Sends the SSDP departure for this peer's UDN and device type. The client must match the USN
    // with the server it is reading from.
    void SayGoodbye() const {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        to.sin_addr.s_addr = htonl(0xEFFFFFFA);  // 239.255.255.250
        const std::string type = "urn:schemas-upnp-org:device:MediaServer:1";
        const std::string notify =
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + type +
            "\r\nNTS: ssdp:byebye\r\nUSN: " + udn_ + "::" + type + "\r\n\r\n";
        // Datagrams can be lost, so the message goes out three times. A failed send is ignored.
        for (int i = 0; i < 3; ++i)
            (void)!sendto(fd, notify.data(), notify.size(), 0, reinterpret_cast<sockaddr *>(&to),
                          sizeof to);
        close(fd);
    }

    // Reads one request: the head, then as much body as Content-Length says.
    static std::string ReadRequest(int fd) {
        std::string request;
        char buf[8192];
        // npos until the end of the head has been seen, then the full length of the request in
        // bytes.
        size_t want = std::string::npos;
        // At most 100 rounds of up to 50 ms, so a sender that stalls holds the peer for about 5
        // seconds. What has arrived by then is returned.
        for (int i = 0; i < 100; ++i) {
            const size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos && want == std::string::npos) {
                // Only the head is searched, folded, so the header is found in any spelling and a
                // similar text in the body does not count.
                const size_t at = Folded(request.substr(0, head)).find("content-length:");
                // The 4 is the blank line's "\r\n\r\n" and the 15 the length of "content-length:".
                // With the head ending at offset 120 and a Content-Length of 300, the request is
                // complete at 424 bytes. Without the header it ends with the blank line.
                want =
                    head + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 15)));
            }
            if (want != std::string::npos && request.size() >= want) break;
            pollfd r{fd, POLLIN, 0};
            if (poll(&r, 1, 50) <= 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        return request;
    }

    // Sends each event to callback ("http://host:port/path") on a connection
    // of its own and waits for the answer.
    void SendEvents(const std::string &callback) const {
        const size_t host = callback.find("//") + 2, colon = callback.find(':', host),
                     path = callback.find('/', colon);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(std::stoi(callback.substr(colon + 1, path - colon - 1))));
        // The host named in the callback is not used. The connection goes to loopback, so the
        // client must be listening there.
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t seq = 0; seq < events_.size(); ++seq) {
            // Apart, so that each is told on its own: the stack joins the
            // notices that wait for the application into one.
            if (seq > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const std::string &body = events_[seq];
            // SEQ starts at 0 for the first event and goes up by one, as the loop index does. The
            // SID is the one that Serve gave in its answer to the subscription.
            const std::string notify = "NOTIFY " + callback.substr(path) +
                                       " HTTP/1.1\r\nNT: upnp:event\r\nNTS: upnp:propchange\r\n"
                                       "SID: uuid:scripted\r\nSEQ: " +
                                       std::to_string(seq) +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                write(fd, notify.data(), notify.size()) == ssize_t(notify.size())) {
                // Waits up to 2 seconds for the answer, whose content does not matter. Closing
                // earlier could cut the connection while the client still handles the event.
                pollfd r{fd, POLLIN, 0};
                char answer[256];
                if (poll(&r, 1, 2000) > 0) (void)!read(fd, answer, sizeof answer);
            }
            close(fd);
        }
    }

    // Takes over the descriptor and closes it after writing, in keeping with the Connection: close
    // header. The caller must not use it again.
    static void Reply(int fd, const std::string &body) {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!write(fd, answer.data(), answer.size());
        close(fd);
    }

    // One thread handles one connection at a time, so subscribed_ and held_ need no lock. Only
    // stop_ and actions_ are shared with the test's thread while this runs, and both are atomic.
    void Serve() {
        while (!stop_) {
            // The short poll bounds how long a set stop_ goes unnoticed when nobody connects.
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::string request = ReadRequest(fd);
            // rfind with position 0 can match only at the very start, so this is a test for a
            // prefix.
            if (request.rfind("GET ", 0) == 0) {
                Reply(fd, Description());
                continue;
            }
            if (request.rfind("SUBSCRIBE ", 0) == 0 || request.rfind("UNSUBSCRIBE ", 0) == 0) {
                // This answer goes out before any event, because the subscriber has to know the
                // SID that the events carry.
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nSID: uuid:scripted\r\nTIMEOUT: Second-1800\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!write(fd, answer.data(), answer.size());
                close(fd);
                const size_t at = Folded(request).find("\r\ncallback: <");
                // A request without a CALLBACK header, as for a renewal or an unsubscription,
                // brings no events. The flag limits them to the first subscription, so each peer
                // sends its list once.
                if (at != std::string::npos && !subscribed_) {
                    subscribed_ = true;
                    const size_t start = at + 14;
                    // Runs on the server thread, so no other request is accepted until every event
                    // has been sent.
                    SendEvents(request.substr(start, request.find('>', start) - start));
                }
                continue;
            }
            // Any other request counts as an action; its content is not looked at. Counting starts
            // at 1 and comes before the answer.
            const int action = ++actions_;
            if (answer_first_ && action == 1) {
                Reply(fd, BrowseAnswer());
                continue;
            }
            // Closing the connection would tell the client that something failed. Kept open, it
            // leaves the client waiting until its own timeout or the goodbye.
            held_.push_back(fd);
            if (answer_first_) SayGoodbye();
        }
    }

    std::string name_, udn_;
    bool answer_first_;
    std::vector<std::string> events_;
    bool subscribed_ = false;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> actions_{0};
    // Connections of unanswered actions, filled by the server thread and closed by the destructor
    // after the join.
    std::vector<int> held_;
    std::thread thread_;
};

// --- the fixture ----------------------------------------------------------------

// One generated library and one server per server kind, shared by its tests.
class CliTest : public ::testing::TestWithParam<ServerKind> {
  protected:
    // What the first SetUp of a kind left behind: a running server, a reason to skip, or an error.
    // Any of the three keeps later tests from trying the start again.
    struct Shared {
        std::unique_ptr<MediaLibrary> library;
        std::unique_ptr<MediaServer> server;
        std::string skip;  // why this kind cannot run here
        // Why generating the library or starting the server failed. It is kept so that each later
        // test of this kind fails with the same reason.
        std::string error;
    };
    // The map is shared with CliTreeTest, which derives from this class. A static inside a
    // function is built on first use.
    static std::map<ServerKind, Shared> &All() {
        static std::map<ServerKind, Shared> all;
        return all;
    }

    // Runs once per suite, after the tests of all its kinds. The server stops before its library
    // goes, since it serves those files. The map ends up empty, so the next suite starts servers
    // of its own.
    static void TearDownTestSuite() {
        for (auto &[kind, shared] : All()) {
            if (shared.server) shared.server->Stop();
            shared.server.reset();
            shared.library.reset();
        }
        All().clear();
    }

    void SetUp() override {
        Shared &s = All()[GetParam()];
        // True only for the first test of a kind. A step that fails leaves its pointer empty,
        // which skips the next step and leads to the assertion below.
        if (!s.server && s.skip.empty() && s.error.empty()) {
            s.skip = veldir_it::WhyNotRunnable(GetParam());
            if (s.skip.empty())
                s.library = MediaLibrary::Generate(kTracks, &s.error, kPhotos, kVideos);
            if (s.library) s.server = MediaServer::Start(GetParam(), *s.library, &s.error);
        }
        // After a skip or a fatal failure in SetUp gtest does not run the test body, so the tests
        // may use library_ and server_ without checking them.
        if (!s.skip.empty()) GTEST_SKIP() << s.skip;
        ASSERT_TRUE(s.server) << "the server did not start: " << s.error;
        library_ = s.library.get();
        server_ = s.server.get();
    }

    // Options that reach the server directly as well as by SSDP, so that a
    // test does not depend on how soon an announcement is heard.
    std::vector<std::string> Reach() const { return {"--url", server_->description_url()}; }
    // Reach's options come first, because args may start with further general options such as
    // --json and then goes on with the command.
    Outcome Ask(std::vector<std::string> args) const {
        std::vector<std::string> all = Reach();
        all.insert(all.end(), args.begin(), args.end());
        return Veldir(all);
    }

    // Finds the id this server gave to the container with this path of titles. A failed lookup is
    // recorded without ending the test, as a fatal assertion cannot be used in a function that
    // returns a value; the id is then "".
    std::string Container(const std::vector<std::string> &titles) const {
        std::string error;
        auto id = server_->FindContainer(titles, &error);
        EXPECT_TRUE(id) << error;
        return id.value_or("");
    }

    std::vector<const json *> Tracks() const { return library_->Files("object.item.audioItem"); }

    // Both pointers are borrowed from the shared map and hold until the suite's teardown.
    const MediaLibrary *library_ = nullptr;
    MediaServer *server_ = nullptr;
};

// Names the test instances after the server kind. gtest needs these names to be distinct and made
// of letters, digits or underscores.
std::string KindName(const ::testing::TestParamInfo<ServerKind> &info) {
    return veldir_it::KindName(info.param);
}

// --- servers --------------------------------------------------------------------

TEST_P(CliTest, ServersListsTheServerFromItsAnnouncement) {
    // Called without --url, unlike Ask, so the server can be found only through SSDP.
    Outcome table = Veldir({"servers", "--wait", "4"});
    ASSERT_EQ(table.exit, 0) << table.Show();
    EXPECT_THAT(table.out, HasSubstr(server_->friendly_name()));
    EXPECT_THAT(table.out, HasSubstr(server_->udn()));
    // Without --wait, until the answers to the first search are in.
    Outcome first = Veldir({"servers"});
    ASSERT_EQ(first.exit, 0) << first.Show();
    EXPECT_THAT(first.out, HasSubstr(server_->udn()));

    Outcome lines = Ask({"--json", "servers", "--wait", "2"});
    ASSERT_EQ(lines.exit, 0) << lines.Show();
    bool found = false;
    for (const json &line : JsonLines(lines.out)) {
        EXPECT_EQ(Field(line, "type"), "server");
        // Servers of the suite's other kinds may be running at the same time, so lines about them
        // are passed over.
        if (Field(line, "udn") != server_->udn()) continue;
        found = true;
        EXPECT_EQ(Field(line, "friendlyName"), server_->friendly_name());
        EXPECT_EQ(Field(line, "address"), server_->address());
    }
    EXPECT_TRUE(found) << lines.out;
}

TEST_P(CliTest, WatchReportsArrivalAndEndsOnInterrupt) {
    // A Client instead of Ask, since the command runs until it is interrupted and the test needs
    // the process to signal it.
    Client watch(std::vector<std::string>{"--url", server_->description_url(), "--json", "servers",
                                          "--watch"});
    // Time for the client to start, fetch the description and print the arrival. An interrupt
    // before that would leave no event to find.
    std::this_thread::sleep_for(3s);
    watch.Signal(SIGINT);
    Outcome run = watch.Wait(30s);
    // Exit 0, not 130: the client has to handle SIGINT and end in good order by itself.
    EXPECT_EQ(run.exit, 0) << run.Show();
    bool added = false;
    for (const json &line : JsonLines(run.out))
        added |= Field(line, "event") == "added" && Field(line, "udn") == server_->udn();
    EXPECT_TRUE(added) << run.out;
}

// --- ls and info ------------------------------------------------------------------

TEST_P(CliTest, LsReadsEveryPageInBothSortOrders) {
    const std::string audio = Container(server_->traits().all_audio);
    // A multiset, so that a page read twice or a lost duplicate shows as a difference in number,
    // whatever the order.
    std::multiset<std::string> expected;
    for (const json *t : Tracks()) expected.insert((*t)["title"].get<std::string>());

    std::map<std::string, std::vector<json>> by_sort;
    for (const char *sort : {"title", "track"}) {
        // Pages of 7: six requests for forty tracks, the last one short.
        Outcome run = Ask({"--json", "ls", server_->udn(), audio, "--page", "7", "--sort", sort});
        ASSERT_EQ(run.exit, 0) << run.Show();
        by_sort[sort] = JsonLines(run.out);
        std::multiset<std::string> titles;
        for (const json &r : by_sort[sort]) titles.insert(Field(r, "title"));
        EXPECT_EQ(titles, expected) << "sorted by " << sort;
    }
    std::vector<std::string> titles;
    for (const json &r : by_sort["title"]) titles.push_back(Field(r, "title"));
    auto folded = [](std::string s) {
        for (char &c : s) c = char(tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Either order will do, as servers differ in how they compare: "Zoo" before "apple" passes the
    // first check by bytes, "apple" before "Zoo" the second without regard to case.
    EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end()) ||
                std::is_sorted(titles.begin(), titles.end(),
                               [&](const std::string &a, const std::string &b) {
                                   return folded(a) < folded(b);
                               }))
        << ::testing::PrintToString(titles);
    std::vector<int> numbers;
    for (const json &r : by_sort["track"])
        numbers.push_back(TrackNumber(Field(r, "originalTrackNumber")));
    // Only the order depends on the server. That the list is complete was checked above for both
    // sorts.
    if (SortsByTrack(GetParam())) {
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()))
            << ::testing::PrintToString(numbers);
    }

    // One window of the title order, read in pages of 4.
    Outcome window = Ask({"--json", "ls", server_->udn(), audio, "--sort", "title", "--start", "5",
                          "--count", "10", "--page", "4"});
    ASSERT_EQ(window.exit, 0) << window.Show();
    std::vector<std::string> part;
    for (const json &r : JsonLines(window.out)) part.push_back(Field(r, "title"));
    // Start 5 and count 10 mean the indexes 5 to 14, counted from 0. Ten is no multiple of 4, so a
    // client that did not cut its last page would print twelve titles.
    EXPECT_EQ(part, std::vector<std::string>(titles.begin() + 5, titles.begin() + 15));
}

TEST_P(CliTest, InfoShowsEveryFieldAndResourceOfATrack) {
    const std::string audio = Container(server_->traits().all_audio);
    Outcome list = Ask({"--json", "ls", server_->udn(), audio});
    ASSERT_EQ(list.exit, 0) << list.Show();
    const std::vector<json> tracks = JsonLines(list.out);
    ASSERT_FALSE(tracks.empty());
    // Object ids are the server's own, so the test takes one from a listing instead of assuming
    // it.
    const std::string id = Field(tracks.front(), "id");

    Outcome info = Ask({"--json", "info", server_->udn(), id});
    ASSERT_EQ(info.exit, 0) << info.Show();
    const std::vector<json> lines = JsonLines(info.out);
    ASSERT_EQ(lines.size(), 1u) << info.out;
    const json &r = lines.front();
    // Which track comes first is up to the server, so its entry in the manifest is looked up by
    // title.
    const json *file = library_->ByTitle(Field(r, "title"));
    ASSERT_NE(file, nullptr) << r.dump();
    EXPECT_EQ(Field(r, "type"), "music_track");
    EXPECT_EQ(Field(r, "id"), id);
    EXPECT_EQ(Field(r, "artist"), (*file)["artist"].get<std::string>());
    EXPECT_EQ(Field(r, "album"), (*file)["album"].get<std::string>());
    EXPECT_EQ(TrackNumber(Field(r, "originalTrackNumber")), (*file)["track"].get<int>());
    ASSERT_FALSE(r["resources"].empty());
    EXPECT_THAT(Field(r["resources"][0], "protocolInfo"),
                HasSubstr((*file)["mime"].get<std::string>()));
    EXPECT_THAT(Field(r["resources"][0], "url"), HasSubstr("http://"));

    // The person's view of the same object: one line per field and resource.
    Outcome text = Ask({"info", server_->udn(), id});
    ASSERT_EQ(text.exit, 0) << text.Show();
    EXPECT_THAT(text.out, HasSubstr("title"));
    EXPECT_THAT(text.out, HasSubstr(Field(r, "title")));
    EXPECT_THAT(text.out, HasSubstr("resource 1"));
}

// --- search and track -------------------------------------------------------------

TEST_P(CliTest, SearchFindsEachTypeOrSaysThereIsNoSearch) {
    struct Case {
        const char *type;
        const char *text;
        const char *record_type;
    };
    // The texts are in lower case because they are compared with folded names below. Each must
    // occur in the library, which is checked before the results are compared.
    const Case cases[] = {
        {"album", "rock", "container"},     {"artist", "band", "container"},
        {"track", "river", "music_track"},  {"any", "strings", "music_track"},
        {"video", "holiday", "video_item"}, {"photo", "beach", "photo"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        Outcome run = Ask({"--json", "search", server_->udn(), c.type, c.text});
        // A server without Search must give the same clear refusal for every type: its own exit
        // code, a message, and nothing on stdout.
        if (!server_->traits().has_search) {
            EXPECT_EQ(run.exit, 7) << run.Show();
            EXPECT_THAT(run.err, HasSubstr("has no Search action"));
            EXPECT_TRUE(run.out.empty()) << run.out;
            continue;
        }
        ASSERT_EQ(run.exit, 0) << run.Show();
        std::multiset<std::string> found;
        for (const json &r : JsonLines(run.out)) {
            EXPECT_EQ(Field(r, "type"), c.record_type) << r.dump();
            found.insert(Field(r, "title"));
        }
        // What the library holds that the search must find.
        std::multiset<std::string> expected;
        const std::string text = c.text;
        if (std::string(c.type) == "album" || std::string(c.type) == "artist") {
            const char *key = std::string(c.type) == "album" ? "album" : "artist";
            // A set, because an artist with two albums appears twice in the manifest but should be
            // found as one container.
            std::set<std::string> names;
            for (const json &a : library_->manifest()["albums"])
                if (Folded(a[key].get<std::string>()).find(text) != std::string::npos)
                    names.insert(a[key].get<std::string>());
            expected.insert(names.begin(), names.end());
        } else {
            // Album and artist were handled above, so what falls through to audioItem here is
            // "track" and "any".
            const std::string prefix = std::string(c.type) == "video"   ? "object.item.videoItem"
                                       : std::string(c.type) == "photo" ? "object.item.imageItem"
                                                                        : "object.item.audioItem";
            for (const json *f : library_->Files(prefix)) {
                std::string hay = Folded((*f)["title"].get<std::string>());
                // For "any" the text may be in the title, the artist or the album. The line breaks
                // keep a match from running from one field into the next.
                if (std::string(c.type) == "any")
                    hay += "\n" + Folded((*f)["artist"].get<std::string>()) + "\n" +
                           Folded((*f)["album"].get<std::string>());
                if (hay.find(text) != std::string::npos)
                    expected.insert((*f)["title"].get<std::string>());
            }
        }
        // Without this check, a case with no match in the library would pass by comparing two
        // empty sets.
        ASSERT_FALSE(expected.empty()) << "the library holds nothing for this case";
        EXPECT_EQ(found, expected);
    }
}

TEST_P(CliTest, TrackFindsTheExactTitleNarrowedByArtistAndAlbum) {
    // A title without markup: minidlna compares the criteria with titles it
    // stores escaped.
    const json *pick = nullptr;
    // There is no break, so the last track that fits is taken; any of them would do.
    for (const json *t : Tracks())
        if ((*t)["title"].get<std::string>().find_first_of("&<>\"'") == std::string::npos &&
            (*t)["album"].get<std::string>().find_first_of("&<>\"'") == std::string::npos &&
            (*t)["artist"].get<std::string>().find_first_of("&<>\"'") == std::string::npos)
            pick = t;
    ASSERT_NE(pick, nullptr);
    const std::string title = (*pick)["title"], artist = (*pick)["artist"],
                      album = (*pick)["album"];
    // Exactly one hit is expected for each of these, the empty one included, so the picked title
    // must be unique in the library.
    const std::vector<std::vector<std::string>> narrowings = {
        {}, {"--artist", artist}, {"--album", album}, {"--artist", artist, "--album", album}};
    for (const auto &narrow : narrowings) {
        std::vector<std::string> args = {"--json", "track", server_->udn(), "--title", title};
        args.insert(args.end(), narrow.begin(), narrow.end());
        Outcome run = Ask(args);
        if (!server_->traits().has_search) {
            EXPECT_EQ(run.exit, 7) << run.Show();
            continue;
        }
        ASSERT_EQ(run.exit, 0) << run.Show();
        const std::vector<json> found = JsonLines(run.out);
        ASSERT_EQ(found.size(), 1u) << run.out;
        EXPECT_EQ(Field(found[0], "title"), title);
        EXPECT_EQ(Field(found[0], "artist"), artist);
    }
    if (!server_->traits().has_search) return;
    // A search without a match is not an error: exit 0, empty stdout, and a note on stderr.
    Outcome none = Ask({"track", server_->udn(), "--title", title, "--artist", "Nobody At All"});
    EXPECT_EQ(none.exit, 0) << none.Show();
    EXPECT_TRUE(none.out.empty()) << none.out;
    EXPECT_THAT(none.err, HasSubstr("nothing found"));
}

// --- tree -------------------------------------------------------------------------

TEST_P(CliTest, TreeJsonHoldsTheWholeLibrary) {
    Outcome run = Ask({"--json", "tree", server_->udn(), "--page", "25"});
    ASSERT_EQ(run.exit, 0) << run.Show();
    const std::vector<json> rows = JsonLines(run.out);
    ASSERT_FALSE(rows.empty());

    // Depth first: each row's parent is the nearest row one level up.
    std::vector<std::string> open;  // the container ids along the current path
    for (const json &row : rows) {
        const int depth = row["depth"].get<int>();
        // A row may go at most one level deeper than the row before it. The path is empty at
        // first, so the first row must have depth 0.
        ASSERT_LE(size_t(depth), open.size()) << row.dump();
        // Cuts the path back to this row's ancestors. For depths 0, 1, 2, 1 the path holds three
        // ids after the third row; the fourth cuts it to one, and its parent is the row at depth
        // 0.
        open.resize(size_t(depth));
        if (depth > 0) {
            EXPECT_EQ(Field(row, "parentID"), open.back()) << row.dump();
        }
        open.push_back(Field(row, "id"));
    }

    // Every file of the manifest, with what the server should report for it.
    std::map<std::string, const json *> by_title;
    // A file can appear below several containers; emplace keeps the first row with its title. The
    // pointers lead into rows, which must not change after this.
    for (const json &row : rows)
        if (Field(row, "type") != "container") by_title.emplace(Field(row, "title"), &row);
    for (const json &file : library_->manifest()["files"]) {
        std::string title = file["title"];
        // Photos and videos carry no title tag; gerbera names them by file.
        if (server_->traits().untagged_title_keeps_extension && !file["artist"].is_string()) {
            const std::string path = file["path"];
            title = path.substr(path.rfind('/') + 1);
        }
        SCOPED_TRACE(title);
        auto it = by_title.find(title);
        ASSERT_NE(it, by_title.end()) << "not in the tree";
        const json &row = *it->second;
        const std::string cls = file["class"];
        // The last part of the class is cut off, so "object.item.audioItem.musicTrack" asks only
        // for "object.item.audioItem" and a server may choose another subclass.
        EXPECT_THAT(Field(row, "upnpClass"), ::testing::StartsWith(cls.substr(0, cls.rfind('.'))));
        if (file["artist"].is_string()) {
            EXPECT_EQ(Field(row, "artist"), file["artist"].get<std::string>());
            EXPECT_EQ(Field(row, "album"), file["album"].get<std::string>());
            EXPECT_EQ(TrackNumber(Field(row, "originalTrackNumber")), file["track"].get<int>());
        }
        if (file["resolution"].is_string()) {
            // One resource with the file's resolution is enough, since a server may offer other
            // sizes of the same picture.
            bool has = false;
            for (const json &res : row["resources"])
                has |= Field(res, "resolution") == file["resolution"].get<std::string>();
            EXPECT_TRUE(has) << row.dump();
        }
    }

    // The same walk for a person: aligned columns, a header first.
    Outcome text = Ask({"tree", server_->udn(), "--depth", "2"});
    ASSERT_EQ(text.exit, 0) << text.Show();
    EXPECT_EQ(text.out.rfind("ID ", 0), 0u) << text.out;
}

// --- errors -----------------------------------------------------------------------

TEST_P(CliTest, UnknownObjectIsAUpnpErrorWithItsMeaning) {
    // The servers differ in the code they give for an unknown object, so it comes from their
    // traits.
    const std::string code = std::to_string(server_->traits().unknown_object_error);
    for (const char *command : {"ls", "info"}) {
        // Numeric: gerbera reads a name that is not a number as the root.
        Outcome run = Ask({command, server_->udn(), "987654321"});
        EXPECT_EQ(run.exit, 6) << command << ": " << run.Show();
        EXPECT_THAT(run.err, HasSubstr("UPnP error " + code + " ("));
        // Exactly one line break: the error must be a single complete line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_P(CliTest, ServerNotFoundListsWhatWasFound) {
    Outcome run = Ask({"--timeout", "3", "ls", "no such server here"});
    EXPECT_EQ(run.exit, 4) << run.Show();
    EXPECT_THAT(run.err, HasSubstr("no server matches \"no such server here\""));
    // The real server was reached through --url, so it must be listed among those found although
    // its name did not match.
    EXPECT_THAT(run.err, HasSubstr(server_->udn()));
}

TEST_P(CliTest, AmbiguousNameListsTheCandidates) {
    // The twin's name begins with the real server's whole name, so the first four characters match
    // both servers.
    ScriptedPeer twin(server_->friendly_name() + " twin",
                      "uuid:7e1d0000-0000-4000-8000-0000000071e1");
    const std::string part = server_->friendly_name().substr(0, 4);
    Outcome run = Veldir(
        {"--url", server_->description_url(), "--url", twin.url(), "--timeout", "5", "ls", part});
    EXPECT_EQ(run.exit, 5) << run.Show();
    EXPECT_THAT(run.err, HasSubstr(server_->udn()));
    EXPECT_THAT(run.err, HasSubstr(twin.udn()));
    // The whole name picks the real server out of the two.
    Outcome whole = Veldir(
        {"--url", server_->description_url(), "--url", twin.url(), "ls", server_->friendly_name()});
    // The whole name is also a part of the twin's name. A client that looked only for partial
    // matches would find two servers here and exit with 5.
    EXPECT_EQ(whole.exit, 0) << whole.Show();
}

INSTANTIATE_TEST_SUITE_P(Servers, CliTest,
                         ::testing::Values(ServerKind::kMinidlna, ServerKind::kGerbera), KindName);

// --- the tree read ahead ---------------------------------------------------------

// The same servers, rygel too, for what every server must give alike.
class CliTreeTest : public CliTest {};

TEST_P(CliTreeTest, TreeReadAheadIsTheTreeReadOneRequestAfterAnother) {
    const std::vector<std::vector<std::string>> variants = {
        {"tree", server_->udn()},
        {"--json", "tree", server_->udn(), "--page", "4"},
        {"tree", server_->udn(), "--depth", "3", "--sort", "title", "--page", "7"},
    };
    for (const std::vector<std::string> &args : variants) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // One request in flight gives the reference. The plain call uses the client's default
        // number, and both must print the same text.
        std::vector<std::string> one_by_one = {"--in-flight", "1"};
        one_by_one.insert(one_by_one.end(), args.begin(), args.end());
        const Outcome ahead = Ask(args);
        const Outcome sequential = Ask(one_by_one);
        ASSERT_EQ(ahead.exit, 0) << ahead.Show();
        EXPECT_EQ(ahead.exit, sequential.exit);
        // Guards against two outputs that are equal only because both are nearly empty.
        EXPECT_GT(std::count(ahead.out.begin(), ahead.out.end(), '\n'), 20) << ahead.out;
        // Compared with == inside EXPECT_TRUE so that a failure prints both trees as plain text
        // with their line breaks.
        EXPECT_TRUE(ahead.out == sequential.out) << "read ahead:\n"
                                                 << ahead.out << "\none after another:\n"
                                                 << sequential.out;
        EXPECT_EQ(ahead.err, sequential.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CliTreeTest,
                         ::testing::Values(ServerKind::kMinidlna, ServerKind::kGerbera,
                                           ServerKind::kRygel),
                         KindName);

// --- the scripted peer alone ---------------------------------------------------

// --- the command line alone ---------------------------------------------------

TEST(CliPeerTest, BadCommandLineIsOneLineAndTheUsageCode) {
    // In turn: no command, an unknown option, ls without a server, a page size of 0, and a search
    // type that does not exist.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--bogus", "servers"}, {"ls"}, {"ls", "x", "--page", "0"}, {"search", "x", "y", "z"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome run = Veldir(args);
        EXPECT_EQ(run.exit, 2) << run.Show();
        EXPECT_EQ(run.err.rfind("veldir: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    Outcome help = Veldir({"--help"});
    EXPECT_EQ(help.exit, 0) << help.Show();
    EXPECT_THAT(help.out, HasSubstr("still scanning"));
}

// The peer's events as veldir watch prints them, for a person and as JSON.
TEST(CliPeerTest, WatchPrintsEachChangeUntilInterrupted) {
    const auto set = [](const std::string &properties) {
        return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">" + properties +
               "</e:propertyset>";
    };
    // ContainerUpdateIDs lists ids and numbers in turn, with a backslash before a comma that
    // belongs to an id. The first event thus means 0 at 7 and "a,b" at 6. The second names no
    // containers.
    const std::vector<std::string> events = {
        set("<e:property><SystemUpdateID>7</SystemUpdateID></e:property>"
            "<e:property><ContainerUpdateIDs>0,7,a\\,b,6</ContainerUpdateIDs></e:property>"),
        set("<e:property><SystemUpdateID>9</SystemUpdateID></e:property>"),
    };
    for (bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "JSON" : "text");
        // A new peer for each round, since a peer sends its events only once.
        ScriptedPeer peer("veldir watched peer", "uuid:7e1d0000-0000-4000-8000-00000000a7c4", false,
                          events);
        std::vector<std::string> args = {"--url", peer.url(), "watch", peer.udn()};
        if (as_json) args.insert(args.begin(), "--json");
        Client watch(args);
        // Has to cover the start, the subscription and both events, the second of which comes a
        // quarter of a second after the first.
        std::this_thread::sleep_for(3s);
        watch.Signal(SIGINT);
        const Outcome run = watch.Wait(30s);
        EXPECT_EQ(run.exit, 0) << run.Show();
        if (as_json) {
            const std::vector<json> lines = JsonLines(run.out);
            ASSERT_EQ(lines.size(), 2u) << run.out;
            EXPECT_EQ(Field(lines[0], "event"), "changed");
            EXPECT_EQ(Field(lines[0], "udn"), peer.udn());
            // A JSON number, so it is read directly; Field would return "" for it.
            EXPECT_EQ(lines[0]["systemUpdateID"], 7);
            EXPECT_EQ(lines[0]["containers"],
                      json::parse(R"([{"id":"0","updateID":7},{"id":"a,b","updateID":6}])"));
            EXPECT_EQ(lines[1]["systemUpdateID"], 9);
            // An event without containers must still give an empty array, so that readers of the
            // JSON find the key in every line.
            EXPECT_EQ(lines[1]["containers"], json::array());
            // The time itself differs from run to run, so only the length of its text is checked.
            EXPECT_EQ(Field(lines[1], "time").size(), 24u) << Field(lines[1], "time");
        } else {
            EXPECT_THAT(run.out, HasSubstr("  SystemUpdateID 7  0=7, a,b=6\n"));
            EXPECT_THAT(run.out, HasSubstr("  SystemUpdateID 9  no containers named\n"));
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
        }
    }
}

TEST(CliPeerTest, ServerThatNeverAnswersTimesOut) {
    ScriptedPeer silent("veldir silent peer", "uuid:7e1d0000-0000-4000-8000-00000000517e");
    const auto before = std::chrono::steady_clock::now();
    Outcome run = Veldir({"--url", silent.url(), "--timeout", "2", "ls", silent.udn()});
    EXPECT_EQ(run.exit, 8) << run.Show();
    EXPECT_THAT(run.err, HasSubstr("in time"));
    // Exactly one request: after a timeout the client must not send the action again.
    EXPECT_EQ(silent.actions(), 1);
    // Well above the timeout of 2 seconds, to allow for a slow machine, yet below the 90 seconds
    // after which Wait would kill the client.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

// minidlna's captured answers replayed, once as it wrote them and once with
// numeric character references (&#34; around every attribute value,
// &amp;#39; for a title's apostrophe): the same tree below the root, and the
// same album with its titles as the server meant them.
TEST(CliPeerTest, TreeBelowTheRootOfAServerWritingNumericReferences) {
    stack_test::ReplayedServer named("minidlna", std::nullopt);
    stack_test::ReplayedServer numeric("minidlna", veldir_test::References::kBoth);
    // Runs tree on either replayed server with the same options, so that outputs can differ only
    // through the answers. Further arguments go at the end, such as the object to start from.
    const auto tree = [](const stack_test::ReplayedServer &server,
                         const std::vector<std::string> &args) {
        std::vector<std::string> all = {
            "--url", server.description_url(), "--timeout", "20", "tree", server.udn()};
        all.insert(all.end(), args.begin(), args.end());
        return Veldir(all);
    };
    const Outcome as_named = tree(named, {});
    // Fatal, because the next comparison would prove nothing if both runs had failed alike.
    ASSERT_EQ(as_named.exit, 0) << as_named.Show();
    const Outcome as_numeric = tree(numeric, {});
    ASSERT_EQ(as_numeric.exit, 0) << as_numeric.Show();
    EXPECT_EQ(as_numeric.out, as_named.out);
    // Below the root: Pictures and Video hold containers of their own.
    EXPECT_THAT(as_numeric.out, HasSubstr("Date Taken"));
    EXPECT_THAT(as_numeric.out, HasSubstr("All Video"));
    // The same containers asked for, in the order the requests in flight took.
    EXPECT_THAT(numeric.Browsed(), ::testing::UnorderedElementsAreArray(named.Browsed()));

    const Outcome album = tree(numeric, {"1$7$0"});
    ASSERT_EQ(album.exit, 0) << album.Show();
    EXPECT_EQ(album.out, tree(named, {"1$7$0"}).out);
    // The comparison above would also hold if both outputs carried the same wrong text, so the
    // titles are checked as a person should read them, with apostrophe, quotes and angle brackets.
    for (const char *title : {"Don't Stop", "She said \"Hello\"", "Less <than> More"})
        EXPECT_THAT(album.out, HasSubstr(title));
}

TEST(CliPeerTest, ServerLeavingDuringTheWalkKeepsWhatWasRead) {
    // With the last argument true, the peer answers the first Browse with 2 tracks of 5 and says
    // goodbye at the second.
    ScriptedPeer leaving("veldir leaving peer", "uuid:7e1d0000-0000-4000-8000-0000000011fe", true);
    Outcome run = Veldir(
        {"--url", leaving.url(), "--timeout", "20", "--json", "ls", leaving.udn(), "--page", "2"});
    // 9, not the 8 of a timeout: the goodbye must end the wait for the open request before the 20
    // seconds are over.
    EXPECT_EQ(run.exit, 9) << run.Show();
    EXPECT_THAT(run.err, HasSubstr("left the network"));
    const std::vector<json> read = JsonLines(run.out);
    // The two tracks of the first answer must be printed although the command fails afterwards.
    ASSERT_EQ(read.size(), 2u) << run.out;
    EXPECT_EQ(Field(read[1], "title"), "Peer Track 2");
}

}  // namespace
