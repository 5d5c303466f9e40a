// veldir: find the media servers on the network, look inside them, search them.
//
// The client uses only include/veldir.h and libveldir.so.1, the way an
// application would; session.cpp shows how the library's asynchronous
// callbacks are turned into blocking calls.
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "output.h"
#include "resolve.h"
#include "session.h"
#include "status.h"
#include "tree.h"
#include "walk.h"
#include "watch.h"

using namespace veldir_cli;

namespace {

// The signal handler sets this and nothing here sets it back. Its address goes to the Session and
// into both walks as their cancel flag, so one store is how a signal reaches whatever is running.
std::atomic<bool> g_cancel{false};

// Little besides an atomic store may be done in a signal handler: printing or taking a lock here
// could deadlock with the thread that was interrupted. The waiting code notices the flag and
// returns the exit code itself.
extern "C" void OnSignal(int) {
    g_cancel = true;
}

// Search types on the command line, and the library's media types.
struct SearchType {
    // Must be lower case, since main() compares it with the lowered TYPE argument.
    const char *name;
    uint8_t type;
};
// Both the check of TYPE and the lookup of its media type in main() read this table, so an entry
// added here is accepted at once. The help text of TYPE lists the names separately and has to be
// kept in step.
constexpr SearchType kSearchTypes[] = {
    {"album", SEARCH_TYPE_MUSIC_ALBUM}, {"artist", SEARCH_TYPE_MUSIC_ARTIST},
    {"track", SEARCH_TYPE_AUDIO_TITLE}, {"any", SEARCH_TYPE_AUDIO_ANY},
    {"video", SEARCH_TYPE_VIDEO},       {"photo", SEARCH_TYPE_PHOTO},
};

// One set of values for all subcommands. Several of them bind their own option to the same field,
// which works because exactly one subcommand is parsed per run.
struct Options {
    std::vector<std::string> urls;
    double timeout = 10;
    bool json = false;

    // Requests in flight to the server at most (1: one after another).
    unsigned in_flight = kServerInFlight;

    // servers
    bool watch = false;
    // Zero is also a valid argument of --wait, so this value cannot tell whether the option was
    // given; RunServers takes that as a parameter.
    double wait = 0;  // with --wait: seconds to listen
    // ls, info, search, track, tree
    std::string server;
    std::string object = "0";
    uint32_t page = 100;
    uint32_t start = 0;
    // The option accepts 1 and up, which leaves 0 to mean that no window was asked for.
    uint32_t count = 0;
    std::string sort;
    std::string type;
    std::string text;
    std::string title, artist, album;
    int depth = 32;

