/*
 * Writes the SOAP envelope of an action and reads the answer through callbacks that MiniXML
 * drives. The callbacks share one Reader, passed as their context: OnStart moves its phase through
 * Envelope and Body to Response or Fault, the text callbacks append to the latest argument, and
 * OnEnd closes the response. Once the parse is over, Outcome weighs the state left in the Reader
 * against the HTTP status. The two public readers differ in whether the parse may work in the
 * caller's own buffer.
 */
#include "soap.h"

#include "minixml.h"
#include "text.h"

namespace vupnp {
namespace {

// Stops right after the prefix of the action element, so the action name must follow directly;
// BuildEnvelope then adds the service type as that prefix's namespace and closes the tag.
constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";

// The standard spelling of out-argument names, for servers that write them
// in another case (gmediaserver 0.12.0 answers GetProtocolInfo with SOURCE
// and SINK).
constexpr std::string_view kStandardNames[] = {
    "Result",        "NumberReturned",    "TotalMatches", "UpdateID",      "ObjectID",
    "ContainerID",   "BrowseFlag",        "Filter",       "StartingIndex", "RequestedCount",
    "SortCriteria",  "SearchCriteria",    "SearchCaps",   "SortCaps",      "Id",
    "FeatureList",   "SortExtensionCaps", "ResetToken",   "Source",        "Sink",
    "ConnectionIDs",
};

std::string StandardName(std::string_view name) {
    for (std::string_view standard : kStandardNames)
        if (EqualsNoCase(name, standard)) return std::string(standard);
    return std::string(name);
}

// Where the reader stands in the envelope.
struct Reader {
    enum class Phase { Outside, Envelope, Body, Response, Fault, Done };
    // Moves forward only. Done is final, so a further element in Body after the response or fault
    // is ignored.
    Phase phase = Phase::Outside;
    size_t depth = 0;           // open elements
    size_t response_depth = 0;  // depth of the ...Response or Fault element
    bool in_error_code = false;
    std::string error_code;
    bool fault = false;
    // Set by the end tag of the response or fault, which is how Outcome tells a whole answer from
    // one cut short.
    bool response_closed = false;
    // Stands for too many arguments as well as too many bytes; Outcome tells them apart by
    // value_bytes.
    bool overflow = false;
    size_t value_bytes = 0;
    BufferPool *pool = nullptr;
    std::vector<std::pair<std::string, std::string>> args;
};

// Charges bytes that are already appended, so the piece that crosses the limit is still stored and
// the callbacks stop adding after it. Exactly kMaxReplyValueBytes is allowed.
bool Budget(Reader &r, size_t more) {
    r.value_bytes += more;
    if (r.value_bytes > kMaxReplyValueBytes) r.overflow = true;
    return !r.overflow;
}

void OnStart(void *context, const char *qname, const char *attributes) {
    Reader &r = *static_cast<Reader *>(context);
    // Raised before the checks here and lowered after those in OnEnd, so both see the same depth
    // for one element, with the root at 1.
    ++r.depth;
    std::string_view name = LocalName(qname);
    switch (r.phase) {
        case Reader::Phase::Outside:
            if (r.depth == 1 && EqualsNoCase(name, "Envelope")) r.phase = Reader::Phase::Envelope;
            break;
        case Reader::Phase::Envelope:
            if (r.depth == 2 && EqualsNoCase(name, "Body")) r.phase = Reader::Phase::Body;
            break;
        case Reader::Phase::Body:
            // Only a direct child of Body can be the answer: Envelope is at depth 1, Body at 2,
            // and the response or fault at 3.
            if (r.depth != 3) break;
            if (EqualsNoCase(name, "Fault")) {
                r.phase = Reader::Phase::Fault;
                r.fault = true;
                r.response_depth = r.depth;
            } else if (EndsWithNoCase(name, "Response")) {
                r.phase = Reader::Phase::Response;
                r.response_depth = r.depth;
            }
            break;
        case Reader::Phase::Response:
            // With the response at depth 3, an element at depth 4 starts a new argument, and one
            // at 5 or deeper is markup within the latest argument's value.
            if (r.depth == r.response_depth + 1) {
                // Reached by the 65th argument. It leaves value_bytes alone, so Outcome reports a
                // malformed answer rather than one too large.
                if (r.args.size() == kMaxArguments) {
                    r.overflow = true;
                    break;
                }
                r.args.emplace_back(StandardName(name), r.pool ? r.pool->Take() : std::string());
            } else if (!r.args.empty() && !r.overflow) {
                // Raw markup inside a value (a Result that holds DIDL-Lite
                // itself): delivered escaped, as if the server had escaped it.
                std::string markup = "<";
                markup += qname;
                if (attributes != nullptr && attributes[0] != '\0') {
                    markup += ' ';
                    markup += attributes;
                }
                markup += '>';
                std::string &value = r.args.back().second;
                // The budget is charged with the growth of the value, since escaping makes the
                // text longer than the markup was.
                size_t before = value.size();
                AppendEscaped(value, markup);
                Budget(r, value.size() - before);
            }
            break;
        case Reader::Phase::Fault:
            // Matched at any depth inside the fault, because UPnP nests errorCode within the
            // detail element.
            if (EqualsNoCase(name, "errorCode")) r.in_error_code = true;
            break;
        case Reader::Phase::Done:
            break;
    }
}

void OnEnd(void *context, const char *qname) {
    Reader &r = *static_cast<Reader *>(context);
    if (r.phase == Reader::Phase::Response) {
        if (r.depth == r.response_depth) {
            r.phase = Reader::Phase::Done;
            r.response_closed = true;
        } else if (r.depth > r.response_depth + 1 && !r.args.empty() && !r.overflow) {
            // Only elements below an argument get their end tag written back; the argument's own
            // end tag adds nothing to its value.
            std::string markup = "</";
            markup += qname;
            markup += '>';
            std::string &value = r.args.back().second;
            size_t before = value.size();
            AppendEscaped(value, markup);
            Budget(r, value.size() - before);
        }
    } else if (r.phase == Reader::Phase::Fault) {
        // Any end tag clears this, not just that of errorCode, so text that follows an element
        // nested in errorCode is not collected.
        r.in_error_code = false;
        if (r.depth == r.response_depth) {
            r.phase = Reader::Phase::Done;
            r.response_closed = true;
        }
    }
    // The guard keeps the unsigned depth from wrapping round at an end tag without a start.
    if (r.depth > 0) --r.depth;
}

void OnText(void *context, const char *text, int length) {
    Reader &r = *static_cast<Reader *>(context);
    if (length <= 0) return;
    std::string_view piece(text, static_cast<size_t>(length));
    if (r.phase == Reader::Phase::Fault && r.in_error_code) {
        // A piece that would take the code past 64 bytes is dropped whole, not cut, which bounds
        // what a fault can make the reader store.
        if (r.error_code.size() + piece.size() <= 64) r.error_code.append(piece);
        return;
    }
    // Text directly inside the response element, such as the line breaks between arguments, stands
    // at response_depth and must be skipped, or it would be added to the argument before it.
    if (r.phase != Reader::Phase::Response || r.depth <= r.response_depth || r.args.empty() ||
        r.overflow)
        return;
    std::string &value = r.args.back().second;
    size_t before = value.size();
    if (r.depth == r.response_depth + 1)
        AppendNamedReferences(value, piece);  // the value's characters, escaped
    else
        AppendEscaped(value, piece);  // text of raw markup: escaped with it
    Budget(r, value.size() - before);
}

void OnCData(void *context, const char *text, int length) {
    Reader &r = *static_cast<Reader *>(context);
    // Zero passes here, unlike in OnText: an empty section inside raw markup is still written out
    // with its delimiters.
    if (length < 0) return;
    std::string_view piece(text, static_cast<size_t>(length));
    if (r.phase == Reader::Phase::Fault && r.in_error_code) {
        if (r.error_code.size() + piece.size() <= 64) r.error_code.append(piece);
        return;
    }
    if (r.phase != Reader::Phase::Response || r.depth <= r.response_depth || r.args.empty() ||
        r.overflow)
        return;
    std::string &value = r.args.back().second;
    size_t before = value.size();
    if (r.depth == r.response_depth + 1) {
        // CDATA is literal text, so an ampersand in it never starts a reference and is escaped
        // like any other special character.
        AppendEscaped(value, piece);
    } else {
        // Inside raw markup the delimiters are restored and escaped along with the text, so that
        // unescaping the value once gives the section back as markup.
        std::string section = "<![CDATA[";
        section.append(piece);
        section += "]]>";
        AppendEscaped(value, section);
    }
    Budget(r, value.size() - before);
}

}  // namespace

std::optional<std::string> BuildEnvelope(std::string_view service_type, std::string_view action,
                                         const ACTION_ARG *args) {
    // The action is written behind a prefix, so a colon of its own would make a name with two.
    if (!IsXmlName(action) || action.find(':') != std::string_view::npos) return std::nullopt;
    // The type goes into a quoted attribute unescaped, so one with a character that could end the
    // attribute or break the markup is refused.
    if (service_type.empty() || service_type.find_first_of("<>&\"") != std::string_view::npos)
        return std::nullopt;
    std::string out(kEnvelopeStart);
    out += action;
    out += " xmlns:u=\"";
    out += service_type;
    out += "\">";
    size_t count = 0;
    for (const ACTION_ARG *a = args; a != nullptr; a = a->next) {
        // The 64th argument passes and the 65th refuses the whole envelope. The count also ends
        // the walk over a list that loops back on itself.
        if (++count > kMaxArguments || a->name == nullptr) return std::nullopt;
        std::string_view name = a->name;
        if (!IsXmlName(name)) return std::nullopt;
        out += '<';
        out += name;
        out += '>';
        // A null value gives an empty element, where a null name refuses the envelope.
        if (a->value != nullptr) AppendEnvelopeValue(out, a->value);
        out += "</";
        out += name;
        out += '>';
    }
    out += "</u:";
    out += action;
    out += "></s:Body></s:Envelope>\r\n";
    return out;
}

namespace {

// The envelope of body: without a byte order mark before it, and without
// whitespace and NUL bytes after it.
std::string_view Envelope(std::string_view body) {
    while (!body.empty() && (body.back() == '\0' || body.back() == ' ' || body.back() == '\t' ||
                             body.back() == '\r' || body.back() == '\n'))
        body.remove_suffix(1);
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    return body;
}

// What the reader read, with the HTTP status the answer came with.
ActionReply Outcome(Reader &r, long http_status) {
    // The order of the tests matters. A fault comes first, since UPnP sends it with HTTP status
    // 500 and its errorCode says more than that status does; only a 200 answer is then checked for
    // limits and completeness.
    ActionReply reply;
    if (r.fault) {
        unsigned long code = 0;
        // An errorCode of 501 becomes status 501. One that is empty, not a number, 0 or above
        // 99999 falls through to the general errors below.
        if (ParseSmallDecimal(Trim(r.error_code), &code) && code > 0 && code < 100000) {
            reply.status = static_cast<int>(code);
            return reply;
        }
        reply.status = http_status == 200 ? UPNPAPI_E_MALFORMED : UPNPAPI_E_HTTP;
        return reply;
    }
    if (http_status != 200) {
        reply.status = UPNPAPI_E_HTTP;
        return reply;
    }
    if (r.overflow) {
        reply.status =
            r.value_bytes > kMaxReplyValueBytes ? UPNPAPI_E_TOO_LARGE : UPNPAPI_E_MALFORMED;
        return reply;
    }
    if (!r.response_closed) {
        reply.status = UPNPAPI_E_MALFORMED;
        return reply;
    }
    reply.args = std::move(r.args);
    return reply;
}

}  // namespace

ActionReply ReadActionResponse(long http_status, std::string_view body, BufferPool *pool) {
    body = Envelope(body);
    Reader r;
    r.pool = pool;
    MiniXML_ParseEx(&r, body.data(), body.size(), OnStart, OnEnd, OnText, OnCData);
    return Outcome(r, http_status);
}

ActionReply ReadActionResponseInPlace(long http_status, std::string &body, BufferPool *pool) {
    const std::string_view envelope = Envelope(body);
    // This is 3 after a byte order mark and 0 otherwise; the resize has to count it in, or it
    // would cut the end of the envelope.
    const size_t start = static_cast<size_t>(envelope.data() - body.data());
    // The parse needs a NUL after what it reads; the bytes trimmed had none.
    body.resize(start + envelope.size());
    Reader r;
    r.pool = pool;
    MiniXML_ParseInPlace(&r, body.data() + start, envelope.size(), OnStart, OnEnd, OnText, OnCData);
    return Outcome(r, http_status);
}

}  // namespace vupnp
