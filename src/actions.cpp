// The ContentDirectory actions: building the argument list and the context
// of a Browse or a Search, and reading the answer that the stack hands to the
// response callback into records for the request registry.
#define VELDIR_SOURCE "veldir_request"

#include "actions.h"

#include <stddef.h>
#include <string.h>

#include "didl_reader.h"
#include "list.h"
#include "records.h"
#include "veldir_alloc.h"

using veldir_list::AppendAtTail;
using veldir_list::Drain;

namespace {

using ContextField = char *ACTION_CONTEXT::*;

// Every text a context owns, in the order in which it is released.
constexpr ContextField kContextTexts[] = {
    &ACTION_CONTEXT::objectID,      &ACTION_CONTEXT::containerID,
    &ACTION_CONTEXT::browseFlag,    &ACTION_CONTEXT::filter,
    &ACTION_CONTEXT::startingIndex, &ACTION_CONTEXT::requestedCount,
    &ACTION_CONTEXT::sortCriteria,  &ACTION_CONTEXT::searchCriteria,
    &ACTION_CONTEXT::updateID,      &ACTION_CONTEXT::result,
    &ACTION_CONTEXT::totalMatches,  &ACTION_CONTEXT::numberReturned};
static_assert(sizeof(ACTION_CONTEXT) == sizeof(uintptr_t) + 12 * sizeof(char *));
static_assert(offsetof(ACTION_CONTEXT, requestID) == 0);
// The application hears a Result too large to read as it hears an answer too
// large to receive.
static_assert(int{VELDIR_STATUS_TOO_LARGE} == int{UPNPAPI_E_TOO_LARGE});

// One in-argument of an action: its name, the context field that keeps the
// value sent, and what a NULL from the caller stands for (none: required).
struct InArgument {
    const char *name;
    ContextField field;
    const char *fallback;
};

// The ContentDirectory service's argument orders.
constexpr InArgument kBrowseArguments[] = {
    {"ObjectID", &ACTION_CONTEXT::objectID, nullptr},
    {"BrowseFlag", &ACTION_CONTEXT::browseFlag, "BrowseDirectChildren"},
    {"Filter", &ACTION_CONTEXT::filter, "*"},
    {"StartingIndex", &ACTION_CONTEXT::startingIndex, "0"},
    {"RequestedCount", &ACTION_CONTEXT::requestedCount, "0"},
    {"SortCriteria", &ACTION_CONTEXT::sortCriteria, ""},
};
constexpr InArgument kSearchArguments[] = {
    {"ContainerID", &ACTION_CONTEXT::containerID, nullptr},
    {"SearchCriteria", &ACTION_CONTEXT::searchCriteria, nullptr},
    {"Filter", &ACTION_CONTEXT::filter, "*"},
    {"StartingIndex", &ACTION_CONTEXT::startingIndex, "0"},
    {"RequestedCount", &ACTION_CONTEXT::requestedCount, "0"},
    {"SortCriteria", &ACTION_CONTEXT::sortCriteria, ""},
};
constexpr size_t kArguments = sizeof kBrowseArguments / sizeof kBrowseArguments[0];
static_assert(sizeof kSearchArguments / sizeof kSearchArguments[0] == kArguments);

// Builds the argument list and the context from values (in table order) and
// hands both to the stack. A copy that cannot be made abandons the action:
// an answer could not be matched without it.
int SendAction(UPNPAPI_HANDLE handle, const char *action, const InArgument (&arguments)[kArguments],
               const char *const (&values)[kArguments], uintptr_t requestID,
               UpnpapiActionCb callback) {
    if (handle == nullptr) return -1;
    for (size_t i = 0; i < kArguments; ++i)
        if (values[i] == nullptr && arguments[i].fallback == nullptr) return -1;

    ACTION_CONTEXT *context = VELDIR_NEW(ACTION_CONTEXT);
    if (context == nullptr) return -1;
    context->requestID = requestID;
    ACTION_ARG *list = nullptr;
    bool complete = true;
    for (size_t i = 0; i < kArguments && complete; ++i) {
        const char *value = values[i] != nullptr ? values[i] : arguments[i].fallback;
        char *copy = VELDIR_STRDUP(value);
        context->*arguments[i].field = copy;
        ACTION_ARG *arg = copy != nullptr ? AddActionArg(&list, arguments[i].name, copy) : nullptr;
        complete = arg != nullptr && arg->name != nullptr && arg->value != nullptr;
    }
    int accepted = complete ? UpnpapiCliActionAsync(handle, action, list, callback, context) : -1;
    FreeActionArgs(list);
    // Once accepted, the context is the response callback's, which may have
    // released it already.
    if (accepted == 0) return 0;
    FreeActionContext(context);
    return -1;
}

}  // namespace

