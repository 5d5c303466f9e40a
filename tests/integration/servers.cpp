/*
 * Runs real media servers as child processes for tests: it generates a library, writes a server's
 * configuration into a temporary folder, starts the server and hands it out once it has answered
 * and indexed that library. MediaServer::Start drives the path: Launch sets the address, UDN and
 * pid, WaitForDescription learns the control URL from the description, and WaitForScan browses
 * through that URL until the counts match the manifest. Each step needs what the one before it
 * stored in the object. The differences between servers come from one table of traits and from the
 * switch in Launch. Stop and the destructors undo processes, network changes and folders.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "xml_escape.h"

namespace veldir_it {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The veth pair that gerbera needs: it refuses loopback interfaces. Both ends
// stay in this namespace; gerbera binds to the first.
constexpr const char *kVethServer = "vd0";
constexpr const char *kVethPeer = "vd1";
// EnsureVethPair gives both addresses out as /24, so the two ends share a subnet. A server on the
// pair is bound to the first, and its URLs are built from it.
constexpr const char *kVethServerAddress = "10.77.0.1";
constexpr const char *kVethPeerAddress = "10.77.0.2";

// The table is built on first use and lives until the process ends, so references to its rows stay
// valid. In all_audio, all_photos and all_videos the last title is the container whose child count
// WaitForScan compares, and the titles before it are the way there from the root. A wrong title
// here shows up as a scan that never finishes.
const std::vector<ServerTraits> &AllTraits() {
    static const std::vector<ServerTraits> table = {
        {.kind = ServerKind::kMinidlna,
         .name = "minidlna",
         .program = "minidlnad",
         .first_port = 8200,
         .has_search = true,
         .crashes_on_album_search = false,
         .exact_match_of_markup = false,
         .untagged_title_keeps_extension = false,
         .photo_class = "object.item.imageItem.photo",
         .unknown_object_error = 701,
         .byebye_before_alive = false,
         .keeps_connections = false,
         .root_titles = {"Browse Folders", "Music", "Pictures", "Video"},
         .all_audio = {"Music", "All Music"},
         .albums = "Album",
         .all_photos = {"Pictures", "All Pictures"},
         .all_videos = {"Video", "All Video"}},
        // gerbera 1.1.0 has no Search action and answers every fault with 501.
        {.kind = ServerKind::kGerbera,
         .name = "gerbera",
         .program = "gerbera",
         .first_port = 49152,
         .has_search = false,
         .crashes_on_album_search = false,
         .exact_match_of_markup = false,
         .untagged_title_keeps_extension = true,
         .photo_class = "object.item.imageItem",
         .unknown_object_error = 501,
         .byebye_before_alive = false,
         .keeps_connections = false,
         .root_titles = {"Audio", "PC Directory", "Photos", "Video"},
         .all_audio = {"Audio", "All Audio"},
         .albums = "Albums",
         .all_photos = {"Photos", "All Photos"},
         .all_videos = {"Video", "All Video"}},
        {.kind = ServerKind::kRygel,
         .name = "rygel",
         .program = "rygel",
         .first_port = 49160,
         .has_search = true,
         .crashes_on_album_search = true,
         .exact_match_of_markup = true,
         .untagged_title_keeps_extension = false,
         .photo_class = "object.item.imageItem.photo",
         .unknown_object_error = 701,
         .byebye_before_alive = true,
         .keeps_connections = true,
         .root_titles = {"Files & Folders", "Music", "Pictures", "Playlists", "Videos"},
         .all_audio = {"Music", "All"},
         .albums = "Album",
         .all_photos = {"Pictures", "All"},
         .all_videos = {"Videos", "All"}},
    };
    return table;
}

// Returns the full path of the first executable match, or an empty string. The system folders come
// after PATH because servers and network tools may sit in an sbin folder that the caller's PATH
// leaves out. Callers need the full path, since SpawnProcess uses execve, which does not search
// PATH.
std::string FindProgram(const std::string &name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Replaces the whole file. A path that cannot be opened leaves the stream failed, and the cast
// turns that into false.
bool WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0. A file that cannot be opened gives an empty string, which the callers handle
// as missing content: OthersInGroup skips the process, and the JSON parser in Generate throws.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Undoes exactly one level of escaping in a single pass. For "&amp;lt;" the first five characters
// become "&", the scan goes on behind them, and the result is "&lt;", not "<". BrowseChildren
// relies on this, as its titles are escaped twice. Other entities and a lone "&" are copied as
// they stand.
std::string XmlUnescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto &[entity, c] : kEntities) {
                if (text.substr(i, entity.size()) == entity) {
                    out += c;
                    i += entity.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The text of the first <name>...</name> in xml from `from` on, or nothing.
std::optional<std::string> ElementText(std::string_view xml, std::string_view name, size_t from = 0,
                                       size_t *end = nullptr) {
    // The opening tag has to match to its ">", so an element with attributes is not found, and
    // asking for "service" does not stop at "<serviceType>" or "<serviceList>". The text comes
    // back still escaped. *end is set only on success, to the position behind the closing tag,
    // from where a caller can look for the next element.
    std::string open = "<" + std::string(name) + ">";
    std::string close = "</" + std::string(name) + ">";
    size_t a = xml.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = xml.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    if (end) *end = b + close.size();
    return std::string(xml.substr(a + open.size(), b - a - open.size()));
}

std::optional<std::string> AttributeValue(std::string_view tag, std::string_view name) {
    // The leading space keeps a name from matching the tail of a longer one, as "id" would in
    // "refid=". Only values in double quotes are found.
    std::string key = " " + std::string(name) + "=\"";
    size_t a = tag.find(key);
    if (a == std::string_view::npos) return std::nullopt;
    a += key.size();
    size_t b = tag.find('"', a);
    if (b == std::string_view::npos) return std::nullopt;
    return XmlUnescape(tag.substr(a, b - a));
}

std::string ResolveUrl(const std::string &base, const std::string &ref) {
    if (ref.rfind("http://", 0) == 0) return ref;
    auto parsed = ParseHttpUrl(base);
    if (!parsed) return ref;
    std::string root = "http://" + parsed->host + ":" + std::to_string(parsed->port);
    if (!ref.empty() && ref[0] == '/') return root + ref;
    std::string dir = parsed->path.substr(0, parsed->path.rfind('/') + 1);
    return root + dir + ref;
}

// Counts launches of all kinds in this process and never goes down, so each launch gets a port
// offset and a generated UDN of its own, even after earlier servers have stopped.
std::atomic<int> g_starts{0};

// Child-process plumbing. Everything the child needs is prepared before
// fork(): the test process may already run the stack's threads.
struct Spawn {
    std::vector<std::string> argv, env;
    std::string cwd, log;
};

// Starts argv[0], which must be a full path, as the leader of a new process group, and returns its
// pid or -1 if fork failed. A failure after the fork shows only as the child's exit status: 125 if
// the parent is already gone, 126 for a bad working folder, 127 if the program cannot be run.
// Linux ties the death signal to the forking thread, so that thread has to live as long as the
// server should.
pid_t SpawnProcess(const Spawn &launch, int out_fd) {
    std::vector<char *> argv, envp;
    for (const auto &a : launch.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto &e : launch.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // A descriptor passed in wins over the log file. With neither, the child keeps the parent's
    // standard output and error.
    int log_fd = out_fd;
    if (log_fd < 0 && !launch.log.empty())
        log_fd = open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The group id equals the child's pid, so kill(-pid, ...) reaches the server together with
        // the helpers it starts.
        setpgid(0, 0);
        // A test that dies (a crash, a closed pipe) takes its servers along
        // rather than leaving them to serve on in the namespace.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal will come any more. The
        // changed parent pid reveals that case.
        if (getppid() != parent) _exit(125);
        if (null_fd >= 0) dup2(null_fd, 0);
        // The descriptors were opened close-on-exec so that no other program inherits them. dup2
        // makes copies without that flag, and these survive execve.
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Closes only a log opened here; out_fd stays the caller's to close.
    if (log_fd >= 0 && log_fd != out_fd) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return pid;
}

std::vector<std::string> InheritedEnvironment() {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// Guards the code that adds interfaces, routes and traffic control, which must not touch the
// host's own network. The flag alone is not enough while the namespace of PID 1 can be read: it
// then has to be a different one. If only that link is unreadable, the flag decides; if our own is
// unreadable, the answer is no.
bool InPrivateNetworkNamespace() {
    const char *flag = getenv("VELDIR_IN_NETNS");
    if (flag == nullptr || std::string(flag) != "1") return false;
    // When the namespace of PID 1 can be read, ours must differ from it.
    std::error_code ec;
    auto ours = fs::read_symlink("/proc/self/ns/net", ec);
    if (ec) return false;
    auto init = fs::read_symlink("/proc/1/ns/net", ec);
    return ec || ours != init;
}

// /sys shows the namespace it was mounted in; /proc/net shows ours.
bool InterfaceExists(const std::string &name) {
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        // The two heading lines of the table have no colon and are skipped. In "    lo: 123" the
        // name starts at 4 and the colon is at 6, so the two characters between them are compared.
        // Comparing the whole name keeps "vd0" from matching "vd01".
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t start = line.find_first_not_of(' ');
        if (line.substr(start, colon - start) == name) return true;
    }
    return false;
}

// Whether a process other than leader runs in leader's process group.
bool OthersInGroup(pid_t leader) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        if (std::atol(name.c_str()) == leader) continue;
        std::string stat = ReadFile(entry.path().string() + "/stat");
        // pid (comm) state ppid pgrp ...; comm may hold spaces.
        size_t close = stat.rfind(')');
        // A process that ended after the folder was listed gives an empty text and is skipped
        // here. Searching for the last parenthesis also copes with a comm that holds one itself.
        if (close == std::string::npos) continue;
        long ppid = 0, pgrp = 0;
        char state = 0;
        // Zombies do not count: they have finished their work and only wait to be reaped, so
        // counting them could hold up WaitForScan for nothing.
        if (sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
            pgrp == leader && state != 'Z')
            return true;
    }
    return false;
}

// An existing server end counts as a finished setup, so later servers in the same namespace run no
// ip commands. The order of the steps matters: addresses need the link, and the route needs its
// interface up and its source address assigned.
bool EnsureVethPair(std::string *error) {
    if (InterfaceExists(kVethServer)) return true;
    // pupnp inside gerbera binds an IPv6 socket to the interface's link-local
    // address and fails while that address is still tentative.
    for (const char *conf : {"all", "default"})
        WriteFile(std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad", "0\n");
    // The setting above is written before the link exists because a new interface takes its values
    // from "default".
    const std::vector<std::vector<std::string>> steps = {
        {"link", "add", kVethServer, "type", "veth", "peer", "name", kVethPeer},
        {"addr", "add", std::string(kVethServerAddress) + "/24", "dev", kVethServer},
        {"addr", "add", std::string(kVethPeerAddress) + "/24", "dev", kVethPeer},
        {"link", "set", kVethServer, "up", "multicast", "on"},
        {"link", "set", kVethPeer, "up", "multicast", "on"},
        // gerbera names no interface for its NOTIFYs: by the namespace's
        // multicast route they would leave on lo with 10.77.0.2 as their
        // source while their LOCATION names 10.77.0.1, and a control point
        // that fetches only from the sender ignores them. On a LAN they
        // leave on gerbera's interface with its address; so they do here.
        {"route", "add", "239.255.255.250/32", "dev", kVethServer, "src", kVethServerAddress},
    };
    std::string ip = FindProgram("ip");
    if (ip.empty()) {
        *error = "the ip program is not installed";
        return false;
    }
    for (const auto &step : steps) {
        std::vector<std::string> argv = {ip};
        argv.insert(argv.end(), step.begin(), step.end());
        std::string out;
        if (!RunProgram(argv, &out)) {
            *error = "ip " + step[0] + " " + step[1] + " failed: " + out;
            return false;
        }
    }
    return true;
}

// A socket that hears SSDP multicast on the loopback interface, or -1. It
// shares the port with the stack's own sockets, and is closed before a test
// starts the stack.
int OpenSsdpListener(std::string *error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    // Both options have to be set before bind, or sharing the port with other sockets would fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // The address stays zero, which is INADDR_ANY, so the socket can receive datagrams sent to the
    // group address. The interface is chosen by the membership below, not by bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1900);
    ip_mreq mreq{};
    inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        *error = std::string("cannot listen for SSDP: ") + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Launch fills in the words between @ signs. The MIME type that the extension map gives a file is
// the key for the two tables after it, so a type changed in one place has to be changed in all of
// them: "flac" becomes audio/x-flac, and that same name selects the FLAC reader.
constexpr const char *kGerberaConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<config version="2" xmlns="http://mediatomb.cc/config/2">
  <server>
    <ui enabled="no"/>
    <name>@NAME@</name>
    <udn>@UDN@</udn>
    <home>@HOME@</home>
    <webroot>/usr/share/gerbera/web</webroot>
    <alive>180</alive>
    <storage>
      <sqlite3 enabled="yes"><database-file>gerbera.db</database-file></sqlite3>
    </storage>
    <protocolInfo extend="no"/>
  </server>
  <import hidden-files="no">
    <autoscan use-inotify="no">
      <directory location="@LIBRARY@" mode="timed" interval="86400" level="full"
                 recursive="yes" hidden-files="no"/>
    </autoscan>
    <scripting script-charset="UTF-8">
      <common-script>/usr/share/gerbera/js/common.js</common-script>
      <playlist-script>/usr/share/gerbera/js/playlists.js</playlist-script>
      <virtual-layout type="builtin">
        <import-script>/usr/share/gerbera/js/import.js</import-script>
      </virtual-layout>
    </scripting>
    <mappings>
      <extension-mimetype ignore-unknown="no">
        <map from="mp3" to="audio/mpeg"/>
        <!-- libmagic names FLAC audio/flac, for which gerbera 1.1.0 reads no tags -->
        <map from="flac" to="audio/x-flac"/>
        <map from="jpg" to="image/jpeg"/>
        <map from="mp4" to="video/mp4"/>
      </extension-mimetype>
      <mimetype-upnpclass>
        <map from="audio/*" to="object.item.audioItem.musicTrack"/>
        <map from="video/*" to="object.item.videoItem"/>
        <map from="image/*" to="object.item.imageItem"/>
      </mimetype-upnpclass>
      <mimetype-contenttype>
        <treat mimetype="audio/mpeg" as="mp3"/>
        <treat mimetype="audio/x-flac" as="flac"/>
        <treat mimetype="image/jpeg" as="jpg"/>
        <treat mimetype="video/mp4" as="mp4"/>
      </mimetype-contenttype>
    </mappings>
  </import>
  <transcoding enabled="no"/>
</config>
)";

// Replaces every occurrence, searching from the start of the text each time. The value must
// therefore not contain the key, or the loop would not end.
std::string Replace(std::string text, const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

}  // namespace

// Builds the request for the direct children of an object. A count of 0 asks for all of them,
// which is how BrowseChildren calls it. The object id is escaped because servers choose their ids
// freely; the service type goes in as given and has to be valid XML already.
std::string SoapBrowse(const std::string &service, const std::string &object_id, int start,
                       int count) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:Browse xmlns:u=\"" +
           service + "\"><ObjectID>" + veldir_test::XmlEscape(object_id, /*apostrophe=*/true) +
           "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>" +
           std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
           "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