    // Fractions below a millisecond are dropped: 0.1 gives 100 ms. The range check on --timeout,
    // 0.1 to 3600, keeps the result above zero and far from overflow.
    std::chrono::milliseconds Timeout() const {
        return std::chrono::milliseconds(int64_t(timeout * 1000));
    }
};

void Error(const std::string &line) {
    fprintf(stderr, "veldir: %s\n", line.c_str());
}
void Warning(const std::string &line) {
    fprintf(stderr, "veldir: warning: %s\n", line.c_str());
}

// Changes only ASCII letters, whatever the locale. The bytes of multi-byte UTF-8 characters lie
// above 'z' or are negative as char, so they pass through untouched.
std::string Lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Names and IDs come from servers or the command line, so they pass through Printable before they
// reach a message. Quotes inside the text are not escaped.
std::string Quote(const std::string &text) {
    return "\"" + Printable(text) + "\"";
}

// Gives the UDN beside each name, because two servers may share a name and the UDN is what the
// user can type instead to tell them apart. No servers give an empty string.
std::string Listing(const std::vector<ServerInfo> &servers) {
    std::string text;
    for (const ServerInfo &s : servers)
        text += (text.empty() ? "" : ", ") + Quote(s.name) + " (" + s.udn + ")";
    return text;
}

// %g drops trailing zeros, so 10 becomes "10 s" and 1.2 stays "1.2 s".
std::string Seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// Finds SERVER among the servers that announce themselves within --timeout.
int ResolveServer(Session &session, const Options &o, ServerInfo &out) {
    // There are two limits: the deadline counts from now, the window from the start of the
    // session. With the default timeout of 10 the first wait ends with the window and the second
    // may go on to 10 s; with --timeout 0.5 the deadline comes first and the second wait starts
    // with its time used up.
    const Clock::time_point deadline = Clock::now() + o.Timeout();
    const Clock::time_point window_end = session.started() + kFirstSearchWindow;
    const ServerQuery query(o.server, o.urls);
    // While the window is open, false tells the query that more servers may still answer. A part
    // of a name could yet match a second server, so it must not be settled on the first match.
    const bool early = session.WaitForServers(
        [&](const std::vector<ServerInfo> &servers) { return query.Decided(servers, false); },
        std::min(window_end, deadline));
    // Reached when the window closed without a decision. From here true lets the query decide on
    // the servers known so far, and each later arrival can still settle it until the deadline.
    if (!early && !g_cancel)
        session.WaitForServers(
            [&](const std::vector<ServerInfo> &servers) { return query.Decided(servers, true); },
            deadline);
    // Tested before the matches are counted, or an interrupted wait would be reported as a server
    // not found.
    if (g_cancel) return kExitInterrupted;
    // A fresh snapshot, taken after the waits. The result rests on this list alone, not on the one
    // the predicate last saw, so zero, one and several matches must all be handled below.
    const std::vector<ServerInfo> servers = session.Servers();
    const std::vector<ServerInfo> matches = query.Matches(servers);
    // `out` is written only here, so callers may use it only after kExitOk.
    if (matches.size() == 1) {
        out = matches.front();
        return kExitOk;
    }
    if (matches.size() > 1) {
        Error(Quote(o.server) + " matches " + std::to_string(matches.size()) +
              " servers: " + Listing(matches));
        return kExitAmbiguous;
    }
    if (servers.empty())
        Error("no server matches " + Quote(o.server) + "; no media server answered within " +
              Seconds(o.timeout));
    else
        Error("no server matches " + Quote(o.server) + "; found " + Listing(servers));
    return kExitNotFound;
}

// Reports a failed request in one line; returns its exit code.
int Failed(int status, Action action, const ServerInfo &server, const std::string &what) {
    // The order matters: the last branch would also accept the two special cases and describe them
    // only by their status. The message and the exit code come from the same status and action, so
    // they cannot disagree.
    if (IsNoSearch(status, action))
        Error(Quote(server.name) + " has no Search action (" + DescribeStatus(status) + ")");
    else if (status == kStatusServerLeft)
        Error(Quote(server.name) + " left the network during " + what);
    else
        Error(what + " on " + Quote(server.name) + ": " + DescribeStatus(status));
    return ExitCodeFor(status, action);
}

// ls, search and track: one paged listing, printed when complete. Each page
// is made ready for printing while the next one is on its way.
int RunListing(
    PageSource &source, const Options &o, Action action, const ServerInfo &server,
    const std::string &what, bool window,
    const std::function<bool()> &browses = [] { return false; }) {
    // The window is passed only when --count was given; 0 stands for reading to the end. Reading
    // ahead needs a second request in flight, so --in-flight 1 turns it off.
    WalkOptions walk;
    walk.start = o.start;
    walk.page = o.page;
    walk.window = window ? o.count : 0;
    walk.ahead = o.in_flight > 1;
    walk.cancel = &g_cancel;
    Progress progress;
    walk.progress = [&](uint32_t pages, size_t objects) { progress.Update(pages, objects); };
    RecordPrinter printer(o.json);
    // The printer turns each record into text or JSON as it arrives, so the records of a page need
    // not be kept until the end.
    walk.take = [&](std::vector<Record> &records) {
        for (const Record &r : records) printer.Add(r);
    };
    Budget budget;
    WalkResult result = Walk(source, walk, budget);
    // The progress line is cleared before the output is written, since stdout and stderr often
    // share one terminal and the first row would otherwise land on it.
    progress.Finish();

    // Printing comes before the result is examined, so the records read before a failure or an
    // interrupt still appear. The flush puts them ahead of the messages on stderr.
    printer.Print();
    fflush(stdout);
    if (const std::string why = DescribeEnd(result); !why.empty()) Warning(why);
    // browses() stands last because it sends another request: it runs only for a search that
    // failed with 501 before yielding a single object. A listing by ls keeps the default, which
    // answers false.
    if (result.end == WalkEnd::kFailed && action == Action::kSearch && result.status == 501 &&
        result.objects == 0 && browses()) {
        // gerbera has no Search and answers every fault, an unknown action
        // included, with 501: a server that browses but fails every search
        // is taken to have none.
        Error(Quote(server.name) + " has no Search action (it answers Search with " +
              DescribeStatus(result.status) + ")");
        return kExitNoSearch;
    }
    if (result.end == WalkEnd::kFailed) return Failed(result.status, action, server, what);
    // An empty result is still a success: the remark goes to stderr, stdout stays empty for
    // scripts, and the exit code is kExitOk.
    if (result.objects == 0)
        Error(what + " on " + Quote(server.name) + ": " +
              (action == Action::kSearch ? "nothing found" : "the container is empty"));
    return kExitOk;
}

// The check on --sort admits only these two words, so 0 means that the option was not given.
int BrowseFlags(const Options &o) {
    if (o.sort == "title") return BROWSE_SORT_TITLE;
    if (o.sort == "track") return BROWSE_SORT_TRACK;
    return 0;
}

// Starts the session itself, unlike the other commands, because its event handler differs and
// there is no SERVER to resolve.
int RunServers(Session &session, const Options &o, bool wait_given) {
    std::mutex print;
    // Runs for each arrival and departure while watching. The lock keeps the several writes of one
    // event together, and the flush hands the line over at once even when stdout is a pipe, which
    // is otherwise buffered in blocks.
    auto on_event = [&](const ServerEvent &e) {
        std::lock_guard<std::mutex> lock(print);
        if (o.json) {
            Json line = ServerJson(e.server);
            // Added last, so it follows the server's own fields: the JSON type keeps the order of
            // insertion.
            line["event"] = e.added ? "added" : "removed";
            PrintJsonLine(line);
        } else {
            // A departure leaves the address empty, and the two spaces before the icon's URL
            // appear only when there is one.
            fprintf(stdout, "%s %s  %s  %s%s%s\n", e.added ? "+" : "-",
                    Printable(e.server.name).c_str(), e.server.udn.c_str(),
                    e.added ? e.server.Address().c_str() : "", e.server.iconURL.empty() ? "" : "  ",
                    Printable(e.server.iconURL).c_str());
        }
        fflush(stdout);
    };
    // The explicit std::function is needed because a lambda and nullptr have no common type for
    // the conditional.
    if (!session.Start(o.urls,
                       o.watch ? std::function<void(const ServerEvent &)>(on_event) : nullptr)) {
        Error("the UPnP stack did not start (is there a network interface?)");
        return kExitStart;
    }
    // --watch runs until interrupted, or for --wait seconds when given; the
    // list waits for --wait seconds, or for the answers to the first search.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(int64_t(o.wait * 1000));
    // A year stands in for "no end" when watching without --wait. An explicit --wait 0 skips this
    // and keeps `until` at the present moment.
    if (!wait_given)
        until = o.watch ? Clock::now() + std::chrono::hours(24 * 365)
                        : session.started() + kFirstSearchWindow;
    // The predicate never holds, so no set of servers ends this wait early; only the time limit or
    // an interrupt does.
    session.WaitForServers([](const std::vector<ServerInfo> &) { return false; }, until);
    if (o.watch) {
        // on_event refers to locals of this function while the session belongs to main() and
        // outlives them. The session therefore has to stop before the return, or a late event
        // could use a dead mutex.
        session.Stop();
        return kExitOk;
    }
    // Interrupting a plain list cuts it short and is reported as such, while for --watch above an
    // interrupt is the normal end and gives kExitOk.
    if (g_cancel) return kExitInterrupted;
    const std::vector<ServerInfo> servers = session.Servers();
    if (servers.empty()) {
        // The message names the time really waited: --wait when given, otherwise the length of the
        // first search window.
        const double waited =
            wait_given ? o.wait : std::chrono::duration<double>(kFirstSearchWindow).count();
        Error("no media server answered within " + Seconds(waited));
        return kExitNotFound;
    }
    if (o.json) {
        for (const ServerInfo &s : servers) PrintJsonLine(ServerJson(s));
    } else {
        Table table = ServerTable();
        for (const ServerInfo &s : servers) AddServerRow(table, s);
        table.Print();
    }
    return kExitOk;
}

int RunInfo(Session &session, const Options &o, const ServerInfo &server) {
    // Asks for the metadata of the object itself rather than for its children, so at most one
    // record is of interest and only the first is shown.
    Page page = session.Browse(server.udn, o.object, 0, 0, BROWSE_METADATA, o.Timeout());
    const std::string what = "BrowseMetadata of " + Quote(o.object);
    if (page.status != 0) return Failed(page.status, Action::kBrowse, server, what);
    // The request succeeded but yielded no record, which calls for an exit code of its own;
    // front() below depends on this check.
    if (page.records.empty()) {
        Error(what + " on " + Quote(server.name) + ": the answer held no valid object");
        return kExitBadAnswer;
    }
    if (o.json)
        PrintJsonLine(RecordJson(page.records.front()));
    else
        PrintRecordDetails(page.records.front());
    return kExitOk;
}

// Like RunListing, but WalkTree asks for a new listing per container, so it gets a function from
// container ID to listing instead of one source.
int RunTree(Session &session, const Options &o, const ServerInfo &server) {
    TreeOptions tree;
    tree.page = o.page;
    tree.depth = o.depth;
    tree.in_flight = o.in_flight;
    tree.cancel = &g_cancel;
    Progress progress;
    tree.progress = [&](uint32_t pages, size_t objects) { progress.Update(pages, objects); };
    RecordPrinter printer(o.json);
    // A row's depth reaches the printer, which indents the title by it or writes it as a JSON
    // field.
    tree.take = [&](TreeRow &row) { printer.Add(row.record, row.depth); };
    const int flags = BrowseFlags(o);
    Budget budget;
    TreeResult result = WalkTree(
        [&](const std::string &id) {
            return session.BrowseListing(server.udn, id, flags, o.Timeout());
        },
        o.object, tree, budget);
    progress.Finish();

    printer.Print();
    fflush(stdout);
    // Notes and failures are reported after the rows, so a walk that broke off still shows the
    // part it had read.
    for (const std::string &note : result.notes) Warning(note);
    if (result.status != 0)
        return Failed(result.status, Action::kBrowse, server, "the walk of " + Quote(o.object));
    if (result.count == 0)
        Error("the walk of " + Quote(o.object) + " on " + Quote(server.name) +
              ": the container is empty");
    return kExitOk;
}

// The server being watched, and the printing that the stack's thread (its
// departures and returns) and the main thread (its changes) share.
struct Watched {
    // Guards `udn` and `present` as well as the output, since both threads touch them.
    std::mutex print;
    // While it is empty, the comparison in OnWatchedPresence drops the events of real servers, so
    // nothing is printed about servers that were not asked for.
    std::string udn;  // empty until SERVER is resolved
    bool json = false;
    // Whether the last presence printed, or the resolution, had it on the
    // network: its first arrival may reach the callback only after it was
    // resolved, and is not a return.
    bool present = true;
};

// Takes no lock: both callers already hold Watched::print. Flushing each line lets a reader at the
// end of a pipe follow along.
void PrintLine(const std::string &text, const Json &json, bool as_json) {
    if (as_json)
        PrintJsonLine(json);
    else
        fprintf(stdout, "%s\n", text.c_str());
    fflush(stdout);
}

void OnWatchedPresence(Watched &watched, const ServerEvent &e) {
    std::lock_guard<std::mutex> lock(watched.print);
    // Prints only changes of state. Starting from present = true, a late first arrival is dropped,
    // a departure is printed, a repeated departure is dropped, and the next arrival is printed as
    // a return. The lock covers test, update and output, so the lines keep that order.
    if (e.server.udn != watched.udn || e.added == watched.present) return;
    watched.present = e.added;
    const auto now = std::chrono::system_clock::now();
    PrintLine(PresenceLine(e.added, now), PresenceJson(e.added, e.server.udn, now), watched.json);
}

// Prints every content change of the server until interrupted; a server
// that leaves may come back.
int RunWatch(Session &session, Watched &watched, const ServerInfo &server) {
    {
        // The session is already running and its callback may be reading `udn`, so even this
        // single write needs the lock.
        std::lock_guard<std::mutex> lock(watched.print);
        watched.udn = server.udn;
    }
    while (!g_cancel) {
        // Waits in slices of a second, so that the cancel flag is looked at regularly even when
        // the server reports nothing. The lock is taken only after the wait; holding it throughout
        // would block presence lines.
        std::optional<ContentChange> change =
            session.NextChange(server.udn, Clock::now() + std::chrono::seconds(1));
        if (!change) continue;
        std::lock_guard<std::mutex> lock(watched.print);
        PrintLine(ChangeLine(*change), ChangeJson(*change), watched.json);
    }
    // An interrupt is the ordinary way out of a watch, hence success.
    return kExitOk;
}

}  // namespace

