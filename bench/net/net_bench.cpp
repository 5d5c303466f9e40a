// libveldir.so.1 on the real stack against a real server in this process's
// private network namespace (run through tests/netns-run.sh, or
// scripts/bench-net.sh):
//
// - discovery: from veldir_init_ex to device_added, through an additional
//   search URL and through M-SEARCH, next to one plain GET of the
//   description (with the URL, one of each per iteration, the ratio taken
//   per pair);
// - a full walk of one container (5,000 tracks on minidlna by default) in
//   pages of 200 and of 1,000 through the library, every record read and
//   released, next to the floor: a bare socket loop over the same pages that
//   only counts bytes, reusing the connection where the server allows it.
//   Each iteration makes one walk of each, and the ratio is taken per pair.
//   walk asks for each page from the application's thread when the one
//   before it has been read; walk_chained asks for it from inside the
//   answer's callback, after reading the records; walk_ahead keeps one
//   further page asked for while it waits, so that the server makes the next
//   page while the library reads this one. The floor is the same sequential
//   loop for all three.
//
// - the veldir command-line client, each run a process of its own timed from
//   its start to its exit: `ls` of the walked container in pages of 200
//   (output to /dev/null) next to the floor over the same pages; `--url ...
//   ls` of the root by the server's whole name next to the server's own
//   time for it (one GET of the description and one Browse of the root, on
//   fresh connections); `tree` of the whole library next to the same tree
//   listed one request after another (`--in-flight 1`, or an earlier build
//   given with --cli-reference), their outputs compared; and `servers`.
//   Each pair runs in alternating order.
//
// Counters: objects/s and pages/s (rates), connections (TCP connections the
// namespace opened per walk, from ActiveOpens of /proc/net/snmp), bytes.
// After the runs a summary prints the medians and the ratios against the
// targets: the walk within 1.3 times the floor, discovery through an
// additional URL within 1.2 times one GET; the client's ls within 1.1 times
// the floor, its --url ls within 50 ms of the server's own time, its tree
// at least twice as fast as one request after another.
//
// Flags besides Google Benchmark's: --server=minidlna|gerbera|rygel,
// --tracks=N (the size of the walked container), --cli-reference=PATH (a
// veldir binary whose tree the client's is compared with, instead of
// --in-flight 1).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "library_session.h"
#include "servers.h"
#include "veldir.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using veldir_it::HttpConnection;
using veldir_it::LibrarySession;
using veldir_it::MediaServer;

struct Context {
    std::unique_ptr<veldir_it::MediaLibrary> library;
    std::unique_ptr<MediaServer> server;
    std::string container;  // the walked container's ID
    int objects = 0;        // its children
    LibrarySession session;
    std::map<std::string, std::vector<double>> samples;  // seconds, per benchmark
    std::string cli_reference;  // a veldir binary to compare the tree with, or ""
};
Context *g;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Record(benchmark::State &state, const std::string &name, double seconds) {
    state.SetIterationTime(seconds);
    g->samples[name].push_back(seconds);
}

// --- discovery -------------------------------------------------------------

// One plain GET of the description on a fresh connection, as the stack's
// fetch makes one: seconds, or NaN when it failed.
double DescriptionGetOnce(std::string *error) {
    auto start = Clock::now();
    auto answer = veldir_it::HttpGet(g->server->description_url(), error);
    double t = Since(start);
    if (!answer || answer->status != 200) return std::nan("");
    return t;
}

// From veldir_init_ex to device_added through the additional URL, and from
// handing the URL over; the stack is stopped again, untimed. stack_option 0
// keeps the stack off the loopback interface, where minidlna's SSDP is: only
// the URL finds it.
bool DiscoveryOnce(double *from_start, double *from_set, std::string *error) {
    const std::string &url = g->server->description_url();
    auto start = Clock::now();
    if (!g->session.Start(0)) {
        *error = "veldir_init_ex failed";
        return false;
    }
    auto asked = Clock::now();
    veldir_set_additional_search_urls(url.c_str());
    auto added = g->session.WaitForDevice(g->server->udn(), true, 10s);
    g->session.Stop();
    if (!added) {
        *error = "not announced within 10 s";
        return false;
    }
    *from_start = std::chrono::duration<double>(added->at - start).count();
    *from_set = std::chrono::duration<double>(added->at - asked).count();
    return true;
}

