/*
 * Turns the XML body of an event into a PropertySet. MiniXML callbacks share one Reader, whose
 * depth says what each tag means: text gathered inside a known variable is interpreted by Finish
 * when that element closes. LastChange entries are kept apart during the parse and merged into the
 * container list afterwards, so the order of the variables in the body does not matter. Container
 * ids stay in escaped form throughout, which lets ids from both sources be compared as plain
 * strings.
 */
#include "propertyset.h"

#include <map>
#include <set>

#include "gena.h"
#include "minixml.h"
#include "text.h"

namespace vupnp {
namespace {

enum class Variable { None, SystemUpdateID, ContainerUpdateIDs, LastChange };

struct VariableName {
    std::string_view name;
    Variable variable;
};
constexpr VariableName kVariables[] = {
    {"SystemUpdateID", Variable::SystemUpdateID},
    {"ContainerUpdateIDs", Variable::ContainerUpdateIDs},
    {"LastChange", Variable::LastChange},
};

// An unknown variable gives None: its text is not gathered and Finish is not run for it, so alone
// it leaves changed as it was.
Variable VariableOf(std::string_view local) {
    for (const VariableName &v : kVariables)
        if (EqualsNoCase(local, v.name)) return v.variable;
    return Variable::None;
}

// The entries of a ContentDirectory:3 LastChange and which attribute names
// the container each one changed.
struct ChangeEntry {
    std::string_view element;
    std::string_view container;
};
constexpr ChangeEntry kChangeEntries[] = {
    {"objMod", "objID"},
    {"objAdd", "objParentID"},
    {"objDel", "objParentID"},
};

// An id as ContainerUpdateIDs writes it: commas and backslashes escaped.
std::string CsvEscaped(std::string_view id) {
    // An id a,b comes out as a\,b, the form SplitContainerUpdateIds leaves in its pairs.
    std::string out;
    for (char c : id) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

struct LastChangeReader {
    std::vector<ContainerUpdate> containers;  // in document order, repeats included
    // Empty until an entry carries an updateID that parses.
    std::optional<uint32_t> highest;
};

// Reads one start tag of a LastChange entry into reader.
void ReadChangeEntry(LastChangeReader &reader, std::string_view local, const char *attributes) {
    const ChangeEntry *entry = nullptr;
    for (const ChangeEntry &e : kChangeEntries)
        if (local == e.element) entry = &e;
    if (entry == nullptr || attributes == nullptr) return;
    MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes(attributes);
    // Copies, since the attribute list is freed before they are used.
    std::optional<std::string> container, update;
    for (MINIXML_ATTRIBUTE *a = list; a != nullptr; a = a->next) {
        if (a->value == nullptr) continue;
        if (entry->container == a->name) container = UnescapeXml(a->value);
        if (std::string_view("updateID") == a->name) update = std::string(Trim(a->value));
    }
    MiniXML_FreeAttributes(&list);
    // Without an updateID the entry counts for neither highest nor the containers.
    if (!update) return;
    // Updates 7, 12, 9 leave highest at 12. One that does not parse is passed over here, yet its
    // container is still recorded below.
    if (std::optional<uint32_t> id = ParseUi4(*update);
        id && (!reader.highest || *id > *reader.highest))
        reader.highest = id;
    if (container) reader.containers.emplace_back(CsvEscaped(*container), *update);
}

void OnChangeStart(void *context, const char *qname, const char *attributes) {
    ReadChangeEntry(*static_cast<LastChangeReader *>(context), LocalName(qname), attributes);
}

struct Reader {
    // Elements now open: 1 is inside the propertyset, 2 inside a property, 3 inside a variable.
    size_t depth = 0;
    bool root_seen = false;
    bool root_closed = false;
    bool bad = false;
    Variable in = Variable::None;  // the variable whose element is open at depth 3
    std::string value;
    PropertySet set;
    LastChangeReader last_change;  // entries written as markup inside LastChange
};

void Finish(Reader &r) {
    std::string text = UnescapeXml(Trim(r.value));
    r.value.clear();
    // Set even when the value turns out empty or unreadable: the variable was named.
    r.set.changed = true;
    switch (r.in) {
        case Variable::SystemUpdateID:
            if (std::optional<uint32_t> id = ParseUi4(text)) r.set.system_update_id = id;
            break;
        case Variable::ContainerUpdateIDs: {
            // Appended, so several ContainerUpdateIDs elements add up.
            std::vector<ContainerUpdate> pairs = SplitContainerUpdateIds(text);
            r.set.containers.insert(r.set.containers.end(), pairs.begin(), pairs.end());
            break;
        }
        case Variable::LastChange:
            // Written escaped, as rygel does; one written as markup was read
            // on the way (OnStart).
            if (!text.empty())
                MiniXML_Parse(&r.last_change, text.data(), text.size(), OnChangeStart, nullptr,
                              nullptr);
            break;
        case Variable::None:
            break;
    }
}

void OnStart(void *context, const char *qname, const char *attributes) {
    Reader &r = *static_cast<Reader *>(context);
    // Counted before the checks, so the root itself is seen at depth 1.
    ++r.depth;
    std::string_view local = LocalName(qname);
    if (r.depth == 1) {
        // A second root is refused as well as a wrongly named one.
        if (r.root_seen || !EqualsNoCase(local, "propertyset")) r.bad = true;
        r.root_seen = true;
    } else if (r.depth == 2) {
        if (!EqualsNoCase(local, "property")) r.bad = true;
    } else if (r.depth == 3) {
        r.in = VariableOf(local);
        r.value.clear();
    } else if (r.in == Variable::LastChange) {
        ReadChangeEntry(r.last_change, local, attributes);
    }
}

void OnEnd(void *context, const char *) {
    Reader &r = *static_cast<Reader *>(context);
    // Must come before depth drops, while it still tells that the variable's own element is
    // closing and not one nested in it.
    if (r.depth == 3 && r.in != Variable::None) {
        Finish(r);
        r.in = Variable::None;
    }
    if (r.depth == 1) r.root_closed = true;
    // Depth is unsigned: an end tag without a start would wrap it round.
    if (r.depth > 0) --r.depth;
}

void OnText(void *context, const char *text, int length) {
    Reader &r = *static_cast<Reader *>(context);
    if (length <= 0) return;
    // Appended, as text, CDATA and nested markup can split one value into pieces.
    if (r.depth == 3 && r.in != Variable::None) r.value.append(text, static_cast<size_t>(length));
}

void OnCData(void *context, const char *text, int length) {
    Reader &r = *static_cast<Reader *>(context);
    if (length <= 0 || r.depth != 3 || r.in == Variable::None) return;
    // Taken as text: escaped here, as Finish unescapes the whole value.
    AppendEscaped(r.value, std::string_view(text, static_cast<size_t>(length)));
}

}  // namespace

// The text 4,10,a\,b,12 gives the pairs (4, 10) and (a\,b, 12), escapes kept.
std::vector<ContainerUpdate> SplitContainerUpdateIds(std::string_view text) {
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The escaped character is taken along with its backslash, so an escaped comma does not
        // end the field. A lone backslash at the very end is kept as it is.
        if (c == '\\' && i + 1 < text.size()) {
            field += c;
            field += text[++i];
        } else if (c == ',') {
            fields.emplace_back(Trim(field));
            field.clear();
        } else {
            field += c;
        }
    }
    // Empty text gives no fields, while 4, gives the pair of 4 and an empty value.
    if (!Trim(field).empty() || !fields.empty()) fields.emplace_back(Trim(field));
    std::vector<ContainerUpdate> pairs;
    // An id left without a value is dropped: 4,10,7 gives just (4, 10).
    for (size_t i = 0; i + 1 < fields.size(); i += 2)
        pairs.emplace_back(std::move(fields[i]), std::move(fields[i + 1]));
    return pairs;
}

// The reverse of SplitContainerUpdateIds; ids are written as they stand, so they must already be
// escaped.
std::string JoinContainerUpdateIds(const std::vector<ContainerUpdate> &pairs) {
    std::string out;
    for (const auto &[id, value] : pairs) {
        if (!out.empty()) out += ',';
        out += id;
        out += ',';
        out += value;
    }
    return out;
}

std::optional<PropertySet> ReadPropertySet(std::string_view body) {
    while (!body.empty() && (body.back() == '\0' || body.back() == ' ' || body.back() == '\t' ||
                             body.back() == '\r' || body.back() == '\n'))
        body.remove_suffix(1);
    // A UTF-8 byte order mark.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    Reader r;
    int parsed = MiniXML_ParseEx(&r, body.data(), body.size(), OnStart, OnEnd, OnText, OnCData);
    // A body that ends before its root closes is refused even if the parser reports no error.
    if (parsed != 0 || r.bad || !r.root_closed) return std::nullopt;
    // A SystemUpdateID that was read wins over the one derived from LastChange.
    if (!r.set.system_update_id) r.set.system_update_id = r.last_change.highest;
    // LastChange adds the containers ContainerUpdateIDs does not name, each
    // once, with the highest update id it gives.
    std::vector<ContainerUpdate> &out = r.set.containers;
    std::set<std::string> listed;  // ContainerUpdateIDs' ids
    for (const ContainerUpdate &pair : out) listed.insert(pair.first);
    // Holds indexes rather than pointers, since out may reallocate as it grows.
    std::map<std::string, size_t> added;  // by LastChange, into out
    for (ContainerUpdate &pair : r.last_change.containers) {
        if (listed.count(pair.first) != 0) continue;
        // With 4,10 listed and LastChange giving 4 at 11, then 7 at 12 and 7 at 15, the result is
        // (4, 10), (7, 15). An update that does not parse compares as 0.
        auto [it, fresh] = added.try_emplace(pair.first, out.size());
        if (fresh) {
            out.push_back(std::move(pair));
        } else if (ParseUi4(pair.second).value_or(0) >
                   ParseUi4(out[it->second].second).value_or(0)) {
            out[it->second].second = std::move(pair.second);
        }
    }
    // The move is spelled out because a member of a local is not moved implicitly on return.
    return std::move(r.set);
}

}  // namespace vupnp