ACTION_ARG *AddActionArg(ACTION_ARG **head, const char *name, const char *value) {
    if (head == nullptr) return nullptr;
    ACTION_ARG *arg = VELDIR_NEW(ACTION_ARG);
    if (arg == nullptr) return nullptr;
    AppendAtTail(head, arg);
    if (name != nullptr) arg->name = VELDIR_STRDUP(name);
    arg->value = VELDIR_STRDUP(value != nullptr ? value : "");
    return arg;
}

void FreeActionArgs(ACTION_ARG *list) {
    Drain(list, [](ACTION_ARG *arg) {
        if (arg->value != nullptr) VELDIR_FREE(arg->value);
        if (arg->name != nullptr) VELDIR_FREE(arg->name);
        VELDIR_FREE(arg);
    });
}

void FreeActionContext(ACTION_CONTEXT *context) {
    if (context == nullptr) return;
    for (ContextField field : kContextTexts)
        if (context->*field != nullptr) VELDIR_FREE(context->*field);
    VELDIR_FREE(context);
}

int browse_request(void *handle, const char *objectID, const char *browseFlag, const char *filter,
                   const char *startingIndex, const char *requestedCount,
                   const char *sortCriteria) {
    const char *values[kArguments] = {objectID,      browseFlag,     filter,
                                      startingIndex, requestedCount, sortCriteria};
    return SendAction(handle, "Browse", kBrowseArguments, values, 0, BrowseActionCallback);
}

int search_request(void *handle, uintptr_t requestID, const char *containerID, const char *filter,
                   const char *startingIndex, const char *requestedCount,
                   const char *searchCriteria, const char *sortCriteria) {
    const char *values[kArguments] = {containerID,   searchCriteria, filter,
                                      startingIndex, requestedCount, sortCriteria};
    return SendAction(handle, "Search", kSearchArguments, values, requestID, SearchActionCallback);
}