// Discovery and one GET per iteration, in alternating order: the machine's
// speed drifts within a run (a GET alone takes from 0.09 to 0.16 ms from one
// run to the next), and a pair sees the same drift, so the ratio is taken
// per pair and its median is what is compared with the target. The
// iteration time is the discovery's.
void DiscoveryPair(benchmark::State &state) {
    g->session.Stop();
    bool discovery_first = true;
    for (auto _ : state) {
        std::string error;
        double get = 0, from_start = 0, from_set = 0;
        bool found;
        if (discovery_first) {
            found = DiscoveryOnce(&from_start, &from_set, &error);
            get = DescriptionGetOnce(&error);
        } else {
            get = DescriptionGetOnce(&error);
            found = DiscoveryOnce(&from_start, &from_set, &error);
        }
        discovery_first = !discovery_first;
        if (!found || std::isnan(get)) {
            state.SkipWithError(("discovery pair: " + error).c_str());
            return;
        }
        Record(state, "discovery via URL", from_start);
        g->samples["discovery via URL, set"].push_back(from_set);
        g->samples["description GET"].push_back(get);
        g->samples["pair ratio discovery"].push_back(from_start / get);
        g->samples["pair ratio discovery, set"].push_back(from_set / get);
    }
}

void DiscoveryMsearch(benchmark::State &state) {
    g->session.Stop();
    for (auto _ : state) {
        auto start = Clock::now();
        if (!g->session.Start(1)) {
            state.SkipWithError("veldir_init_ex failed");
            return;
        }
        auto added = g->session.WaitForDevice(g->server->udn(), true, 10s);
        if (!added) {
            state.SkipWithError("not announced within 10 s");
            g->session.Stop();
            return;
        }
        Record(state, "discovery via M-SEARCH",
               std::chrono::duration<double>(added->at - start).count());
        state.PauseTiming();
        g->session.Stop();
        state.ResumeTiming();
    }
}

// --- the walk ----------------------------------------------------------------

bool EnsureConnected() {
    if (g->session.running()) return true;
    if (!g->session.Start(0)) return false;
    veldir_set_additional_search_urls(g->server->description_url().c_str());
    return g->session.WaitForDevice(g->server->udn(), true, 10s).has_value();
}

void SetWalkCounters(benchmark::State &state, double objects, double pages, double connections,
                     double bytes) {
    using benchmark::Counter;
    state.counters["objects/s"] = Counter(objects, Counter::kIsRate);
    state.counters["pages/s"] = Counter(pages, Counter::kIsRate);
    state.counters["connections"] = Counter(connections, Counter::kAvgIterations);
    if (bytes > 0) state.counters["bytes"] = Counter(bytes, Counter::kAvgIterations);
}

// One walk through the library: the pages it took (NaN seconds when a
// page failed), with the connections the namespace opened meanwhile.
struct WalkRun {
    double seconds = std::nan("");
    int objects = 0, pages = 0;
    long connections = 0;
    size_t bytes = 0;
    std::string error;
};

// A walk that ended without error must have read the whole container.
WalkRun CheckedWhole(WalkRun run) {
    if (run.error.empty() && run.objects != g->objects) {
        run.error = "the walk read " + std::to_string(run.objects) + " objects, not " +
                    std::to_string(g->objects);
        run.seconds = std::nan("");
    }
    return run;
}

