#include "text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vupnp {
namespace {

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
        if (value <= 0x10FFFF)
            value = value * (hex ? 16 : 10) +
                    (hex ? HexValue(text[i]) : static_cast<unsigned>(text[i] - '0'));
        ++i;
    }
    if (i == digits_start || i >= text.size() || text[i] != ';') return -1;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    *length = i + 1;
    return static_cast<long>(value);
}

// A predefined entity as the word that eight bytes of text read at its '&'
// make, with the bytes after its ';' masked off: a Result holds an entity
// every few bytes, and a comparison of words costs less than one of strings.
struct EntityWord {
    uint64_t value = 0, mask = 0;
    size_t length = 0;
};
constexpr EntityWord WordOf(const Entity &e) {
    EntityWord w;
    w.length = e.name.size() + 2;
    for (size_t i = 0; i < w.length; ++i) {
        const char c = i == 0 ? '&' : i + 1 == w.length ? ';' : e.name[i - 1];
        const size_t shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
        w.value |= uint64_t{static_cast<unsigned char>(c)} << shift;
        w.mask |= uint64_t{0xFF} << shift;
    }
    return w;
}
constexpr auto kEntityWords = [] {
    std::array<EntityWord, std::size(kEntities)> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = WordOf(kEntities[i]);
    return words;
}();

// Length of the predefined entity that text (at an '&') starts, or 0.
size_t EntityLength(std::string_view text) {
    for (const Entity &e : kEntities) {
        const size_t n = e.name.size();
        if (text.size() >= n + 2 && text.substr(1, n) == e.name && text[n + 1] == ';') return n + 2;
    }
    return 0;
}

// Whether the eight bytes read at an '&' start a predefined entity. Every
// entity is compared, with no branch on which one matches (the entities of an
// answer follow one another in no order that a branch predictor could
// learn), and with the words known at compile time.
template <size_t... I>
inline bool StartsEntity(uint64_t word, std::index_sequence<I...>) {
    return (... | static_cast<unsigned>((word & kEntityWords[I].mask) == kEntityWords[I].value)) !=
           0;
}

// Calls change(at) for each '&' of text that starts no predefined entity, in
// order. A reference holds no other '&', so each can be looked at on its own,
// and finding the next does not wait for the look at this one. Where the byte
// order allows, eight bytes are read at a time: XORed with '&' in every byte,
// the bytes that were '&' are zero, and the zero test marks them (and,
// through a borrow, at most bytes above a marked one, which are checked).
template <class Change>
void ForEachChange(std::string_view text, Change change) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr auto kAll = std::make_index_sequence<std::size(kEntityWords)>();
    size_t at = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Whole words, and an entity read at an '&' of one lies wholly in the
        // text: the last fifteen bytes are left to the loop below.
        for (; text.size() - at >= 16; at += 8) {
            uint64_t word;
            memcpy(&word, text.data() + at, 8);
            word ^= kOnes * '&';
            for (uint64_t zero = (word - kOnes) & ~word & (kOnes << 7); zero != 0;
                 zero &= zero - 1) {
                const size_t byte = at + static_cast<size_t>(std::countr_zero(zero)) / 8;
                uint64_t entity;
                memcpy(&entity, text.data() + byte, 8);
                if (text[byte] == '&' && !StartsEntity(entity, kAll)) change(byte);
            }
        }
    }
    for (; at < text.size(); ++at)
        if (text[at] == '&' && EntityLength(text.substr(at)) == 0) change(at);
}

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
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            size_t next = raw.find('&', i);
            if (next == std::string_view::npos) next = raw.size();
            out.append(raw.substr(i, next - i));
            i = next;
            continue;
        }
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
    // A Result of megabytes holds a predefined entity every few bytes, and
    // they all stay: the text is copied in runs that only a change ends.
    out.reserve(out.size() + text.size());
    size_t copied = 0;  // text before this is in out already
    ForEachChange(text, [&](size_t at) {
        const std::string_view rest = text.substr(at);
        const bool numeric = rest.size() > 1 && rest[1] == '#';
        out.append(text.substr(copied, at - copied));
        size_t length = 0;
        const long cp = numeric ? CharReference(rest, &length) : -1;
        if (cp < 0) {
            out += "&amp;";
            copied = at + 1;
            return;
        }
        const char ascii = static_cast<char>(cp);
        if (cp < 0x80)
            AppendEscaped(out, std::string_view(&ascii, 1));
        else
            AppendUtf8(out, static_cast<unsigned long>(cp));
        copied = at + length;
    });
    out.append(text.substr(copied));
}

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

bool IsXmlName(std::string_view name) {
    if (name.empty() || name.size() > 256 || !IsNameStart(name[0])) return false;
    for (char c : name)
        if (!IsNameChar(c)) return false;
    return true;
}

}  // namespace vupnp
