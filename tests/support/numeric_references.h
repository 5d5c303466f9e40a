// Answers as a server writes them that escapes with numeric character
// references (&#34;, &#x3E;) where minidlna, gerbera and rygel write the named
// entities: the same Result, the same meaning, other bytes. Header-only, so
// that the stack's tests and the integration harness both take it.
#pragma once

#include <string>
#include <string_view>

namespace veldir_test {

// What is rewritten: the answer's own escapes of the Result text, the
// document's (an entity of the DIDL-Lite itself, which the answer escapes
// once more: "&amp;apos;" becomes "&amp;#39;"), or both.
enum class References { kAnswer = 1, kDocument = 2, kBoth = 3 };

// The Result text of an answer (escaped, as it stands between <Result> and
// </Result>) with its escapes written as numeric references, decimal and
// hexadecimal in turn, and its quotes and apostrophes too; the markup's "&lt;"
// and "&gt;" stay, as such servers write them:
// "&lt;container id=&#34;%2FMusic&#34;&gt;".
inline std::string WithNumericReferences(std::string_view escaped, References which) {
    struct Rewrite {
        std::string_view from, to;
        bool document;  // an escape of the DIDL-Lite, kept as an entity of the answer
    };
    // The document's entities first: they begin with the answer's "&amp;".
    static constexpr Rewrite kRewrites[] = {
        {"&amp;amp;", "&amp;#38;", true},
        {"&amp;lt;", "&amp;#60;", true},
        {"&amp;gt;", "&amp;#x3E;", true},
        {"&amp;quot;", "&amp;#x22;", true},
        {"&amp;apos;", "&amp;#39;", true},
        {"&quot;", "&#34;", false},
        {"&apos;", "&#x27;", false},
        {"&amp;", "&#38;", false},
        {"\"", "&#34;", false},
        {"'", "&#39;", false},
    };
    std::string out;
    out.reserve(escaped.size() + escaped.size() / 4);
    for (size_t i = 0; i < escaped.size();) {
        const Rewrite *match = nullptr;
        for (const Rewrite &r : kRewrites) {
            const References level = r.document ? References::kDocument : References::kAnswer;
            if ((static_cast<int>(which) & static_cast<int>(level)) == 0) continue;
            if (escaped.substr(i, r.from.size()) == r.from) {
                match = &r;
                break;
            }
        }
        if (match == nullptr) {
            out += escaped[i++];
        } else {
            out += match->to;
            i += match->from.size();
        }
    }
    return out;
}

// The body of a whole answer with its Result rewritten so; a body without
// one as it is.
inline std::string BodyWithNumericReferences(const std::string &body, References which) {
    const size_t open = body.find("<Result>");
    const size_t close = body.find("</Result>");
    if (open == std::string::npos || close == std::string::npos || close < open) return body;
    const size_t from = open + sizeof "<Result>" - 1;
    return body.substr(0, from) +
           WithNumericReferences(std::string_view(body).substr(from, close - from), which) +
           body.substr(close);
}

}  // namespace veldir_test
