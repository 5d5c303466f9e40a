// Real media servers for the integration tests and the network benchmarks:
// a generated media library with its manifest, and minidlna, gerbera or rygel
// serving it inside the current private network namespace. A server is a
// child process with its own configuration, database and cache in a
// temporary folder; it is stopped by its process id and its folder removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.h"

namespace veldir_it {

enum class ServerKind { kMinidlna, kGerbera, kRygel };

// What a test needs to know about one server program. The container paths
// are the titles from the root down to the container that holds every
// object of that kind.
struct ServerTraits {
    ServerKind kind;
    const char *name;
    const char *program;
    uint16_t first_port;
    bool has_search;
    // rygel 0.42.1 crashes on every search for music albums.
    bool crashes_on_album_search;
    // An exact-title search finds titles that hold '&' or '<'. minidlna
    // stores its titles XML-escaped and compares the criteria with that.
    bool exact_match_of_markup;
    // The title of a file without tags keeps its extension (gerbera).
    bool untagged_title_keeps_extension;
    // The class that photos get.
    const char *photo_class;
    // SOAP fault code for an ObjectID that names nothing.
    int unknown_object_error;
    // The server says byebye for all it announces a few seconds after it has
    // started, and only then alive (rygel): it is ready for discovery tests
    // once its first alive has gone out.
    bool byebye_before_alive;
    // The server keeps a connection open for further requests (rygel);
    // minidlna says Connection: close, gerbera closes without saying so.
    bool keeps_connections;
    std::vector<std::string> root_titles;  // the root's children, any order
    std::vector<std::string> all_audio;
    std::string albums;  // the child of all_audio's first container that holds the albums
    std::vector<std::string> all_photos;
    std::vector<std::string> all_videos;
};

const ServerTraits &Traits(ServerKind kind);
const char *KindName(ServerKind kind);

// Why servers of this kind cannot run here, or "" when they can: the
// program is missing, we are not root, or this process does not run in a
// private network namespace (servers are never started outside one).
std::string WhyNotRunnable(ServerKind kind);

// Sets up in this namespace what servers of this kind need before they start
// (gerbera's veth pair), so that a stack started earlier finds those
// interfaces up: the stack joins the SSDP group only on the interfaces that
// are up when it starts. MediaServer::Start does it too.
bool PrepareNetwork(ServerKind kind, std::string *error);

// A library written by scripts/media-library.sh into a temporary folder,
// removed again when the object goes.
class MediaLibrary {
  public:
    static std::unique_ptr<MediaLibrary> Generate(int tracks, std::string *error, int photos = 6,
                                                  int videos = 1);
    ~MediaLibrary();
    const std::string &dir() const { return dir_; }
    const nlohmann::json &manifest() const { return manifest_; }
    // Manifest entries whose class begins with prefix.
    std::vector<const nlohmann::json *> Files(const std::string &class_prefix) const;
    // The entry with this exact title, or nullptr.
    const nlohmann::json *ByTitle(const std::string &title) const;

  private:
    std::string dir_;
    nlohmann::json manifest_;
};

// One child of a container as the fixture reads it from a raw answer.
struct DidlEntry {
    bool container = false;
    std::string id;
    std::string title;
    std::string upnp_class;
    long child_count = -1;
};

// What a server may do beyond serving the library as it was at start.
struct ServeExtras {
    // rygel watches its folders and tells what changes (its monitor-changes).
    bool watch_files = false;
    // minidlna serves on gerbera's veth pair (10.77.0.1) rather than on lo.
    bool on_veth = false;
};

class MediaServer {
  public:
    // Starts the server on library and waits (bounded) until its description
    // answers and it has scanned every file of the manifest. Every start
    // takes a port and a UDN of its own, unless udn names one ("uuid:...",
    // for a server that comes back). notify_seconds sets minidlna's
    // notify_interval (its max-age is twice that plus 10 s); 0 keeps 30.
    static std::unique_ptr<MediaServer> Start(
        ServerKind kind, const MediaLibrary &library, std::string *error,
        std::chrono::seconds scan_limit = std::chrono::seconds(240), const std::string &udn = "",
        int notify_seconds = 0, const ServeExtras &extras = {});
    ~MediaServer();
    MediaServer(const MediaServer &) = delete;
    MediaServer &operator=(const MediaServer &) = delete;

    // SIGTERM, a bounded wait, then SIGKILL for the server's process group.
    // Returns true when the server ended on the SIGTERM.
    bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    bool running() const { return pid_ > 0; }
    // Stops (SIGSTOP) and continues (SIGCONT) the server's processes: a
    // frozen server neither answers nor announces itself, nor says byebye.
    bool Freeze();
    bool Thaw();

    // Holds every TCP segment the server sends (answers, and the closing of
    // connections) in this namespace's loopback queue, while its SSDP
    // datagrams still go out. Needs the htb queue discipline and the u32
    // classifier. Returns false, with error, when they are missing.
    bool HoldAnswers(std::string *error);
    void ReleaseAnswers();

    // Keeps the server's SSDP from reaching a stack started with stack_option
    // 0, so that only a description URL finds it; false restores. minidlna
    // and rygel serve on the loopback interface, which such a stack does not
    // use; gerbera serves on the veth pair, whose ends then lose their
    // multicast flag (gerbera keeps serving).
    bool KeepSsdpFromTheStack(bool keep, std::string *error);

    const ServerTraits &traits() const { return Traits(kind_); }
    ServerKind kind() const { return kind_; }
    pid_t pid() const { return pid_; }
    const std::string &udn() const { return udn_; }
    const std::string &friendly_name() const { return friendly_name_; }
    const std::string &address() const { return address_; }
    uint16_t port() const { return port_; }
    const std::string &description_url() const { return description_url_; }
    const std::string &control_url() const { return control_url_; }
    const std::string &service_type() const { return service_type_; }
    std::string LogTail(size_t bytes = 2000) const;

    // Raw SOAP over the fixture's own client, for readiness and navigation.
    std::optional<std::vector<DidlEntry>> BrowseChildren(const std::string &object_id,
                                                         std::string *error);
    // The ID of the container reached from the root through these titles.
    std::optional<std::string> FindContainer(const std::vector<std::string> &titles,
                                             std::string *error);

  private:
    MediaServer() = default;
    bool Launch(std::string *error);
    bool WaitForDescription(std::chrono::seconds limit, std::string *error);
    bool WaitForScan(const MediaLibrary &library, std::chrono::seconds limit, std::string *error);

    bool WaitForFirstAlive(int listener, std::chrono::seconds limit, std::string *error);

    ServerKind kind_ = ServerKind::kMinidlna;
    std::string work_;  // temporary folder: configuration, database, cache, log
    std::string library_;
    pid_t pid_ = -1;
    bool holding_ = false;
    bool ssdp_kept_ = false;
    int notify_seconds_ = 30;
    ServeExtras extras_;
    std::string udn_, friendly_name_, address_, description_url_, control_url_, service_type_;
    uint16_t port_ = 0;
};

// Runs a program (no shell) and waits for it, bounded; true when it exited 0.
bool RunProgram(const std::vector<std::string> &argv, std::string *output,
                std::chrono::seconds limit = std::chrono::seconds(30));

// A Browse envelope for BrowseDirectChildren with Filter "*" and no sort;
// the object ID is escaped here.
std::string SoapBrowse(const std::string &service, const std::string &object_id, int start,
                       int count);

// The repository's root (where scripts/ lives).
std::string SourceDir();

}  // namespace veldir_it
