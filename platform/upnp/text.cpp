/*
 * Handles text byte by byte: ASCII case-insensitive comparison, trimming, and conversion between
 * escaped and plain XML text. CharReference and EntityLength decide what counts as a reference,
 * and the unescaping and escaping functions act on their verdict, so a given '&' is judged alike
 * in each conversion. The Append functions add to the caller's string and leave what it already
 * holds. No state is kept between calls. Functions that return a string_view return part of their
 * argument, whose bytes must outlive the result.
 */
#include "text.h"

#include <cstdint>

namespace vupnp {
namespace {

// Bytes outside 'A'..'Z', including those of UTF-8 sequences, come back unchanged, so comparisons
// built on this ignore case for ASCII letters only, whatever the locale.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHex(char c) {
    return IsDigit(c) || (Fold(c) >= 'a' && Fold(c) <= 'f');
}

// The caller must have tested c with IsHex. 'F' folds to 'f', and 'f' - 'a' + 10 gives 15.
unsigned HexValue(char c) {
    return IsDigit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(Fold(c) - 'a' + 10);
}

struct Entity {
    std::string_view name;  // between '&' and ';'
    char replacement;
};
constexpr Entity kEntities[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
};

// Code point of a character reference (text starts "&#"), or -1. The digits
// are read to their end, as XML allows any number of leading zeros; a value
// past U+10FFFF grows no further, so a long run cannot overflow into a
// character.
long CharReference(std::string_view text, size_t *length) {
    size_t i = 2;
    bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    size_t digits_start = i;
    unsigned long value = 0;
    while (i < text.size() && (hex ? IsHex(text[i]) : IsDigit(text[i]))) {
        // Testing before multiplying bounds the value at 0x10FFFF * 16 + 15 = 0x10FFFFF, which
        // fits even a 32-bit unsigned long.
        if (value <= 0x10FFFF)
            value = value * (hex ? 16 : 10) +
                    (hex ? HexValue(text[i]) : static_cast<unsigned>(text[i] - '0'));
        ++i;
    }
    // A digit and the closing ';' are both required: "&#;" and "&#65" are no references. *length
    // is written only on success.
    if (i == digits_start || i >= text.size() || text[i] != ';') return -1;
    // Zero would put a NUL into the text, and surrogates have no valid UTF-8 form.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    *length = i + 1;
    return static_cast<long>(value);
}

// Length of the predefined entity that text (at an '&') starts, or 0.
size_t EntityLength(std::string_view text) {
    for (const Entity &e : kEntities) {
        const size_t n = e.name.size();
        // The 2 counts '&' and ';', so "&amp;" gives 5. The size test comes first and keeps text[n
        // + 1] in range.
        if (text.size() >= n + 2 && text.substr(1, n) == e.name && text[n + 1] == ';') return n + 2;
    }
    return 0;
}

// Whether text holds "&#" anywhere: where it does not, no numeric reference
// stands. '#' is rare in an answer, so looking for it costs a fraction of
// looking at every '&'.
bool HoldsNumericReference(std::string_view text) {
    for (size_t at = text.find('#', 1); at != std::string_view::npos; at = text.find('#', at + 1))
        if (text[at - 1] == '&') return true;
    return false;
}

// Expects a code point that CharReference accepted. The lead byte carries the top bits and each
// following byte six more: U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Bytes from 0x80 up pass undecoded, which admits non-ASCII letters in UTF-8. The cast matters
// where char is signed and such bytes compare as negative.
bool IsNameStart(char c) {
    return (Fold(c) >= 'a' && Fold(c) <= 'z') || c == '_' || c == ':' ||
           (static_cast<unsigned char>(c) >= 0x80);
}

bool IsNameChar(char c) {
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.';
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Tries each offset in turn. An empty needle is found at 0, even in empty text.
size_t FindNoCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view LocalName(std::string_view qualified) {
    size_t colon = qualified.rfind(':');
    // "a:" has no local part to go by: the name is taken whole.
    if (colon == std::string_view::npos || colon + 1 == qualified.size()) return qualified;
    return qualified.substr(colon + 1);
}

bool ParseSmallDecimal(std::string_view text, unsigned long *value) {
    // Nine digits give at most 999999999, which fits a 32-bit unsigned long, so the loop needs no
    // overflow test. *value is left alone on failure.
    if (text.empty() || text.size() > 9) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *value = v;
    return true;
}

size_t ReferenceLength(std::string_view text) {
    if (text.size() < 3 || text[0] != '&') return 0;
    if (text[1] == '#') {
        size_t length = 0;
        return CharReference(text, &length) < 0 ? 0 : length;
    }
    return EntityLength(text);
}

std::string UnescapeXml(std::string_view raw) {
    std::string out;
    // One allocation is enough, as no reference is shorter than the UTF-8 bytes that replace it.
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            size_t next = raw.find('&', i);
            if (next == std::string_view::npos) next = raw.size();
            out.append(raw.substr(i, next - i));
            i = next;
            continue;
        }
        // Output is not scanned again, so exactly one level is removed: "&amp;lt;" becomes "&lt;",
        // not "<".
        std::string_view rest = raw.substr(i);
        size_t length = ReferenceLength(rest);
        if (length == 0) {
            out += '&';
            ++i;
        } else if (rest[1] == '#') {
            size_t unused = 0;
            AppendUtf8(out, static_cast<unsigned long>(CharReference(rest, &unused)));
            i += length;
        } else {
            // Comparing without the ';' is enough: ReferenceLength has already matched a whole
            // entity, and no name in the table is a prefix of another.
            for (const Entity &e : kEntities)
                if (rest.substr(1, e.name.size()) == e.name) {
                    out += e.replacement;
                    break;
                }
            i += length;
        }
    }
    return out;
}