// With ahead > 0, the walk keeps that many further pages requested while it
// waits for the oldest, as a player does that knows the container's
// childCount from its parent's listing: the server then prepares the next
// page while the library reads this one. With ahead 0 every page is asked
// for when the one before it has been read.
WalkRun LibraryWalkOnce(uint32_t page, uint32_t ahead = 0) {
    WalkRun run;
    g->session.set_copy_records(false);
    const std::string &udn = g->server->udn();
    const uint32_t total = static_cast<uint32_t>(g->objects);
    const long opens = veldir_it::TcpActiveOpens();
    const auto start = Clock::now();
    std::deque<uintptr_t> asked;
    uint32_t next = 0;
    auto fail = [&](const char *why) {
        run.error = why;
        // What is still asked for is waited out, so that no answer of this
        // walk lands in the next one.
        for (uintptr_t id : asked) g->session.WaitForAnswer(id, 30s);
        g->session.set_copy_records(true);
        return run;
    };
    while (next < total || !asked.empty()) {
        while (next < total && asked.size() <= ahead) {
            uintptr_t id = g->session.Browse(udn, g->container, next, page, 0);
            if (id == 0) return fail("a page was refused");
            asked.push_back(id);
            next += page;
        }
        auto answer = g->session.WaitForAnswer(asked.front(), 30s);
        asked.pop_front();
        if (!answer || answer->status != 0 || answer->objects == 0)
            return fail("a page failed or came back empty");
        // minidlna may return fewer than asked (its cap on an answer's
        // size): the walk goes on where this page ended.
        if (answer->objects < page && ahead == 0)
            next -= page - static_cast<uint32_t>(answer->objects);
        run.objects += static_cast<int>(answer->objects);
        ++run.pages;
    }
    run.seconds = Since(start);
    run.connections = veldir_it::TcpActiveOpens() - opens;
    g->session.set_copy_records(true);
    return CheckedWhole(std::move(run));
}

// The next page is asked for from inside the answer's callback, once the
// page's records have been read, as the library allows: no thread of the
// application has to be woken between pages.
WalkRun LibraryWalkChainedOnce(uint32_t page) {
    WalkRun run;
    g->session.set_copy_records(false);
    const std::string udn = g->server->udn();
    const uint32_t total = static_cast<uint32_t>(g->objects);
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    uint32_t next = 0;
    uintptr_t asked = 0;
    auto end = [&](const char *why) {
        std::lock_guard<std::mutex> lock(m);
        if (why != nullptr) run.error = why;
        ended = true;
        cv.notify_all();
    };
    auto ask = [&] {
        uintptr_t id = g->session.Browse(udn, g->container, next, page, 0);
        if (id == 0) return end("a page was refused");
        std::lock_guard<std::mutex> lock(m);
        asked = id;
    };
    g->session.set_on_answer([&](const veldir_it::Answer &answer) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (answer.request_id != asked || ended) return;
        }
        if (answer.status != 0 || answer.objects == 0)
            return end("a page failed or came back empty");
        run.objects += static_cast<int>(answer.objects);
        ++run.pages;
        next += static_cast<uint32_t>(answer.objects);
        if (next >= total) return end(nullptr);
        ask();
    });
    const long opens = veldir_it::TcpActiveOpens();
    const auto start = Clock::now();
    ask();
    {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, 60s, [&] { return ended; })) run.error = "the walk did not end";
    }
    run.seconds = Since(start);
    run.connections = veldir_it::TcpActiveOpens() - opens;
    if (!run.error.empty()) {
        // An answer still on its way finds the walk ended; wait it out.
        g->session.WaitForAnswer(asked, 30s);
        run.seconds = std::nan("");
    }
    g->session.set_on_answer(nullptr);
    g->session.set_copy_records(true);
    return CheckedWhole(std::move(run));
}

// Reads NumberReturned from a raw answer without parsing it.
long NumberReturned(const std::string &body) {
    size_t at = body.find("<NumberReturned>");
    return at == std::string::npos ? -1 : std::atol(body.c_str() + at + 16);
}