// The order is fixed by dependencies: parse, install the signal handlers, set the locale, start
// the session, resolve SERVER, then run the one subcommand that was parsed.
int main(int argc, char **argv) {
    CLI::App app{"veldir: browse and search the UPnP media servers on the network."};
    app.footer(ExitCodeHelp());
    app.require_subcommand(1);
    // Lets global options follow the subcommand, as in "veldir ls NAS --json". Subcommands inherit
    // the setting when they are created, so it has to come before them.
    app.fallthrough();
    Options o;
    app.add_option("--url", o.urls,
                   "URL of a device description to fetch directly, for a server that SSDP "
                   "does not reach (repeatable)");
    app.add_option("--timeout", o.timeout,
                   "seconds to wait for the server to appear and for each answer; servers "
                   "that are still scanning their media answer a request in seconds, hence "
                   "the default of 10")
        ->default_val(10)
        ->check(CLI::Range(0.1, 3600.0));
    // For comparisons (tests, benchmarks): 1 sends one request after another.
    app.add_option("--in-flight", o.in_flight, "requests in flight to the server at most")
        ->default_val(kServerInFlight)
        ->check(CLI::Range(1u, kServerInFlight))
        ->group("");
    app.add_flag("--json", o.json,
                 "JSON Lines: one object per record with its type, every field the server "
                 "sent and its resources (tree adds depth)");

    const std::string server_help =
        "the server: its UDN, or its friendly name or a part of it (case-insensitive; a part "
        "is decided once the servers have answered the first search)";
    // Each command gets option objects of its own, all bound to the same fields of `o`. That is
    // why the test for --count further down asks three commands.
    auto add_paging = [&](CLI::App *cmd) {
        cmd->add_option("--page", o.page, "objects asked per request")
            ->default_val(100)
            ->check(CLI::Range(1, 10000));
        cmd->add_option("--start", o.start, "index of the first object to read");
        cmd->add_option("--count", o.count, "read only this many objects from --start")
            ->check(CLI::Range(1u, 4294967295u));
    };

    CLI::App *servers =
        app.add_subcommand("servers", "list the media servers that announce themselves");
    servers->add_flag("--watch", o.watch,
                      "keep following arrivals and departures until interrupted");
    // Kept so that its count() can tell a given --wait 0 from no --wait at all.
    CLI::Option *wait =
        servers
            ->add_option("--wait", o.wait,
                         "seconds to listen for servers (default: until the answers to the "
                         "first search are in, 1.2 s)")
            ->check(CLI::Range(0.0, 86400.0));

    CLI::App *ls = app.add_subcommand("ls", "list the children of a container, page by page");
    ls->add_option("SERVER", o.server, server_help)->required();
    ls->add_option("OBJECT", o.object, "the container (default: the root, \"0\")");
    add_paging(ls);
    ls->add_option("--sort", o.sort, "sort by title or by track number")
        ->check(CLI::IsMember({"title", "track"}));

    CLI::App *info = app.add_subcommand("info", "one object's metadata, every field and resource");
    info->add_option("SERVER", o.server, server_help)->required();
    info->add_option("OBJECT", o.object, "the object's ID")->required();

    CLI::App *search = app.add_subcommand("search", "search for objects whose title contains TEXT");
    search->add_option("SERVER", o.server, server_help)->required();
    std::vector<std::string> type_names;
    for (const SearchType &t : kSearchTypes) type_names.push_back(t.name);
    search
        ->add_option("TYPE", o.type,
                     "album, artist, track, any (title, artist or album), video, photo")
        ->required()
        ->check(CLI::IsMember(type_names, CLI::ignore_case));
    search->add_option("TEXT", o.text, "the text to look for")->required();
    add_paging(search);

    CLI::App *track = app.add_subcommand("track", "search for audio items by exact title");
    track->add_option("SERVER", o.server, server_help)->required();
    // Written as an option but required; the artist and the album stay empty strings when they are
    // left out.
    track->add_option("--title", o.title, "the exact title")->required();
    track->add_option("--artist", o.artist, "the exact artist");
    track->add_option("--album", o.album, "the exact album");
    add_paging(track);

    CLI::App *tree = app.add_subcommand("tree", "walk the containers below an object");
    tree->add_option("SERVER", o.server, server_help)->required();
    tree->add_option("OBJECT", o.object, "where to start (default: the root, \"0\")");
    tree->add_option("--depth", o.depth, "levels to list below OBJECT")
        ->default_val(32)
        ->check(CLI::Range(1, 32));
    // Declared by itself instead of through add_paging, because a tree takes no --start or
    // --count.
    tree->add_option("--page", o.page, "objects asked per request")
        ->default_val(100)
        ->check(CLI::Range(1, 10000));
    tree->add_option("--sort", o.sort, "sort by title or by track number")
        ->check(CLI::IsMember({"title", "track"}));

    CLI::App *watch = app.add_subcommand(
        "watch", "print each change of a server's content as it reports it, until interrupted");
    watch->add_option("SERVER", o.server, server_help)->required();

    // A bad command line is one line on stderr like every other failure.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return "veldir: " + std::string(e.what()) + " (see --help)\n";
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help also arrives here as an exception; exit() prints the text and returns 0 for it.
        // The library's various nonzero codes are folded into kExitUsage.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // The braces zero the struct: no flags, so without SA_RESTART a blocking system call can
    // return early on a signal.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Otherwise a write to a closed pipe or socket would kill the process instead of returning an
    // error.
    signal(SIGPIPE, SIG_IGN);

    // Changing the locale is not safe beside running threads, and the column widths depend on it,
    // so it precedes the session and the first table.
    UseTerminalLocale();
    Session session(&g_cancel);
    if (servers->parsed()) return RunServers(session, o, wait->count() > 0);

    Watched watched;
    watched.json = o.json;
    std::function<void(const ServerEvent &)> presence;
    // For the other commands `presence` stays empty, and the session starts without a handler.
    if (watch->parsed()) presence = [&](const ServerEvent &e) { OnWatchedPresence(watched, e); };
    if (!session.Start(o.urls, presence)) {
        Error("the UPnP stack did not start (is there a network interface?)");
        return kExitStart;
    }
    ServerInfo server;
    if (int rc = ResolveServer(session, o, server); rc != kExitOk) return rc;
    if (watch->parsed()) return RunWatch(session, watched, server);

    // count() tells how often an option was given. Only these three commands have --count, and
    // asking a command for an option it lacks throws, so `tree` and `info` are not asked.
    const bool window =
        (ls->parsed() || search->parsed() || track->parsed()) &&
        (ls->count("--count") + search->count("--count") + track->count("--count")) > 0;
    // Without an explicit --page, the page is sized to the window: --count 250 asks for 250
    // objects at once instead of three pages of 100. The limit of 10000 is the one --page has, so
    // --count 20000 uses pages of 10000.
    if (window && (ls->count("--page") + search->count("--page") + track->count("--page")) == 0)
        o.page = std::min<uint32_t>(o.count, 10000);

    if (ls->parsed()) {
        auto listing = session.BrowseListing(server.udn, o.object, BrowseFlags(o), o.Timeout());
        return RunListing(*listing, o, Action::kBrowse, server, "Browse of " + Quote(o.object),
                          window);
    }
    if (info->parsed()) return RunInfo(session, o, server);
    // Whether the server answers a Browse at all, to read a failed Search.
    auto browses = [&] {
        // The root's metadata is one small request. It is sent only when RunListing needs to
        // explain a failed search.
        return session.Browse(server.udn, "0", 0, 0, BROWSE_METADATA, o.Timeout()).status == 0;
    };
    if (search->parsed()) {
        uint8_t type = 0;
        // The check on TYPE admits only names from this table, so the loop always finds one and
        // the initial 0 is never searched for.
        for (const SearchType &t : kSearchTypes)
            if (Lower(o.type) == t.name) type = t.type;
        auto listing = session.SearchListing(server.udn, "0", type, o.text, o.Timeout());
        return RunListing(*listing, o, Action::kSearch, server,
                          "Search for " + Lower(o.type) + " " + Quote(o.text), window, browses);
    }
    if (track->parsed()) {
        auto listing =
            session.TitleSearchListing(server.udn, "0", o.title, o.artist, o.album, o.Timeout());
        return RunListing(*listing, o, Action::kSearch, server,
                          "Search for the title " + Quote(o.title), window, browses);
    }
    // Only `tree` is left at this point; a new subcommand has to be handled above or it would run
    // as a tree.
    return RunTree(session, o, server);
}
