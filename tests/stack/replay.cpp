/*
 * Loads one server's captured description and Browse exchanges and answers live requests from
 * them. The constructor fills the tables of answers and known ids before it registers the
 * handlers, and nothing changes them afterwards, so AnswerTo reads them without a lock; mu_ guards
 * only the list of browsed ids. A request gets its recorded answer if there is one, else an empty
 * container for a known id, else the answer kept for an unknown object.
 */
#include "replay.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "cases.h"
#include "messages.h"
#include "stack_data.h"

namespace stack_test {
namespace {

// What a server's XML reader makes of the text of an argument: the five
// predefined entities and the numeric references of ASCII characters
// replaced (the ObjectIDs of the captures are ASCII).
std::string XmlText(const std::string &text) {
    // Other entity names do not match and stay as written.
    static const std::regex reference(R"(&(amp|lt|gt|quot|apos|#[0-9]+|#[xX][0-9a-fA-F]+);)");
    std::string out;
    auto last = text.cbegin();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference);
         it != std::sregex_iterator(); ++it) {
        // Copies the text between two references. Replaced text is not scanned again, so &amp;lt;
        // becomes &lt; and not <.
        out.append(last, (*it)[0].first);
        last = (*it)[0].second;
        const std::string name = (*it)[1].str();
        static const std::map<std::string, char> kNamed = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        if (auto named = kNamed.find(name); named != kNamed.end()) {
            out += named->second;
            continue;
        }
        // The name starts with # here: #38 is read as decimal from its second character, #x26 as
        // hexadecimal from its third, and both give &.
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const unsigned long cp = std::strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
        // Zero, anything beyond ASCII and numbers too large for strtoul keep their original
        // spelling.
        if (cp > 0 && cp < 0x80)
            out += static_cast<char>(cp);
        else
            out += (*it)[0].str();
    }
    out.append(last, text.cend());
    return out;
}

// Finds the first element with this exact tag, without attributes or children, and returns its
// text still escaped. A missing element and an empty one both give an empty string.
std::string Element(const std::string &xml, const std::string &name) {
    const std::regex element("<" + name + ">([^<]*)</" + name + ">");
    std::smatch m;
    return std::regex_search(xml, m, element) ? m[1].str() : std::string();
}

}  // namespace

ReplayedServer::ReplayedServer(const std::string &server,
                               std::optional<veldir_test::References> rewrite,
                               const std::string &udn)
    : rewrite_(rewrite) {
    const std::string folder = "servers/" + server + "/soap";
    std::string description = HttpBody(veldir_test::ReadCase(folder + "/01-description.http"));
    udn_ = Element(description, "UDN");
    if (!udn.empty()) {
        // udn_ must still hold the captured value here, as it is what gets searched for.
        description.replace(description.find(udn_), udn_.size(), udn);
        udn_ = udn;
    }
    // Matches quotes written plainly or as &quot;, since a Result holds escaped markup. The
    // leading space keeps out longer attribute names that end in id.
    static const std::regex id(R"re( id=(?:"|&quot;)([^"&]*)(?:"|&quot;))re");
    for (const std::string &request : veldir_test::ListCases(folder, ".request.xml")) {
        // 12 is the length of .request.xml, so a.request.xml leads to a.http.
        const std::string answer = request.substr(0, request.size() - 12) + ".http";
        const std::string sent = veldir_test::ReadCase(request);
        const std::string flag = Element(sent, "BrowseFlag");
        // Searches, and requests whose answer was not kept, are not replayed.
        if (sent.find("<u:Browse ") == std::string::npos ||
            !std::filesystem::exists(veldir_test::CasePath(answer)))
            continue;
        const std::string raw = veldir_test::ReadCase(answer);
        std::string body = HttpBody(raw);
        for (auto it = std::sregex_iterator(body.begin(), body.end(), id);
             it != std::sregex_iterator(); ++it)
            known_.insert(XmlText((*it)[1].str()));
        // Done after the ids are collected, because their pattern does not know quotes written as
        // numeric references.
        if (rewrite_) body = veldir_test::BodyWithNumericReferences(body, *rewrite_);
        // The key leaves out StartingIndex and RequestedCount, so of several captures for one
        // object and flag the last one listed stays.
        const std::string object = XmlText(Element(sent, "ObjectID"));
        if (object == "no-such-object-id")
            unknown_ = {HttpStatus(raw), body};
        else
            recorded_[{object, flag}] = {HttpStatus(raw), body};
    }
    // The root container has no parent whose answer would list it.
    known_.insert("0");
    peer_.Serve("/description.xml", Answer(200, description));
    // The dot does not match a line break, so the service type and its control URL must stand on
    // one line of the description.
    static const std::regex control(
        R"re(service:ContentDirectory:[0-9]</serviceType>.*?<controlURL>([^<]*)</controlURL>)re");
    std::smatch m;
    if (std::regex_search(description, m, control))
        peer_.Respond(m[1].str(), [this](const Request &r) { return AnswerTo(r); });
}

std::vector<std::string> ReplayedServer::Browsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return browsed_;
}

Script ReplayedServer::AnswerTo(const Request &request) {
    const std::string object = XmlText(Element(request.body, "ObjectID"));
    const std::string flag = Element(request.body, "BrowseFlag");
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Logged before the lookup, so ids that turn out to be unknown are listed too.
        browsed_.push_back(object);
    }
    if (auto it = recorded_.find({object, flag}); it != recorded_.end())
        return Answer(it->second.first, it->second.second);
    // Only a listing can be made up: metadata of a known object without a recorded answer gets the
    // unknown object's answer.
    if (flag == "BrowseDirectChildren" && known_.count(object) != 0) {
        std::string empty = BrowseAnswer(
            "<Result>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"
            "&quot;&gt;&lt;/DIDL-Lite&gt;</Result><NumberReturned>0</NumberReturned>"
            "<TotalMatches>0</TotalMatches><UpdateID>1</UpdateID>");
        // Recorded bodies were rewritten when loaded; this one is built here and needs it now.
        if (rewrite_) empty = veldir_test::BodyWithNumericReferences(empty, *rewrite_);
        return Answer(200, empty);
    }
    return Answer(unknown_.first, unknown_.second);
}

}  // namespace stack_test