// An '&' is escaped even where it starts a reference, so "&lt;" becomes "&amp;lt;". The text must
// not view out itself, which may reallocate while growing.
void AppendEscaped(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

void AppendNamedReferences(std::string &out, std::string_view text) {
    // Without a numeric reference the text is in that form already, but for
    // an '&' that starts no reference, which one level of replacement leaves
    // as it is: a Result of megabytes is copied whole.
    if (!HoldsNumericReference(text)) {
        out.append(text);
        return;
    }
    out.reserve(out.size() + text.size());
    size_t copied = 0;  // text before this is in out already
    for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
        const std::string_view rest = text.substr(at);
        const bool numeric = rest.size() > 1 && rest[1] == '#';
        // A predefined entity stays in the uncopied run and goes out with the next append.
        if (!numeric && EntityLength(rest) != 0) continue;
        out.append(text.substr(copied, at - copied));
        size_t length = 0;
        const long cp = numeric ? CharReference(rest, &length) : -1;
        if (cp < 0) {
            // Escaped, so that no character decoded after it can make a
            // reference of it.
            out += "&amp;";
            copied = at + 1;
            continue;
        }
        const char ascii = static_cast<char>(cp);
        // Decoded markup has to be escaped again: "&#60;" becomes "&lt;", while "&#65;" becomes a
        // plain "A".
        if (cp < 0x80)
            AppendEscaped(out, std::string_view(&ascii, 1));
        else
            AppendUtf8(out, static_cast<unsigned long>(cp));
        copied = at + length;
        // The loop searches from at + 1, so stepping back one resumes right behind the reference.
        at = copied - 1;
    }
    out.append(text.substr(copied));
}

// The '&' of a valid reference is copied and its remaining bytes follow as ordinary ones:
// "a&b&lt;<" becomes "a&amp;b&lt;&lt;". Quotes stay as they are.
void AppendEnvelopeValue(std::string &out, std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&' && ReferenceLength(value.substr(i)) == 0)
            out += "&amp;";
        else
            out += c;
    }
}

// The limit is 256 bytes, not characters. A ':' is allowed anywhere, so prefixed names pass.
bool IsXmlName(std::string_view name) {
    if (name.empty() || name.size() > 256 || !IsNameStart(name[0])) return false;
    for (char c : name)
        if (!IsNameChar(c)) return false;
    return true;
}

}  // namespace vupnp