// A kind without a row gets the first row, minidlna's, so a new kind needs an entry in the table
// before it is used.
const ServerTraits &Traits(ServerKind kind) {
    for (const auto &t : AllTraits())
        if (t.kind == kind) return t;
    return AllTraits().front();
}

const char *KindName(ServerKind kind) {
    return Traits(kind).name;
}

// The path is fixed at compile time, so the library script is found in the source tree whatever
// the working folder is.
std::string SourceDir() {
    return VELDIR_SOURCE_DIR;
}

// An empty answer means that the server can run. The serve-media program turns any other answer
// into exit status 77 and the fixture into a skipped test; Start repeats the check for callers
// that did not ask first.
std::string WhyNotRunnable(ServerKind kind) {
    const ServerTraits &t = Traits(kind);
    if (FindProgram(t.program).empty()) return std::string(t.name) + " is not installed";
    if (geteuid() != 0) return "starting servers needs root (for a private network namespace)";
    if (!InPrivateNetworkNamespace())
        return "not inside a private network namespace: run through tests/netns-run.sh";
    return "";
}

// Only gerbera needs extra interfaces. Launch also passes gerbera's kind here for a minidlna that
// is to run on the veth pair.
bool PrepareNetwork(ServerKind kind, std::string *error) {
    return kind != ServerKind::kGerbera || EnsureVethPair(error);
}

