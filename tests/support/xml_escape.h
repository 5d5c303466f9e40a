// XML-escaping for tests and benchmarks: a DIDL-Lite document escaped once, as
// a SOAP answer carries it in Result; a value written into a request or into a
// server's configuration. Header-only, so that the benchmarks and the
// integration harness take it without the tests' support library.
#pragma once

#include <string>
#include <string_view>

namespace veldir_test {

// The text with '&', '<', '>' and '"' written as entities, and '\'' as well
// when apostrophe is set.
inline std::string XmlEscape(std::string_view text, bool apostrophe = false) {
    struct Entity {
        char c;
        std::string_view text;
    };
    static constexpr Entity kEntities[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
    const size_t entities = apostrophe ? std::size(kEntities) : std::size(kEntities) - 1;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        size_t i = 0;
        while (i < entities && kEntities[i].c != c) ++i;
        if (i < entities) {
            out += kEntities[i].text;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace veldir_test
