// Starts one real media server on a generated library inside the current
// private network namespace, runs a command while it serves, and stops it:
//
//   tests/netns-run.sh serve-media KIND [--tracks N] [-- COMMAND...]
//
// KIND is minidlna, gerbera or rygel. A library of N tracks (default 40) is
// generated in a temporary folder. The command sees
// VELDIR_SERVER_UDN, VELDIR_SERVER_URL (the description), VELDIR_SERVER_NAME
// and VELDIR_LIBRARY (the library folder, manifest.json inside). Without a
// command the server serves until SIGINT or SIGTERM. The exit status is the
// command's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "servers.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    fprintf(stderr, "usage: serve-media minidlna|gerbera|rygel [--tracks N] [-- COMMAND...]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    using veldir_it::ServerKind;
    if (argc < 2) return Usage();
    std::string kind_name = argv[1];
    ServerKind kind;
    if (kind_name == "minidlna") {
        kind = ServerKind::kMinidlna;
    } else if (kind_name == "gerbera") {
        kind = ServerKind::kGerbera;
    } else if (kind_name == "rygel") {
        kind = ServerKind::kRygel;
    } else {
        return Usage();
    }
    int tracks = 40;
    std::vector<char *> command;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tracks" && i + 1 < argc) {
            tracks = std::atoi(argv[++i]);
        } else if (a == "--") {
            for (++i; i < argc; ++i) command.push_back(argv[i]);
        } else {
            return Usage();
        }
    }
    std::string why = veldir_it::WhyNotRunnable(kind);
    if (!why.empty()) {
        fprintf(stderr, "serve-media: %s\n", why.c_str());
        return 77;
    }

    std::string error;
    std::unique_ptr<veldir_it::MediaLibrary> library =
        veldir_it::MediaLibrary::Generate(tracks, &error);
    if (!library) {
        fprintf(stderr, "serve-media: %s\n", error.c_str());
        return 1;
    }
    auto server = veldir_it::MediaServer::Start(kind, *library, &error);
    if (!server) {
        fprintf(stderr, "serve-media: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "serve-media: %s \"%s\" %s at %s\n", kind_name.c_str(),
            server->friendly_name().c_str(), server->udn().c_str(),
            server->description_url().c_str());
    setenv("VELDIR_SERVER_UDN", server->udn().c_str(), 1);
    setenv("VELDIR_SERVER_URL", server->description_url().c_str(), 1);
    setenv("VELDIR_SERVER_NAME", server->friendly_name().c_str(), 1);
    setenv("VELDIR_LIBRARY", library->dir().c_str(), 1);

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    int status = 0;
    if (command.empty()) {
        while (!g_stop && server->running()) pause();
    } else {
        command.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            execvp(command[0], command.data());
            fprintf(stderr, "serve-media: cannot run %s: %s\n", command[0], strerror(errno));
            _exit(127);
        }
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    server->Stop();
    return status;
}
