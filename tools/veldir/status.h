// What the client tells a person when something goes wrong: the meaning of a
// status from the library, and the exit code for each kind of failure.
#pragma once

#include <string>

namespace veldir_cli {

// Exit codes; ExitCodeHelp() lists them for --help.
enum Exit : int {
    kExitOk = 0,
    kExitUsage = 2,          // bad command line
    kExitStart = 3,          // the library or the UPnP stack did not start
    kExitNotFound = 4,       // no server matches SERVER (or none answered at all)
    kExitAmbiguous = 5,      // SERVER matches more than one server
    kExitUpnpError = 6,      // the server answered with a UPnP error
    kExitNoSearch = 7,       // the server has no Search action
    kExitTimeout = 8,        // no answer in time
    kExitServerLeft = 9,     // the server left while the client was talking to it
    kExitNetwork = 10,       // the connection to the server failed
    kExitBadAnswer = 11,     // the answer could not be read, or the request was refused
    kExitInterrupted = 130,  // SIGINT or SIGTERM
};

// Statuses of the client's own, beside those of a result callback (0, -1, a
// UPnP errorCode, the stack's negative statuses). None collides with them.
enum : int {
    kStatusTimeout = -1000,      // no answer within --timeout
    kStatusRefused = -1001,      // the library refused to send the request
    kStatusServerLeft = -1002,   // the server departed (status -1 with its departure)
    kStatusInterrupted = -1003,  // the user stopped the client
};

// Whether a status came with an answer (0, -1, a UPnP errorCode, the
// stack's negative statuses), rather than being one of the client's own.
bool FromTheServer(int status);

// Which action a status came from: a 401 to a Search means the server has no
// Search action at all, while to a Browse it means something else.
enum class Action { kBrowse, kSearch };

// One line for a status, without a trailing newline, e.g.
// "UPnP error 701 (No such object)".
std::string DescribeStatus(int status);

// The exit code for a failed request with this status.
int ExitCodeFor(int status, Action action);

// True when status, answering a Search, says that the server has no Search.
bool IsNoSearch(int status, Action action);

// The exit codes and their meanings, as --help shows them.
std::string ExitCodeHelp();

}  // namespace veldir_cli