// Runs a program to its end and returns true only if it exits with status 0 within the limit. One
// deadline covers both reading its output and waiting for its exit. Standard output and error
// arrive mixed in *output, which may be null.
bool RunProgram(const std::vector<std::string> &argv, std::string *output,
                std::chrono::seconds limit) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    Spawn launch{argv, InheritedEnvironment(), "", ""};
    pid_t pid = SpawnProcess(launch, pipe_fds[1]);
    // As long as this process held the writing end open, read would not report the end of the
    // output after the child had exited.
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        return false;
    }
    auto deadline = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        // Output beyond about 1 MiB is read but dropped, so that a talkative program does not
        // block on a full pipe. The size is tested before appending: at 1048575 bytes one more
        // block of up to 4096 still goes in.
        if (output && output->size() < (1u << 20)) output->append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    // The end of the output is not the end of the program, which may have closed its descriptors
    // early. It keeps the rest of the time limit, then is killed and reaped so that no zombie
    // remains.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------------------
// MediaLibrary

std::unique_ptr<MediaLibrary> MediaLibrary::Generate(int tracks, std::string *error, int photos,
                                                     int videos) {
    char templ[] = "/tmp/veldir-library-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return nullptr;
    }
    auto library = std::unique_ptr<MediaLibrary>(new MediaLibrary());
    // Set before the script runs, so that the destructor removes a half-filled folder on every
    // failure below.
    library->dir_ = templ;
    std::string out;
    if (!RunProgram({"/bin/sh", SourceDir() + "/scripts/media-library.sh", library->dir_,
                     std::to_string(tracks), "--photos", std::to_string(photos), "--videos",
                     std::to_string(videos)},
                    &out, std::chrono::seconds(300))) {
        *error = "scripts/media-library.sh failed: " + out;
        return nullptr;
    }
    try {
        // A missing manifest reads as an empty text, which the parser rejects with an exception,
        // so it ends in the same error path as a damaged one.
        library->manifest_ = nlohmann::json::parse(ReadFile(library->dir_ + "/manifest.json"));
    } catch (const std::exception &e) {
        *error = std::string("manifest.json: ") + e.what();
        return nullptr;
    }
    return library;
}