// The floor: the same pages over a bare socket, reusing the connection where
// the server allows it, only counting bytes.
WalkRun FloorWalkOnce(uint32_t page) {
    WalkRun run;
    auto url = veldir_it::ParseHttpUrl(g->server->control_url());
    const std::string &service = g->server->service_type();
    const veldir_it::HttpHeaders headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                            {"SOAPACTION", "\"" + service + "#Browse\""}};
    HttpConnection connection(url->host, url->port, 30s);
    const auto start = Clock::now();
    for (uint32_t at = 0; at < static_cast<uint32_t>(g->objects);) {
        std::string error;
        auto answer =
            connection.Exchange("POST", url->path, headers,
                                veldir_it::SoapBrowse(service, g->container, static_cast<int>(at),
                                                      static_cast<int>(page)),
                                &error);
        long n = answer && answer->status == 200 ? NumberReturned(answer->body) : -1;
        if (n <= 0) {
            run.error = "a raw page failed: " + error;
            return run;
        }
        run.bytes += answer->wire_bytes;
        at += static_cast<uint32_t>(n);
        run.objects += static_cast<int>(n);
        ++run.pages;
    }
    run.seconds = Since(start);
    run.connections = connection.connections_opened();
    return run;
}

// The walk through the library and its floor, one of each per iteration,
// in alternating order: the machine's speed drifts by up to 2x within a
// run, and a pair sees the same drift, so the ratio is taken per pair and
// its median is what is compared with the target. The iteration time is
// the library's walk.
// The kinds of walk through the library (the second argument).
enum WalkKind { kWaitEach = 0, kOneAhead = 1, kChained = 2 };

void WalkPair(benchmark::State &state) {
    const uint32_t page = static_cast<uint32_t>(state.range(0));
    const auto kind = static_cast<WalkKind>(state.range(1));
    const uint32_t ahead = kind == kOneAhead ? 1 : 0;
    auto library_walk = [&] {
        return kind == kChained ? LibraryWalkChainedOnce(page) : LibraryWalkOnce(page, ahead);
    };
    if (!EnsureConnected()) {
        state.SkipWithError("the server was not announced");
        return;
    }
    const char *const kind_names[] = {"", " ahead 1", " chained"};
    const std::string suffix = "/" + std::to_string(page) + kind_names[kind];
    double objects = 0, pages = 0, connections = 0, floor_connections = 0, bytes = 0;
    bool library_first = true;
    for (auto _ : state) {
        WalkRun library, floor;
        if (library_first) {
            library = library_walk();
            floor = FloorWalkOnce(page);
        } else {
            floor = FloorWalkOnce(page);
            library = library_walk();
        }
        library_first = !library_first;
        if (!library.error.empty() || !floor.error.empty()) {
            state.SkipWithError((library.error + floor.error).c_str());
            return;
        }
        Record(state, "library walk" + suffix, library.seconds);
        // The floor is the same sequential loop in every kind of pair.
        g->samples["floor walk" + suffix].push_back(floor.seconds);
        g->samples["pair ratio" + suffix].push_back(library.seconds / floor.seconds);
        objects += library.objects;
        pages += library.pages;
        connections += static_cast<double>(library.connections);
        floor_connections += static_cast<double>(floor.connections);
        bytes += static_cast<double>(floor.bytes);
    }
    SetWalkCounters(state, objects, pages, connections, bytes);
    state.counters["floor_connections"] =
        benchmark::Counter(floor_connections, benchmark::Counter::kAvgIterations);
}

// One page of one object, through the library and bare: the fixed cost of a
// request, apart from the size of its answer.
void LibrarySmallPage(benchmark::State &state) {
    if (!EnsureConnected()) {
        state.SkipWithError("the server was not announced");
        return;
    }
    for (auto _ : state) {
        auto start = Clock::now();
        auto answer = g->session.BrowseAndWait(g->server->udn(), g->container, 0, 1, 0, 30s);
        if (!answer || answer->status != 0) {
            state.SkipWithError("the page failed");
            return;
        }
        Record(state, "library page of 1", Since(start));
    }
}

