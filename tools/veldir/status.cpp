/*
 * Turns the status of a request into the line shown to the user and the exit code of the process,
 * by looking it up in constant tables. Negative statuses are matched against exact rows, first the
 * client's own and then the stack's, while a positive status is taken as a UPnP error code whether
 * or not it has a row. Nothing here keeps state, so the functions can be called in any order and
 * from several threads.
 */
#include "status.h"

#include <cstdio>

namespace veldir_cli {
namespace {

// Serves two tables: UPnP error codes, where ExitCodeFor needs no per-row exit code because they
// share one, and the exit codes listed in the help.
struct Meaning {
    int code;
    const char *text;
};

// errorCode values of SOAP faults from UPnP devices and from ContentDirectory.
constexpr Meaning kUpnpErrors[] = {
    {401, "Invalid Action"},
    {402, "Invalid Args"},
    {403, "Out of Sync"},
    {501, "Action Failed"},
    {600, "Argument Value Invalid"},
    {601, "Argument Value Out of Range"},
    {602, "Optional Action Not Implemented"},
    {603, "Out of Memory"},
    {604, "Human Intervention Required"},
    {605, "String Argument Too Long"},
    {606, "Action Not Authorized"},
    {701, "No such object"},
    {702, "Invalid CurrentTagValue"},
    {703, "Invalid NewTagValue"},
    {704, "Required tag"},
    {705, "Read only tag"},
    {706, "Parameter Mismatch"},
    {708, "Unsupported or invalid search criteria"},
    {709, "Unsupported or invalid sort criteria"},
    {710, "No such container"},
    {711, "Restricted object"},
    {712, "Bad metadata"},
    {713, "Restricted parent object"},
    {714, "No such source resource"},
    {715, "Source resource access denied"},
    {716, "Transfer busy"},
    {717, "No such file transfer"},
    {718, "No such destination resource"},
    {719, "Destination resource access denied"},
    {720, "Cannot process the request"},
};

// The stack's own statuses (UPNPAPI_E_* of the platform's UPnP stack), and
// the exit code each one maps to.
struct StackStatus {
    int code;
    const char *text;
    int exit;
};

// A timeout seen by the stack (-202) exits with the same code as the client's own kStatusTimeout,
// so a script need not tell them apart.
constexpr StackStatus kStackStatuses[] = {
    {-201, "no connection to the server could be made", kExitNetwork},
    {-202, "the server sent no complete answer in time", kExitTimeout},
    {-203, "the server answered with an HTTP error and no UPnP error", kExitNetwork},
    {-204, "the server's answer could not be read", kExitBadAnswer},
    {-205, "the server's answer exceeded the size limit (try a smaller --page)", kExitBadAnswer},
    {-206, "the UPnP stack stopped before the answer came", kExitNetwork},
    {-207, "the UPnP stack ran out of memory", kExitNetwork},
    {-208, "the connection failed during the exchange", kExitNetwork},
};

struct OwnStatus {
    int code;
    const char *text;
    int exit;
};

// Besides the client's own statuses this holds -1, which comes from the library and for which
// FromTheServer is therefore true.
constexpr OwnStatus kOwnStatuses[] = {
    {-1, "the server's answer could not be read", kExitBadAnswer},
    {kStatusTimeout, "no answer from the server in time (see --timeout)", kExitTimeout},
    {kStatusRefused, "the library refused to send the request", kExitBadAnswer},
    {kStatusServerLeft, "the server left the network", kExitServerLeft},
    {kStatusInterrupted, "interrupted", kExitInterrupted},
};

// Printed in this order by ExitCodeHelp. A new Exit value shows up in the help only once it has a
// row here.
constexpr Meaning kExitMeanings[] = {
    {kExitOk, "success"},
    {kExitUsage, "bad command line"},
    {kExitStart, "the library or the UPnP stack did not start"},
    {kExitNotFound, "no server matches SERVER (the servers found are listed)"},
    {kExitAmbiguous, "SERVER matches more than one server (the candidates are listed)"},
    {kExitUpnpError, "the server answered with a UPnP error (code and meaning are shown)"},
    {kExitNoSearch, "the server has no Search action"},
    {kExitTimeout, "no answer in time (see --timeout)"},
    {kExitServerLeft, "the server left the network during the work"},
    {kExitNetwork, "the connection to the server failed"},
    {kExitBadAnswer, "the server's answer could not be read"},
    {kExitInterrupted, "interrupted"},
};

// Works for any row type with a `code` member; the array reference lets N be deduced. The result
// points into the table, which has static storage, so it stays valid after the return. Null means
// no row matches.
template <class T, size_t N>
const T *Lookup(const T (&table)[N], int code) {
    for (const T &entry : table)
        if (entry.code == code) return &entry;
    return nullptr;
}

}  // namespace

std::string ExitCodeHelp() {
    std::string text = "Exit codes:\n";
    char line[120];
    for (const Meaning &m : kExitMeanings) {
        // A row must fit in the buffer: snprintf would cut a longer one and drop its newline,
        // joining it to the next row.
        snprintf(line, sizeof line, "  %-4d %s\n", m.code, m.text);
        text += line;
    }
    return text +
           "A listing that a server ends early (a repeated page, an empty page while it\n"
           "announced more) prints what was read and a warning, and exits 0.";
}

std::string DescribeStatus(int status) {
    char line[160];
    if (const OwnStatus *own = Lookup(kOwnStatuses, status)) return own->text;
    if (const StackStatus *stack = Lookup(kStackStatuses, status)) {
        snprintf(line, sizeof line, "%s (stack status %d)", stack->text, status);
        return line;
    }
    // An unlisted code still keeps its number: 707 gives "UPnP error 707 (no meaning defined for
    // this code)".
    if (status > 0) {
        const Meaning *meaning = Lookup(kUpnpErrors, status);
        snprintf(line, sizeof line, "UPnP error %d (%s)", status,
                 meaning ? meaning->text : "no meaning defined for this code");
        return line;
    }
    snprintf(line, sizeof line, "failed with status %d", status);
    return line;
}

bool FromTheServer(int status) {
    // The client's own statuses fill the range -1003 to -1000, so -205 and 701 give true and -1002
    // gives false. A new status of the client's own must extend these bounds.
    return status > kStatusTimeout || status < kStatusInterrupted;
}

bool IsNoSearch(int status, Action action) {
    // gerbera and other servers without Search fault it as an unknown action
    // (401); a few say it is an optional action they lack (602).
    return action == Action::kSearch && (status == 401 || status == 602);
}

int ExitCodeFor(int status, Action action) {
    if (status == 0) return kExitOk;
    // Must come before the test for positive statuses: a 401 to a Search exits with 7, but the
    // same 401 to a Browse falls through to 6.
    if (IsNoSearch(status, action)) return kExitNoSearch;
    if (const OwnStatus *own = Lookup(kOwnStatuses, status)) return own->exit;
    if (const StackStatus *stack = Lookup(kStackStatuses, status)) return stack->exit;
    if (status > 0) return kExitUpnpError;
    // Reached only by negative statuses that neither table lists.
    return kExitNetwork;
}

}  // namespace veldir_cli