MediaLibrary::~MediaLibrary() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Selects by the start of the UPnP class, so "object.item.audioItem" also covers
// "object.item.audioItem.musicTrack". The pointers lead into manifest_ and are valid only while
// the library lives. The manifest must have a "files" list in which each entry has a text "class".
std::vector<const nlohmann::json *> MediaLibrary::Files(const std::string &class_prefix) const {
    std::vector<const nlohmann::json *> out;
    for (const auto &f : manifest_["files"])
        if (f["class"].get<std::string>().rfind(class_prefix, 0) == 0) out.push_back(&f);
    return out;
}

// With duplicate titles the first entry in the manifest wins; null means that no file has the
// title. The pointer has the same lifetime as those from Files.
const nlohmann::json *MediaLibrary::ByTitle(const std::string &title) const {
    for (const auto &f : manifest_["files"])
        if (f["title"] == title) return &f;
    return nullptr;
}

// ---------------------------------------------------------------------------
// MediaServer

std::unique_ptr<MediaServer> MediaServer::Start(ServerKind kind, const MediaLibrary &library,
                                                std::string *error, std::chrono::seconds scan_limit,
                                                const std::string &udn, int notify_seconds,
                                                const ServeExtras &extras) {
    std::string why = WhyNotRunnable(kind);
    if (!why.empty()) {
        *error = why;
        return nullptr;
    }
    auto server = std::unique_ptr<MediaServer>(new MediaServer());
    server->kind_ = kind;
    server->library_ = library.dir();
    // A UDN without the "uuid:" prefix is ignored, and Launch then generates one.
    if (udn.rfind("uuid:", 0) == 0) server->udn_ = udn;
    if (notify_seconds > 0) server->notify_seconds_ = notify_seconds;
    server->extras_ = extras;
    // The listener opens before the launch, so that the first announcements wait in its socket
    // buffer while the description and the scan are checked. Opened later, it could miss them and
    // wait for the next round.
    int listener = server->traits().byebye_before_alive ? OpenSsdpListener(error) : -1;
    if (server->traits().byebye_before_alive && listener < 0) return nullptr;
    // The chain stops at the first failure, whose message stays in *error. On failure the server
    // object is destroyed on return, which ends the process and cleans up; the messages that quote
    // the log have copied its text by then.
    bool ready = server->Launch(error) && server->WaitForDescription(60s, error) &&
                 server->WaitForScan(library, scan_limit, error) &&
                 (listener < 0 || server->WaitForFirstAlive(listener, 30s, error));
    if (listener >= 0) close(listener);
    return ready ? std::move(server) : nullptr;
}