void FloorSmallPage(benchmark::State &state) {
    g->session.Stop();
    auto url = veldir_it::ParseHttpUrl(g->server->control_url());
    const std::string &service = g->server->service_type();
    const veldir_it::HttpHeaders headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                            {"SOAPACTION", "\"" + service + "#Browse\""}};
    HttpConnection connection(url->host, url->port, 30s);
    for (auto _ : state) {
        std::string error;
        auto start = Clock::now();
        auto answer = connection.Exchange(
            "POST", url->path, headers, veldir_it::SoapBrowse(service, g->container, 0, 1), &error);
        if (!answer || answer->status != 200) {
            state.SkipWithError(("the raw page failed: " + error).c_str());
            return;
        }
        Record(state, "floor page of 1", Since(start));
    }
}

// --- the command-line client -----------------------------------------------

// One run of a veldir binary: its wall time from the spawn to its exit, and
// its stdout when kept (else it goes to /dev/null).
struct CliRun {
    double seconds = std::nan("");
    int exit = -1;
    std::string out;
};

CliRun RunCli(const std::string &binary, const std::vector<std::string> &args, bool keep) {
    CliRun run;
    int out[2] = {-1, -1};
    if (keep && pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // exec does not write to its arguments.
    std::vector<char *> argv = {const_cast<char *>(binary.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (keep) close(out[1]);
    if (spawned != 0) {
        if (keep) close(out[0]);
        return run;
    }
    if (keep) {
        // Bounded: the client gives up on its own within its --timeout.
        char buf[65536];
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            run.out.append(buf, size_t(n));
        }
        close(out[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
    run.seconds = Since(start);
    return run;
}

#ifndef VELDIR_CLI
#define VELDIR_CLI ""  // built without the client: its figures are left out
#endif
std::string CliBinary() {
    return VELDIR_CLI;
}

// Seconds of CPU that the server's process has used (every thread), or NaN.
double ServerCpu() {
    FILE *f = fopen(("/proc/" + std::to_string(g->server->pid()) + "/stat").c_str(), "r");
    if (f == nullptr) return std::nan("");
    char text[1024] = "";
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // utime and stime are the 14th and 15th fields; the name (2nd) ends at
    // the last ')'.
    const char *p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (p == nullptr ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return std::nan("");
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Whether two runs ran; names the one that did not.
bool BothRan(benchmark::State &state, const CliRun &a, const CliRun &b, const char *what) {
    if (a.exit == 0 && b.exit == 0) return true;
    state.SkipWithError((std::string(what) + ": a client run exited " +
                         std::to_string(a.exit == 0 ? b.exit : a.exit))
                            .c_str());
    return false;
}

// `veldir ls` of the walked container in pages of 200, next to the floor.
void CliLsPair(benchmark::State &state) {
    g->session.Stop();
    const std::vector<std::string> args = {
        "--url", g->server->description_url(), "ls", g->server->udn(), g->container, "--page",
        "200"};
    const std::vector<std::string> one_request = {"--url", g->server->description_url(), "info",
                                                  g->server->udn(), g->container};
    // Once, untimed: every track is listed (a header and a line each).
    const CliRun check = RunCli(CliBinary(), args, true);
    const long lines = std::count(check.out.begin(), check.out.end(), '\n');
    if (check.exit != 0 || lines != g->objects + 1) {
        state.SkipWithError(
            ("cli ls: exit " + std::to_string(check.exit) + ", " + std::to_string(lines) + " lines")
                .c_str());
        return;
    }
    bool cli_first = true;
    for (auto _ : state) {
        CliRun cli;
        WalkRun floor;
        if (cli_first) {
            cli = RunCli(CliBinary(), args, false);
            floor = FloorWalkOnce(200);
        } else {
            floor = FloorWalkOnce(200);
            cli = RunCli(CliBinary(), args, false);
        }
        cli_first = !cli_first;
        if (cli.exit != 0 || !floor.error.empty()) {
            state.SkipWithError(
                ("cli ls pair: exit " + std::to_string(cli.exit) + " " + floor.error).c_str());
            return;
        }
        // What a run of the client costs besides its walk: one request for
        // the container's metadata.
        const CliRun fixed = RunCli(CliBinary(), one_request, false);
        Record(state, "cli ls/200", cli.seconds);
        g->samples["floor walk/200, cli pairs"].push_back(floor.seconds);
        g->samples["pair ratio cli ls/200"].push_back(cli.seconds / floor.seconds);
        if (fixed.exit == 0) {
            g->samples["cli info of the container"].push_back(fixed.seconds);
            g->samples["pair ratio cli ls/200 beyond info"].push_back(
                (cli.seconds - fixed.seconds) / floor.seconds);
        }
    }
}

// What the server itself takes for what `--url ... ls` of the root asks of
// it: the description and one Browse, each on a fresh connection.
double ServerTimeForUrlLs(std::string *error) {
    const auto start = Clock::now();
    auto description = veldir_it::HttpGet(g->server->description_url(), error);
    if (!description || description->status != 200) return std::nan("");
    auto url = veldir_it::ParseHttpUrl(g->server->control_url());
    const std::string &service = g->server->service_type();
    HttpConnection connection(url->host, url->port, 30s);
    auto answer = connection.Exchange("POST", url->path,
                                      {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                       {"SOAPACTION", "\"" + service + "#Browse\""}},
                                      veldir_it::SoapBrowse(service, "0", 0, 100), error);
    if (!answer || answer->status != 200) return std::nan("");
    return Since(start);
}

void CliUrlLsPair(benchmark::State &state) {
    g->session.Stop();
    const std::vector<std::string> args = {"--url", g->server->description_url(), "ls",
                                           g->server->friendly_name(), "0"};
    bool cli_first = true;
    for (auto _ : state) {
        CliRun cli;
        std::string error;
        double server = 0;
        if (cli_first) {
            cli = RunCli(CliBinary(), args, false);
            server = ServerTimeForUrlLs(&error);
        } else {
            server = ServerTimeForUrlLs(&error);
            cli = RunCli(CliBinary(), args, false);
        }
        cli_first = !cli_first;
        if (cli.exit != 0 || std::isnan(server)) {
            state.SkipWithError(
                ("cli --url ls pair: exit " + std::to_string(cli.exit) + " " + error).c_str());
            return;
        }
        Record(state, "cli --url ls of the root", cli.seconds);
        g->samples["server's own time for it"].push_back(server);
        g->samples["pair excess cli --url ls"].push_back(cli.seconds - server);
    }
}

// `veldir tree` of the whole library, next to the same tree listed one
// request after another; the two outputs must be the same.
void CliTreePair(benchmark::State &state) {
    g->session.Stop();
    const std::vector<std::string> reach = {"--url", g->server->description_url()};
    auto tree = [&](const std::string &binary, std::vector<std::string> options, bool json) {
        std::vector<std::string> args = reach;
        args.insert(args.end(), options.begin(), options.end());
        if (json) args.push_back("--json");
        args.insert(args.end(), {"tree", g->server->udn()});
        return RunCli(binary, args, true);
    };
    const bool external = !g->cli_reference.empty();
    const std::string reference = external ? g->cli_reference : CliBinary();
    const std::vector<std::string> one_by_one =
        external ? std::vector<std::string>{} : std::vector<std::string>{"--in-flight", "1"};
    // Once, untimed: the JSON Lines are the same too.
    {
        const CliRun a = tree(CliBinary(), {}, true), b = tree(reference, one_by_one, true);
        if (!BothRan(state, a, b, "cli tree --json")) return;
        if (a.out != b.out) {
            state.SkipWithError("cli tree --json: the outputs differ");
            return;
        }
    }
    bool cli_first = true;
    size_t rows = 0;
    for (auto _ : state) {
        CliRun cli, sequential;
        double cpu = ServerCpu();
        if (cli_first) {
            cli = tree(CliBinary(), {}, false);
            cpu = ServerCpu() - cpu;
            sequential = tree(reference, one_by_one, false);
        } else {
            sequential = tree(reference, one_by_one, false);
            cpu = ServerCpu();
            cli = tree(CliBinary(), {}, false);
            cpu = ServerCpu() - cpu;
        }
        cli_first = !cli_first;
        if (!BothRan(state, cli, sequential, "cli tree")) return;
        if (cli.out != sequential.out) {
            state.SkipWithError("cli tree: the outputs differ");
            return;
        }
        rows = size_t(std::count(cli.out.begin(), cli.out.end(), '\n'));
        Record(state, "cli tree", cli.seconds);
        g->samples["cli tree one request after another"].push_back(sequential.seconds);
        g->samples["pair speedup cli tree"].push_back(sequential.seconds / cli.seconds);
        if (!std::isnan(cpu)) g->samples["server's CPU during cli tree"].push_back(cpu);
    }
    state.counters["rows"] = double(rows);
}

// `veldir servers`: it waits for the answers to the first search.
void CliServers(benchmark::State &state) {
    g->session.Stop();
    for (auto _ : state) {
        const CliRun run = RunCli(CliBinary(), {"servers"}, true);
        if (run.exit != 0 || run.out.find(g->server->udn()) == std::string::npos) {
            state.SkipWithError("cli servers did not list the server");
            return;
        }
        Record(state, "cli servers", run.seconds);
    }
}

// A benchmark whose iterations time themselves, in milliseconds.
void Timed(benchmark::internal::Benchmark *benchmark, int iterations) {
    benchmark->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
}

void RegisterCliBenchmarks() {
    Timed(benchmark::RegisterBenchmark("cli_ls", CliLsPair), 15);
    Timed(benchmark::RegisterBenchmark("cli_url_ls", CliUrlLsPair), 15);
    Timed(benchmark::RegisterBenchmark("cli_tree", CliTreePair), 7);
    Timed(benchmark::RegisterBenchmark("cli_servers", CliServers), 3);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintSummary(const std::string &server_name) {
    printf("\nSummary (medians of every iteration; %s, %d objects in container %s)\n",
           server_name.c_str(), g->objects, g->container.c_str());
    for (const auto &[name, v] : g->samples) {
        if (name.rfind("pair ", 0) == 0) continue;
        printf("  %-26s %10.3f ms  (%zu samples)\n", name.c_str(), Median(v) * 1e3, v.size());
    }
    auto ratio = [&](const std::string &a, const std::string &b, double target) {
        if (!g->samples.count(a) || !g->samples.count(b)) return;
        double r = Median(g->samples[a]) / Median(g->samples[b]);
        if (target <= 0) {
            printf("  %-44s %6.2f\n", (a + " / " + b).c_str(), r);
            return;
        }
        printf("  %-44s %6.2f  (target <= %.1f: %s)\n", (a + " / " + b).c_str(), r, target,
               r <= target ? "met" : "NOT met");
    };
    for (const char *page :
         {"/200", "/1000", "/200 chained", "/1000 chained", "/200 ahead 1", "/1000 ahead 1"}) {
        const std::string name = std::string("pair ratio") + page;
        if (!g->samples.count(name)) continue;
        const double r = Median(g->samples[name]);
        printf("  %-44s %6.2f  (median of %zu pairs; target <= 1.3: %s)\n",
               (std::string("library walk") + page + " / floor walk" +
                std::string(page).substr(0, std::string(page).find(' ')))
                   .c_str(),
               r, g->samples[name].size(), r <= 1.3 ? "met" : "NOT met");
    }
    for (const char *which : {"", ", set"}) {
        const std::string name = std::string("pair ratio discovery") + which;
        if (!g->samples.count(name)) continue;
        const double r = Median(g->samples[name]);
        const std::string label = std::string("discovery via URL") + which + " / description GET";
        if (which[0] != '\0') {
            printf("  %-44s %6.2f  (median of %zu pairs)\n", label.c_str(), r,
                   g->samples[name].size());
            continue;
        }
        printf("  %-44s %6.2f  (median of %zu pairs; target <= 1.2: %s)\n", label.c_str(), r,
               g->samples[name].size(), r <= 1.2 ? "met" : "NOT met");
    }
    ratio("library page of 1", "floor page of 1", 0);
    auto pairs = [&](const char *name, const char *label, const char *unit, double scale,
                     const char *target, bool met_below, double bound) {
        if (!g->samples.count(name)) return;
        const double r = Median(g->samples[name]) * scale;
        const bool met = met_below ? r <= bound : r >= bound;
        printf("  %-44s %6.2f%s  (median of %zu pairs; target %s: %s)\n", label, r, unit,
               g->samples[name].size(), target, met ? "met" : "NOT met");
    };
    pairs("pair ratio cli ls/200", "cli ls/200 / floor walk/200", "", 1, "<= 1.1", true, 1.1);
    if (g->samples.count("pair ratio cli ls/200 beyond info"))
        printf("  %-44s %6.2f  (median of %zu pairs)\n", "(cli ls/200 - cli info) / floor walk/200",
               Median(g->samples["pair ratio cli ls/200 beyond info"]),
               g->samples["pair ratio cli ls/200 beyond info"].size());
    pairs("pair excess cli --url ls", "cli --url ls - server's own time", " ms", 1e3, "<= 50 ms",
          true, 50);
    pairs("pair speedup cli tree", "cli tree one by one / cli tree", "", 1, ">= 2", false, 2);
}

}  // namespace

int main(int argc, char **argv) {
    std::string server_name = "minidlna";
    int tracks = 5000;
    std::string cli_reference;
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (strncmp(argv[i], "--server=", 9) == 0) {
            server_name = argv[i] + 9;
        } else if (strncmp(argv[i], "--tracks=", 9) == 0) {
            tracks = std::atoi(argv[i] + 9);
        } else if (strncmp(argv[i], "--cli-reference=", 16) == 0) {
            cli_reference = argv[i] + 16;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());

    veldir_it::ServerKind kind = veldir_it::ServerKind::kMinidlna;
    if (server_name == "gerbera") kind = veldir_it::ServerKind::kGerbera;
    if (server_name == "rygel") kind = veldir_it::ServerKind::kRygel;
    if (std::string why = veldir_it::WhyNotRunnable(kind); !why.empty()) {
        fprintf(stderr, "net_bench: %s; nothing measured\n", why.c_str());
        return 0;
    }
    Context context;
    g = &context;
    context.cli_reference = cli_reference;
    std::string error;
    context.library = veldir_it::MediaLibrary::Generate(tracks, &error, 0, 0);
    if (context.library)
        context.server =
            MediaServer::Start(kind, *context.library, &error, std::chrono::seconds(900));
    if (!context.server) {
        fprintf(stderr, "net_bench: %s\n", error.c_str());
        return 1;
    }
    auto container = context.server->FindContainer(context.server->traits().all_audio, &error);
    if (!container) {
        fprintf(stderr, "net_bench: %s\n", error.c_str());
        return 1;
    }
    context.container = *container;
    context.objects = tracks;

    Timed(
        benchmark::RegisterBenchmark("discovery_additional_url_and_description_get", DiscoveryPair),
        40);
    Timed(benchmark::RegisterBenchmark("discovery_msearch", DiscoveryMsearch), 5);
    for (int walk_kind : {kWaitEach, kChained, kOneAhead}) {
        for (int page : {200, 1000}) {
            const char *name = walk_kind == kWaitEach  ? "walk"
                               : walk_kind == kChained ? "walk_chained"
                                                       : "walk_ahead";
            Timed(benchmark::RegisterBenchmark(name, WalkPair)->Args({page, walk_kind}), 15);
        }
    }
    Timed(benchmark::RegisterBenchmark("floor_page_of_1", FloorSmallPage), 100);
    Timed(benchmark::RegisterBenchmark("library_page_of_1", LibrarySmallPage), 100);
    if (!CliBinary().empty()) RegisterCliBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    context.session.Stop();
    PrintSummary(server_name);
    benchmark::Shutdown();
    return 0;
}