namespace {

// An out-argument read into the reply field of the same name.
struct OutArgument {
    const char *name;
    ContextField field;
};

// The out-arguments of both actions. An answer that also echoes an
// in-argument of its action has it read into the field that kept the value
// sent, so the reply has the same shape as the context.
constexpr OutArgument kResults[] = {
    {"Result", &ACTION_CONTEXT::result},
    {"UpdateID", &ACTION_CONTEXT::updateID},
    {"NumberReturned", &ACTION_CONTEXT::numberReturned},
    {"TotalMatches", &ACTION_CONTEXT::totalMatches},
};

// Hands one answer to the request registry. context is NULL where the
// answer names no request.
void ReportBrowse(int status, const char *udn, const ACTION_CONTEXT *context,
                  BrowseResult *summary) {
    veldir_browse_response(status, udn, context != nullptr ? context->objectID : nullptr, summary);
}
void ReportSearch(int status, const char *udn, const ACTION_CONTEXT *context,
                  BrowseResult *summary) {
    veldir_search_response(status, context != nullptr ? context->requestID : 0, udn,
                           context != nullptr ? context->containerID : nullptr, summary);
}

// What tells a Browse answer from a Search answer.
struct AnswerKind {
    const InArgument (&echoed)[kArguments];
    void (*report)(int status, const char *udn, const ACTION_CONTEXT *context,
                   BrowseResult *summary);
};
constexpr AnswerKind kBrowseKind{kBrowseArguments, ReportBrowse};
constexpr AnswerKind kSearchKind{kSearchArguments, ReportSearch};

// A decimal text as atoi reads it, but defined for every input: the value is
// taken modulo 2^32, so that "4294967295" as sent comes back as the same 32
// bits on every build, and a server's oversized count cannot overflow.
int32_t DecimalValue(const char *text) {
    if (text == nullptr) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + uint32_t(*text - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

// The reply field that an out-argument of this name is read into, or NULL.
ContextField ReplyField(const AnswerKind &kind, const char *name) {
    for (const OutArgument &out : kResults)
        if (strcmp(out.name, name) == 0) return out.field;
    for (const InArgument &in : kind.echoed)
        if (strcmp(in.name, name) == 0) return in.field;
    return nullptr;
}

// Copies the values of the kind's names into reply; a name that comes again
// replaces the value before it. Returns -1 for an entry without a name, or
// when a copy cannot be made: an answer read without all it said would be
// reported as a smaller one.
int ReadAnswer(const AnswerKind &kind, const ACTION_ARG *returned, ACTION_CONTEXT *reply) {
    for (const ACTION_ARG *arg = returned; arg != nullptr; arg = arg->next) {
        if (arg->name == nullptr) return -1;
        if (arg->value == nullptr) continue;
        const ContextField field = ReplyField(kind, arg->name);
        if (field == nullptr) continue;
        char *copy = VELDIR_STRDUP(arg->value);
        if (copy == nullptr) return -1;
        if (reply->*field != nullptr) VELDIR_FREE(reply->*field);
        reply->*field = copy;
    }
    return 0;
}

// Reads a good answer into a reply and its summary and reports it, then
// releases what was read. Reported as a failure, and returned: -1 when the
// answer cannot be read whole, VELDIR_STATUS_TOO_LARGE when its records
// would pass the reading's budget.
int ReportAnswer(const AnswerKind &kind, const char *udn, const ACTION_CONTEXT *context,
                 const ACTION_ARG *returned) {
    ACTION_CONTEXT *reply = returned != nullptr ? VELDIR_NEW(ACTION_CONTEXT) : nullptr;
    BrowseResult summary{};
    int status = reply != nullptr && ReadAnswer(kind, returned, reply) == 0 ? 0 : -1;
    if (status == 0) {
        // The paging is what was sent, never the server's echo of it.
        summary.startingIndex = DecimalValue(context->startingIndex);
        summary.requestedCount = DecimalValue(context->requestedCount);
        summary.numberReturned = DecimalValue(reply->numberReturned);
        summary.totalMatches = DecimalValue(reply->totalMatches);
        if (summary.numberReturned != 0) status = ReadBrowseResult(reply, &summary.list);
    }
    kind.report(status, udn, context, status == 0 ? &summary : nullptr);
    FreeBrowseResultList(summary.list);
    FreeActionContext(reply);
    return status;
}

// The one procedure of both response callbacks. Every path reports exactly
// once, before anything is released, and releases the context it was given.
int HandleAnswer(const AnswerKind &kind, UPNPAPI_HANDLE handle, void *contextArg, int status,
                 ACTION_ARG *returned) {
    ACTION_CONTEXT *context = static_cast<ACTION_CONTEXT *>(contextArg);
    if (handle == nullptr) {
        kind.report(-1, nullptr, nullptr, nullptr);
        FreeActionContext(context);
        return -1;
    }
    // A late answer of a departed server: its requests were answered when it
    // left, so this report reaches nobody.
    const char *udn = MEDIA_DEVICE_get_udn_by_handle(handle);
    if (udn == nullptr) {
        kind.report(0, nullptr, nullptr, nullptr);
        FreeActionContext(context);
        return 0;
    }
    if (context == nullptr) {
        kind.report(-1, udn, nullptr, nullptr);
        return -1;
    }
    int result = status;
    if (status != 0)
        kind.report(status, udn, context, nullptr);
    else
        result = ReportAnswer(kind, udn, context, returned);
    FreeActionContext(context);
    return result;
}

}  // namespace

int BrowseActionCallback(UPNPAPI_HANDLE handle, void *context, int status, ACTION_ARG *returned) {
    return HandleAnswer(kBrowseKind, handle, context, status, returned);
}

int SearchActionCallback(UPNPAPI_HANDLE handle, void *context, int status, ACTION_ARG *returned) {
    return HandleAnswer(kSearchKind, handle, context, status, returned);
}