// Creates the working folder, writes the configuration and starts the process. Success means only
// that the fork worked: a program that fails to run or rejects its configuration is noticed in
// WaitForDescription.
bool MediaServer::Launch(std::string *error) {
    const ServerTraits &t = traits();
    std::string templ = std::string("/tmp/veldir-") + t.name + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    work_ = templ;
    int n = g_starts++;
    // The counter is shared by all kinds. If the first launch is a minidlna, it gets 8200 + 0, and
    // a rygel launched second gets 49160 + 1 = 49161.
    port_ = static_cast<uint16_t>(t.first_port + n);
    char made[64];
    snprintf(made, sizeof made, "76656c64-6972-4%03x-8000-%012x", static_cast<int>(kind_), n + 1);
    if (udn_.empty()) udn_ = std::string("uuid:") + made;
    // Drops the five characters of "uuid:". minidlna's configuration and rygel's description URL
    // take the bare UUID, while the UDN elements keep the prefix.
    const std::string uuid = udn_.substr(5);
    // The ampersand checks that the name is unescaped once on its way out.
    // rygel 0.42.1 writes an empty friendlyName when its title holds one.
    friendly_name_ = std::string(kind_ == ServerKind::kRygel ? "veldir's " : "veldir & ") + t.name;

    Spawn launch;
    launch.cwd = work_;
    launch.log = work_ + "/server.log";
    launch.env = InheritedEnvironment();
    std::string program = FindProgram(t.program);
    switch (kind_) {
        case ServerKind::kMinidlna: {
            if (extras_.on_veth && !PrepareNetwork(ServerKind::kGerbera, error)) return false;
            // The address here and the interface name in the configuration below have to come from
            // the same choice, or the description URL would point to an address the server does
            // not listen on.
            address_ = extras_.on_veth ? kVethServerAddress : "127.0.0.1";
            fs::create_directories(work_ + "/db");
            std::string conf = "media_dir=A," + library_ + "/Music\n" + "media_dir=P," + library_ +
                               "/Photos\n" + "media_dir=V," + library_ + "/Video\n" +
                               "db_dir=" + work_ + "/db\nlog_dir=" + work_ + "\n" +
                               "port=" + std::to_string(port_) + "\n" +
                               "network_interface=" + (extras_.on_veth ? kVethServer : "lo") +
                               "\n"
                               "friendly_name=" +
                               friendly_name_ + "\n" + "uuid=" + uuid +
                               "\n"
                               "inotify=no\nnotify_interval=" +
                               std::to_string(notify_seconds_) +
                               "\nenable_tivo=no\n"
                               "log_level=general,artwork,database,inotify,scanner,metadata,"
                               "http,ssdp,tivo=warn\n";
            if (!WriteFile(work_ + "/minidlna.conf", conf)) {
                *error = "cannot write minidlna.conf";
                return false;
            }
            // -S: stay in the foreground; -R: build the database afresh.
            launch.argv = {
                program, "-S", "-R", "-f", work_ + "/minidlna.conf", "-P", work_ + "/minidlna.pid"};
            description_url_ = "http://" + address_ + ":" + std::to_string(port_) + "/rootDesc.xml";
            break;
        }
        case ServerKind::kGerbera: {
            if (!PrepareNetwork(kind_, error)) return false;
            address_ = kVethServerAddress;
            fs::create_directories(work_ + "/home");
            std::string conf = kGerberaConfig;
            // The name and the library path are escaped because they land inside XML: "veldir &
            // gerbera" has to stand there as "veldir &amp; gerbera". minidlna's configuration is
            // plain text and takes the name unescaped.
            conf = Replace(conf, "@NAME@",
                           veldir_test::XmlEscape(friendly_name_, /*apostrophe=*/true));
            conf = Replace(conf, "@UDN@", udn_);
            conf = Replace(conf, "@HOME@", work_ + "/home");
            conf =
                Replace(conf, "@LIBRARY@", veldir_test::XmlEscape(library_, /*apostrophe=*/true));
            if (!WriteFile(work_ + "/config.xml", conf)) {
                *error = "cannot write gerbera's config.xml";
                return false;
            }
            launch.argv = {program,     "--config",      work_ + "/config.xml",
                           "--home",    work_ + "/home", "--interface",
                           kVethServer, "--port",        std::to_string(port_)};
            description_url_ =
                "http://" + address_ + ":" + std::to_string(port_) + "/description.xml";
            break;
        }
        case ServerKind::kRygel: {
            address_ = "127.0.0.1";
            std::string home = work_ + "/home";
            fs::create_directories(home + "/config/Rygel");
            fs::create_directories(home + "/cache");
            fs::create_directories(home + "/data");
            // rygel keeps the UDN in a description file of the user's; one
            // written beforehand fixes it.
            std::string desc = ReadFile("/usr/share/rygel/xml/MediaServer3.xml");
            // Replace does nothing when its key is absent. Without this check a changed template
            // would let rygel run under another UDN, and the error would appear only later, in
            // WaitForDescription.
            if (desc.find("<UDN></UDN>") == std::string::npos) {
                *error = "rygel's /usr/share/rygel/xml/MediaServer3.xml is missing or changed";
                return false;
            }
            desc = Replace(desc, "<UDN></UDN>", "<UDN>" + udn_ + "</UDN>");
            std::string conf = std::string("[general]\nipv6=false\nenable-transcoding=false\n") +
                               "media-engine=librygel-media-engine-gst.so\ninterface=lo\n"
                               "port=" +
                               std::to_string(port_) +
                               "\nlog-level=*:3\n"
                               "allow-upload=false\nallow-deletion=false\n"
                               "[Tracker3]\nenabled=false\n[Tracker]\nenabled=false\n"
                               "[LMS]\nenabled=false\n[Playbin]\nenabled=false\n"
                               "[GstLaunch]\nenabled=false\n[MPRIS]\nenabled=false\n"
                               "[External]\nenabled=false\n[Ruih]\nenabled=false\n"
                               "[MediaExport]\nenabled=true\ntitle=" +
                               friendly_name_ +
                               "\n"
                               "uris=" +
                               library_ +
                               "\nextract-metadata=true\n"
                               "monitor-changes=" +
                               (extras_.watch_files ? "true" : "false") +
                               "\nvirtual-folders=true\n";
            if (!WriteFile(home + "/config/Rygel/MediaExport.xml", desc) ||
                !WriteFile(home + "/config/rygel.conf", conf)) {
                *error = "cannot write rygel's configuration";
                return false;
            }
            // rygel reads its settings from the user's folders; it needs no
            // session bus for the media-export plugin.
            std::vector<std::string> env;
            // The old entries have to go, not just be followed by new ones: where a name occurs
            // twice in an environment, getenv usually finds the first. Dropping everything that
            // starts with XDG_ also keeps the user's other folders out of the test.
            for (const auto &e : launch.env) {
                if (e.rfind("HOME=", 0) == 0 || e.rfind("XDG_", 0) == 0 ||
                    e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                    continue;
                env.push_back(e);
            }
            env.push_back("HOME=" + home);
            env.push_back("XDG_CONFIG_HOME=" + home + "/config");
            env.push_back("XDG_CACHE_HOME=" + home + "/cache");
            env.push_back("XDG_DATA_HOME=" + home + "/data");
            launch.env = env;
            launch.argv = {program, "-n", "lo", "-p", std::to_string(port_)};
            description_url_ =
                "http://" + address_ + ":" + std::to_string(port_) + "/" + uuid + ".xml";
            break;
        }
    }
    pid_ = SpawnProcess(launch, -1);
    if (pid_ < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    return true;
}

bool MediaServer::WaitForDescription(std::chrono::seconds limit, std::string *error) {
    auto deadline = Clock::now() + limit;
    std::string last;
    while (Clock::now() < deadline) {
        int status = 0;
        // Noticing an early exit here reports it at once with the log instead of waiting for the
        // time limit. waitpid has reaped the process, so pid_ is reset and Stop will not signal a
        // pid that may since belong to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *error = std::string(traits().name) + " exited at start; its log:\n" + LogTail();
            return false;
        }
        auto answer = HttpGet(description_url_, &last, 2s);
        if (answer && answer->status == 200) {
            const std::string &xml = answer->body;
            auto udn = ElementText(xml, "UDN");
            auto name = ElementText(xml, "friendlyName");
            // The UDN proves that the answer comes from the server just started and not from
            // another one on the same port. A mismatch would not go away with time, so it fails
            // without another try.
            if (!udn || *udn != udn_) {
                *error = "the description names UDN " + udn.value_or("(none)") + ", not " + udn_;
                return false;
            }
            // From here on the name is the one the server really publishes, which may differ from
            // the configured one.
            if (name) friendly_name_ = XmlUnescape(*name);
            // The ContentDirectory service of any version.
            for (size_t at = 0;;) {
                size_t end = 0;
                auto service = ElementText(xml, "service", at, &end);
                if (!service) break;
                at = end;
                auto type = ElementText(*service, "serviceType");
                auto control = ElementText(*service, "controlURL");
                if (type && control &&
                    type->find(":service:ContentDirectory:") != std::string::npos) {
                    // The full type is kept, version included, because BrowseChildren needs it for
                    // the SOAPACTION header and the request's namespace. Types ending in
                    // ":ContentDirectory:1" and ":ContentDirectory:3" both match.
                    service_type_ = *type;
                    // URLBase, where the description has one, takes precedence over the
                    // description's own address for resolving a relative control URL.
                    auto base = ElementText(xml, "URLBase");
                    control_url_ =
                        ResolveUrl(base ? *base : description_url_, XmlUnescape(*control));
                    return true;
                }
            }
            *error = "the description has no ContentDirectory service";
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    *error = std::string(traits().name) + "'s description did not answer (" + last +
             "); its log:\n" + LogTail();
    return false;
}

bool MediaServer::WaitForFirstAlive(int listener, std::chrono::seconds limit, std::string *error) {
    auto deadline = Clock::now() + limit;
    std::string usn = "USN: " + udn_;
    char buf[2048];
    while (Clock::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        // The short wait returns to the loop on a quiet network, so that the deadline is still
        // checked.
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = recv(listener, buf, sizeof buf - 1, 0);
        if (n <= 0) continue;
        std::string datagram(buf, static_cast<size_t>(n));
        // Header names may come in any case, so both the datagram and the wanted line are lowered
        // before they are compared. The line is searched without its end, so a USN with "::" and a
        // type behind the UDN matches too.
        for (char &c : datagram) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string wanted = usn;
        for (char &c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (datagram.rfind("notify", 0) == 0 &&
            datagram.find("nts: ssdp:alive") != std::string::npos &&
            datagram.find(wanted) != std::string::npos)
            return true;
    }
    *error = std::string(traits().name) + " sent no ssdp:alive in time";
    return false;
}

bool MediaServer::WaitForScan(const MediaLibrary &library, std::chrono::seconds limit,
                              std::string *error) {
    const ServerTraits &t = traits();
    // The expected counts come from the manifest, not from the server, so a scan that quietly
    // leaves files out does not pass as finished.
    const std::pair<const std::vector<std::string> *, size_t> wanted[] = {
        {&t.all_audio, library.Files("object.item.audioItem").size()},
        {&t.all_photos, library.Files("object.item.imageItem").size()},
        {&t.all_videos, library.Files("object.item.videoItem").size()},
    };
    auto deadline = Clock::now() + limit;
    std::string last;
    while (Clock::now() < deadline) {
        bool done = true;
        for (const auto &[path, count] : wanted) {
            // A class without files is not looked up, so the server need not show a container for
            // it.
            if (count == 0) continue;
            // For {"Music", "All Music"} the children of "Music" are listed, and the childCount of
            // "All Music" is read there. The items themselves are never fetched.
            std::vector<std::string> parent(path->begin(), path->end() - 1);
            auto parent_id = FindContainer(parent, &last);
            std::optional<std::vector<DidlEntry>> children;
            if (parent_id) children = BrowseChildren(*parent_id, &last);
            // -1 stands for a container that was not found or a Browse that failed, which keeps it
            // apart from an empty one. A message such as "All Music holds -1 of 40" therefore
            // means that the container is not there yet.
            long seen = -1;
            if (children)
                for (const auto &c : *children)
                    if (c.container && c.title == path->back()) seen = c.child_count;
            if (seen != static_cast<long>(count)) {
                last = path->back() + " holds " + std::to_string(seen) + " of " +
                       std::to_string(count);
                done = false;
                break;
            }
        }
        // minidlna scans in a child process, and answers a count of 0 now
        // and then until that child has ended.
        if (done && kind_ == ServerKind::kMinidlna && OthersInGroup(pid_)) {
            last = "minidlna's scanner still runs";
            done = false;
        }
        if (done) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *error = std::string(t.name) + " exited while scanning; its log:\n" + LogTail();
            return false;
        }
        std::this_thread::sleep_for(250ms);
    }
    *error = std::string(t.name) + " did not finish scanning in time: " + last;
    return false;
}

// Lists the children of one object over a new connection. Any failure gives nothing and a message,
// while an empty container gives an empty list, and WaitForScan depends on that difference. It can
// be called only after WaitForDescription has set the control URL and the service type.
std::optional<std::vector<DidlEntry>> MediaServer::BrowseChildren(const std::string &object_id,
                                                                  std::string *error) {
    auto url = ParseHttpUrl(control_url_);
    if (!url) {
        *error = "bad control URL " + control_url_;
        return std::nullopt;
    }
    HttpConnection connection(url->host, url->port, 10s);
    auto answer = connection.Exchange("POST", url->path,
                                      {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                       {"SOAPACTION", "\"" + service_type_ + "#Browse\""}},
                                      SoapBrowse(service_type_, object_id, 0, 0), error);
    if (!answer) return std::nullopt;
    if (answer->status != 200) {
        *error = "Browse " + object_id + " answered HTTP " + std::to_string(answer->status);
        return std::nullopt;
    }
    auto result = ElementText(answer->body, "Result");
    if (!result) {
        *error = "Browse " + object_id + " answered without Result";
        return std::nullopt;
    }
    // Result carries a whole XML document as escaped text, so this first pass restores its tags
    // and the titles need a second one. A title "A & B" travels as "A &amp;amp; B", is "A &amp; B"
    // after this line and gets its plain form when the entry is filled.
    std::string didl = XmlUnescape(*result);
    std::vector<DidlEntry> out;
    for (size_t at = 0;;) {
        size_t c = didl.find("<container", at), i = didl.find("<item", at);
        // npos is the largest value, so the minimum picks whichever tag comes first, even if the
        // other kind is absent. It is npos only when neither is left. Taking the nearer one keeps
        // the server's order of containers and items.
        size_t start = std::min(c, i);
        if (start == std::string::npos) break;
        DidlEntry e;
        e.container = start == c;
        size_t tag_end = didl.find('>', start);
        if (tag_end == std::string::npos) break;
        std::string tag = didl.substr(start, tag_end - start);
        std::string close = e.container ? "</container>" : "</item>";
        size_t end = didl.find(close, tag_end);
        // A cut-off entry ends the list; the entries read before it are still returned.
        if (end == std::string::npos) break;
        std::string body = didl.substr(tag_end + 1, end - tag_end - 1);
        e.id = AttributeValue(tag, "id").value_or("");
        if (auto cc = AttributeValue(tag, "childCount")) e.child_count = std::atol(cc->c_str());
        e.title = XmlUnescape(ElementText(body, "dc:title").value_or(""));
        e.upnp_class = ElementText(body, "upnp:class").value_or("");
        out.push_back(std::move(e));
        at = end + close.size();
    }
    return out;
}

// Walks down from the root, whose id is "0" in every ContentDirectory, with one Browse per title.
// An empty list of titles returns the root itself. If several containers share a title, the last
// one is followed.
std::optional<std::string> MediaServer::FindContainer(const std::vector<std::string> &titles,
                                                      std::string *error) {
    std::string id = "0";
    for (const auto &title : titles) {
        auto children = BrowseChildren(id, error);
        if (!children) return std::nullopt;
        std::optional<std::string> next;
        for (const auto &c : *children)
            if (c.container && c.title == title) next = c.id;
        if (!next) {
            *error = "no container \"" + title + "\" in " + id;
            return std::nullopt;
        }
        id = *next;
    }
    return id;
}

// Turns multicast off on both ends of the veth pair, or on again, which stops gerbera's
// announcements and searches while HTTP goes on. For the other kinds it does nothing and reports
// success.
bool MediaServer::KeepSsdpFromTheStack(bool keep, std::string *error) {
    if (kind_ != ServerKind::kGerbera || keep == ssdp_kept_) return true;
    for (const char *dev : {kVethServer, kVethPeer}) {
        std::string out;
        if (!RunProgram({FindProgram("ip"), "link", "set", dev, "multicast", keep ? "off" : "on"},
                        &out)) {
            *error = "ip link set " + std::string(dev) + " multicast failed: " + out;
            return false;
        }
    }
    // Recorded only after both ends have changed, so a call that failed halfway is not taken for
    // done.
    ssdp_kept_ = keep;
    return true;
}

// Lets requests reach the server but holds back what it sends. The filter takes TCP, protocol 6,
// with the server's port as the source, so answers to new connections are held as well as HTTP
// data. Only loopback is shaped, so the server has to listen there.
bool MediaServer::HoldAnswers(std::string *error) {
    std::string tc = FindProgram("tc");
    if (tc.empty()) {
        *error = "the tc program is not installed";
        return false;
    }
    // A class that sends one byte a second holds whatever is put in it; the
    // default class lets the rest of the loopback traffic through.
    const std::vector<std::vector<std::string>> steps = {
        {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"},
        {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit"},
        {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "8bit",
         "ceil", "8bit", "burst", "1", "cburst", "1"},
        {"filter", "add",      "dev", "lo",       "parent",
         "1:",     "protocol", "ip",  "prio",     "1",
         "u32",    "match",    "ip",  "protocol", "6",
         "0xff",   "match",    "ip",  "sport",    std::to_string(port_),
         "0xffff", "classid",  "1:20"},
    };
    // Set before the first step, because ReleaseAnswers does nothing without it, and a failure
    // halfway has to remove the parts already added.
    holding_ = true;
    for (const auto &step : steps) {
        std::vector<std::string> argv = {tc};
        argv.insert(argv.end(), step.begin(), step.end());
        std::string out;
        if (!RunProgram(argv, &out)) {
            ReleaseAnswers();
            *error = "tc " + step[0] + " failed (is htb or u32 missing from the kernel?): " + out;
            return false;
        }
    }
    return true;
}

// Deleting the root qdisc also removes its classes and filter. Packets still queued are dropped
// with it, and TCP sends them again. It may be called at any time, also when nothing is held.
void MediaServer::ReleaseAnswers() {
    if (!holding_) return;
    holding_ = false;
    std::string out;
    RunProgram({FindProgram("tc"), "qdisc", "del", "dev", "lo", "root"}, &out);
}

// Stops the whole process group, helpers included. The kernel still completes connections to the
// listening port meanwhile, so a client sees a server that accepts but does not answer. The test
// of pid_ matters: with pid_ at -1 the call would address process 1.
bool MediaServer::Freeze() {
    return pid_ > 0 && kill(-pid_, SIGSTOP) == 0;
}

bool MediaServer::Thaw() {
    return pid_ > 0 && kill(-pid_, SIGCONT) == 0;
}

// Returns true only if the server ended by itself within the grace time, whatever its exit status.
// Without a running server it returns false and does nothing, so the destructor can call it again
// after a test has done so.
bool MediaServer::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return false;
    // Only the leader gets the SIGTERM, so that it can shut its helpers down itself; SIGCONT goes
    // to the group because Freeze stopped the group.
    kill(pid_, SIGTERM);
    kill(-pid_, SIGCONT);  // a frozen server takes the SIGTERM only now
    auto deadline = Clock::now() + grace;
    int status = 0;
    bool ended = false;
    while (Clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
        // SIGKILL cannot be ignored, so the blocking wait that follows comes to an end. It reaps
        // the server before pid_ is forgotten.
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // rygel's metadata extractor runs in the server's process group.
    kill(-pid_, SIGKILL);
    pid_ = -1;
    return ended;
}

MediaServer::~MediaServer() {
    // The process ends first, so that it no longer writes into the folder removed below. The
    // network settings are restored because they belong to the namespace, not to the server, and
    // would affect the next test.
    Stop();
    ReleaseAnswers();
    std::string ignored;
    KeepSsdpFromTheStack(false, &ignored);
    std::error_code ec;
    // The variable keeps the folder with its configuration and logs whatever its value is, even an
    // empty one.
    if (!work_.empty() && getenv("VELDIR_KEEP_SERVER_DIRS") == nullptr) fs::remove_all(work_, ec);
}

// minidlna's own log comes after the captured output, so when the limit cuts the text, the end of
// that log is what stays. It has to be called before the destructor removes the folder.
std::string MediaServer::LogTail(size_t bytes) const {
    std::string text = ReadFile(work_ + "/server.log");
    if (kind_ == ServerKind::kMinidlna) text += ReadFile(work_ + "/minidlna.log");
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace veldir_it
