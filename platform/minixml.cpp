// MiniXML: the tokenizer and the text helpers around it.
//
// The parser copies the document once into a scratch block that ends in a
// NUL, then tokenizes the copy in place: memchr finds the markup, names,
// attribute texts and character data are terminated by writing NULs over
// the byte that follows them, and a fixed stack of pointers into the copy
// remembers the open elements. Nothing is allocated per token. Because the
// copy holds no NUL but the one at its end, every scan stops there without a
// bounds check of its own.
#include "minixml.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "slab.h"

namespace {

constexpr const char *kTag = "minixml";
// More attributes than this in one start tag are not split; DIDL-Lite
// elements carry a handful.
constexpr size_t kMaxAttributes = 256;

enum : uint8_t {
    kSpace = 1,       // XML white space
    kNameEnd = 2,     // ends an element name
    kTagSpecial = 4,  // stops the scan of a start tag's attribute text
};

constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> t{};
    for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] = kSpace | kNameEnd;
    t['/'] = kNameEnd;
    t['>'] = kNameEnd | kTagSpecial;
    t['<'] = kNameEnd | kTagSpecial;
    t['\0'] = kNameEnd | kTagSpecial;
    t['"'] = kTagSpecial;
    t['\''] = kTagSpecial;
    return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool Is(char c, uint8_t cls) {
    return (kClass[static_cast<unsigned char>(c)] & cls) != 0;
}

bool AllSpace(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!Is(p[i], kSpace)) return false;
    return true;
}

template <size_t N>
bool StartsWith(const char *p, const char *end, const char (&literal)[N]) {
    return static_cast<size_t>(end - p) >= N - 1 && std::memcmp(p, literal, N - 1) == 0;
}

char kNoAttributes[1] = {'\0'};

class Parser {
  public:
    Parser(void *context, MiniXML_StartElementCb start, MiniXML_EndElementCb end,
           MiniXML_TextCb text, MiniXML_CDataCb cdata)
        : context_(context), start_(start), end_(end), text_(text), cdata_(cdata) {}

    // Reads buf[0, n); buf[n] is NUL and no byte before it is. Returns true
    // when the whole input was read.
    bool Run(char *buf, size_t n) {
        end_of_input_ = buf + n;
        char *p = buf;
        for (;;) {
            auto *lt = static_cast<char *>(std::memchr(p, '<', end_of_input_ - p));
            if (lt == nullptr) {
                AddText(p, end_of_input_ - p);
                Flush(false);
                return true;
            }
            AddText(p, lt - p);
            char *next = Markup(lt);
            if (next == nullptr) {
                Flush(false);
                return false;
            }
            p = next;
        }
    }

  private:
    // One piece of markup at lt ('<'). Returns where the reading goes on, or
    // nullptr when it must stop.
    char *Markup(char *lt) {
        char *p = lt + 1;
        switch (*p) {
            case '/':
                return EndTag(p + 1);
            case '?': {
                auto *close = static_cast<char *>(memmem(p + 1, end_of_input_ - (p + 1), "?>", 2));
                return close ? close + 2 : nullptr;
            }
            case '!':
                if (StartsWith(p, end_of_input_, "!--")) {
                    auto *close =
                        static_cast<char *>(memmem(p + 3, end_of_input_ - (p + 3), "-->", 3));
                    return close ? close + 3 : nullptr;
                }
                if (StartsWith(p, end_of_input_, "![CDATA[")) return CData(p + 8);
                return Declaration(p + 1);
            default:
                return StartTag(p);
        }
    }

    char *StartTag(char *name) {
        Flush(false);
        char *q = name;
        while (!Is(*q, kNameEnd)) ++q;
        size_t name_length = q - name;
        if (name_length == 0 || name_length > MINIXML_MAX_NAME || *q == '<' || *q == '\0')
            return nullptr;
        if (depth_ == MINIXML_MAX_DEPTH) return nullptr;

        // The tag ends at the first '>' outside quotes: a quoted value may
        // hold '>', and a '<' outside quotes means the tag was cut off.
        char *r = q;
        for (;;) {
            while (!Is(*r, kTagSpecial)) ++r;
            char c = *r;
            if (c == '>') break;
            if (c != '"' && c != '\'') return nullptr;
            auto *close = static_cast<char *>(std::memchr(r + 1, c, end_of_input_ - (r + 1)));
            if (close == nullptr) return nullptr;
            r = close + 1;
        }
        char *t = r;
        while (t > q && Is(t[-1], kSpace)) --t;
        bool empty = t > q && t[-1] == '/';
        if (empty) {
            --t;
            while (t > q && Is(t[-1], kSpace)) --t;
        }
        char *s = q;
        while (s < t && Is(*s, kSpace)) ++s;
        // Attributes are separated from the name by white space; "<a/x>"
        // is no start tag.
        if (s < t && !Is(*q, kSpace)) return nullptr;
        if (static_cast<size_t>(t - s) > MINIXML_MAX_ATTRIBUTES_TEXT) return nullptr;

        char *attributes = kNoAttributes;
        if (s < t) {
            *t = '\0';
            attributes = s;
        }
        *q = '\0';
        if (start_) start_(context_, name, attributes);
        if (empty) {
            if (end_) end_(context_, name);
            after_start_ = false;
        } else {
            names_[depth_] = name;
            name_lengths_[depth_] = static_cast<uint16_t>(name_length);
            ++depth_;
            after_start_ = true;
        }
        return r + 1;
    }

    char *EndTag(char *name) {
        char *q = name;
        while (!Is(*q, kNameEnd)) ++q;
        size_t name_length = q - name;
        if (name_length == 0 || name_length > MINIXML_MAX_NAME) return nullptr;
        char *r = q;
        while (Is(*r, kSpace)) ++r;
        if (*r != '>') return nullptr;
        Flush(true);
        after_start_ = false;
        *q = '\0';
        const char *reported = name;
        // A mismatched end tag still closes the innermost open element, so
        // that the nesting seen here and the one the caller counts from the
        // reports stay equal.
        if (depth_ > 0) {
            --depth_;
            if (name_lengths_[depth_] == name_length &&
                std::memcmp(names_[depth_], name, name_length) == 0)
                reported = names_[depth_];
        }
        if (end_) end_(context_, reported);
        return r + 1;
    }

    char *CData(char *content) {
        auto *close = static_cast<char *>(memmem(content, end_of_input_ - content, "]]>", 3));
        if (close == nullptr) return nullptr;
        size_t length = close - content;
        if (length == 0) return close + 3;
        if (cdata_ == nullptr) {
            AddText(content, length);
            keep_text_ = true;
        } else {
            Flush(false);
            after_start_ = false;
            *close = '\0';
            cdata_(context_, content, static_cast<int>(length));
        }
        return close + 3;
    }

    // <!DOCTYPE ...> or any other declaration: skipped up to the '>' that
    // closes it, past quoted literals, an internal subset in brackets and
    // comments inside it.
    char *Declaration(char *p) {
        int brackets = 0;
        for (;; ++p) {
            char c = *p;
            if (c == '\0') return nullptr;
            if (c == '"' || c == '\'') {
                auto *close = static_cast<char *>(std::memchr(p + 1, c, end_of_input_ - (p + 1)));
                if (close == nullptr) return nullptr;
                p = close;
            } else if (c == '<' && StartsWith(p, end_of_input_, "<!--")) {
                auto *close = static_cast<char *>(memmem(p + 4, end_of_input_ - (p + 4), "-->", 3));
                if (close == nullptr) return nullptr;
                p = close + 2;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                if (brackets > 0) --brackets;
            } else if (c == '>' && brackets == 0) {
                return p + 1;
            }
        }
    }

    // Character data is gathered until the next start or end tag, so that
    // text that a comment (or, for MiniXML_Parse, a CDATA section) splits
    // reaches the caller in one piece. The bytes between two pieces are
    // markup already read, so the later piece is moved down over them.
    void AddText(char *p, size_t n) {
        if (n == 0) return;
        if (pending_length_ == 0) {
            pending_ = p;
        } else if (pending_ + pending_length_ != p) {
            std::memmove(pending_ + pending_length_, p, n);
        }
        pending_length_ += n;
    }

    void Flush(bool before_end_tag) {
        if (pending_length_ == 0) return;
        bool report =
            keep_text_ || (before_end_tag && after_start_) || !AllSpace(pending_, pending_length_);
        if (report && text_) {
            pending_[pending_length_] = '\0';
            text_(context_, pending_, static_cast<int>(pending_length_));
        }
        pending_length_ = 0;
        keep_text_ = false;
    }

    void *context_;
    MiniXML_StartElementCb start_;
    MiniXML_EndElementCb end_;
    MiniXML_TextCb text_;
    MiniXML_CDataCb cdata_;
    char *end_of_input_ = nullptr;

    char *pending_ = nullptr;
    size_t pending_length_ = 0;
    bool keep_text_ = false;
    bool after_start_ = false;

    int depth_ = 0;
    char *names_[MINIXML_MAX_DEPTH];
    uint16_t name_lengths_[MINIXML_MAX_DEPTH];
};

// --- attributes ------------------------------------------------------------

// Calls fn(name, name_length, value, value_length) for each attribute of text
// in order (value nullptr when written without one), at most kMaxAttributes
// times; returns how many.
template <typename Fn>
size_t ScanAttributes(const char *text, Fn &&fn) {
    const char *p = text;
    size_t count = 0;
    while (count < kMaxAttributes) {
        while (Is(*p, kSpace)) ++p;
        if (*p == '\0') break;
        const char *name = p;
        while (*p != '\0' && *p != '=' && !Is(*p, kSpace)) ++p;
        size_t name_length = p - name;
        const char *q = p;
        while (Is(*q, kSpace)) ++q;
        const char *value = nullptr;
        size_t value_length = 0;
        if (*q == '=') {
            ++q;
            while (Is(*q, kSpace)) ++q;
            if (*q == '"' || *q == '\'') {
                char quote = *q++;
                value = q;
                const char *close = std::strchr(q, quote);
                value_length = close ? static_cast<size_t>(close - q) : std::strlen(q);
                p = close ? close + 1 : q + value_length;
            } else {
                value = q;
                while (*q != '\0' && !Is(*q, kSpace)) ++q;
                value_length = q - value;
                p = q;
            }
        }
        // "=value" with no name before it gives nothing.
        if (name_length == 0) continue;
        fn(name, name_length, value, value_length);
        ++count;
    }
    return count;
}

// --- entities --------------------------------------------------------------

struct Entity {
    char character;
    const char *text;  // without the leading '&'
    size_t length;
};
constexpr Entity kEntities[] = {
    {'&', "amp;", 4}, {'<', "lt;", 3}, {'>', "gt;", 3}, {'"', "quot;", 5}, {'\'', "apos;", 5},
};

constexpr std::array<int8_t, 256> MakeEscapeIndex() {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = -1;
    for (size_t i = 0; i < std::size(kEntities); ++i)
        t[static_cast<unsigned char>(kEntities[i].character)] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kEscapeIndex = MakeEscapeIndex();

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

size_t Utf8(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The reference at r ('&'): its replacement into out and the bytes it spans,
// or 0 when it is no reference that is replaced. The replacement is always
// shorter than the reference.
size_t DecodeReference(const char *r, char *out, size_t *out_length) {
    const char *p = r + 1;
    if (*p != '#') {
        for (const Entity &e : kEntities) {
            if (std::strncmp(p, e.text, e.length) == 0) {
                out[0] = e.character;
                *out_length = 1;
                return 1 + e.length;
            }
        }
        return 0;
    }
    ++p;
    bool hex = *p == 'x' || *p == 'X';
    if (hex) ++p;
    const char *digits = p;
    uint32_t cp = 0;
    bool too_big = false;
    for (;; ++p) {
        int d = hex ? HexDigit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (d < 0) break;
        if (!too_big) {
            cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            too_big = cp > 0x10FFFF;
        }
    }
    if (p == digits || *p != ';' || too_big) return 0;
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out_length = Utf8(cp, out);
    return static_cast<size_t>(p + 1 - r);
}

}  // namespace

extern "C" {

namespace {

// The bytes of a document of length bytes that are read: up to its first
// NUL, as a NUL byte is no XML and ends the input there. *cut tells whether
// anything but NULs follows it (a caller counting the terminator still
// makes a complete read).
size_t ReadPart(const char *document, size_t length, bool *cut) {
    *cut = false;
    const void *nul = std::memchr(document, '\0', length);
    if (nul == nullptr) return length;
    const size_t n = static_cast<const char *>(nul) - document;
    for (size_t i = n; i < length && !*cut; ++i) *cut = document[i] != '\0';
    return n;
}

}  // namespace

int MiniXML_ParseEx(void *context, const char *document, size_t length,
                    MiniXML_StartElementCb start, MiniXML_EndElementCb end, MiniXML_TextCb text,
                    MiniXML_CDataCb cdata) {
    if (document == nullptr) return -1;
    // Pieces are reported with an int length.
    if (length > static_cast<size_t>(INT_MAX)) return 1;
    bool cut = false;
    const size_t n = ReadPart(document, length, &cut);
    auto *buf = static_cast<char *>(std::malloc(n + 1));
    if (buf == nullptr) return 1;
    std::memcpy(buf, document, n);
    buf[n] = '\0';
    Parser parser(context, start, end, text, cdata);
    bool whole = parser.Run(buf, n);
    std::free(buf);
    return whole && !cut ? 0 : 1;
}

int MiniXML_ParseInPlace(void *context, char *document, size_t length, MiniXML_StartElementCb start,
                         MiniXML_EndElementCb end, MiniXML_TextCb text, MiniXML_CDataCb cdata) {
    if (document == nullptr) return -1;
    if (length > static_cast<size_t>(INT_MAX)) return 1;
    bool cut = false;
    const size_t n = ReadPart(document, length, &cut);
    // The scans stop at a NUL: the one at n, which the caller's block has.
    Parser parser(context, start, end, text, cdata);
    bool whole = parser.Run(document, n);
    return whole && !cut ? 0 : 1;
}

int MiniXML_Parse(void *context, const char *document, size_t length, MiniXML_StartElementCb start,
                  MiniXML_EndElementCb end, MiniXML_TextCb text) {
    return MiniXML_ParseEx(context, document, length, start, end, text, nullptr);
}

MINIXML_ATTRIBUTE *MiniXML_ParseAttributes(const char *text) {
    if (text == nullptr || *text == '\0') return nullptr;
    // One block holds the records and the copies of their texts behind them.
    // A start tag is split for every element read, so the first scan keeps
    // where the pieces are, and only a tag with more attributes than a small
    // stack array holds (DIDL-Lite elements carry a handful) is scanned again.
    struct Piece {
        const char *name;
        const char *value;
        size_t name_length;
        size_t value_length;
    };
    constexpr size_t kKeptPieces = 16;
    Piece pieces[kKeptPieces];
    size_t text_bytes = 0;
    size_t count =
        ScanAttributes(text, [&, i = size_t{0}](const char *name, size_t name_length,
                                                const char *value, size_t value_length) mutable {
            if (i < kKeptPieces) pieces[i++] = {name, value, name_length, value_length};
            text_bytes += name_length + 1 + (value ? value_length + 1 : 0);
        });
    if (count == 0) return nullptr;
    size_t record_bytes = count * sizeof(MINIXML_ATTRIBUTE);
    auto *block = static_cast<char *>(slab_dcalloc(1, record_bytes + text_bytes, kTag, __LINE__));
    if (block == nullptr) return nullptr;
    auto *records = reinterpret_cast<MINIXML_ATTRIBUTE *>(block);
    char *out = block + record_bytes;
    size_t i = 0;
    auto copy = [&](const char *name, size_t name_length, const char *value, size_t value_length) {
        MINIXML_ATTRIBUTE &a = records[i];
        a.next = i + 1 < count ? &records[i + 1] : nullptr;
        a.name = out;
        std::memcpy(out, name, name_length);
        out[name_length] = '\0';
        out += name_length + 1;
        if (value) {
            a.value = out;
            std::memcpy(out, value, value_length);
            out[value_length] = '\0';
            out += value_length + 1;
        }
        ++i;
    };
    if (count <= kKeptPieces) {
        for (size_t k = 0; k < count; ++k)
            copy(pieces[k].name, pieces[k].name_length, pieces[k].value, pieces[k].value_length);
    } else {
        ScanAttributes(text, copy);
    }
    records[0].reserved = count;
    return records;
}

void MiniXML_FreeAttributes(MINIXML_ATTRIBUTE **head) {
    if (head == nullptr || *head == nullptr) return;
    slab_cbcontext_free(*head, kTag, __LINE__);
    *head = nullptr;
}

char *MiniXML_escape_chars(const char *text) {
    if (text == nullptr) return nullptr;
    size_t length = 0;
    size_t extra = 0;
    for (const char *p = text; *p; ++p, ++length) {
        int8_t e = kEscapeIndex[static_cast<unsigned char>(*p)];
        if (e >= 0) extra += kEntities[e].length;
    }
    if (extra == 0) return nullptr;
    auto *out = static_cast<char *>(slab_dcalloc(1, length + extra + 1, kTag, __LINE__));
    if (out == nullptr) return nullptr;
    char *w = out;
    for (const char *p = text; *p; ++p) {
        int8_t e = kEscapeIndex[static_cast<unsigned char>(*p)];
        if (e < 0) {
            *w++ = *p;
        } else {
            *w++ = '&';
            std::memcpy(w, kEntities[e].text, kEntities[e].length);
            w += kEntities[e].length;
        }
    }
    *w = '\0';
    return out;
}

void MiniXML_unescape_chars(char **text) {
    if (text == nullptr || *text == nullptr) return;
    char *w = std::strchr(*text, '&');
    if (w == nullptr) return;
    const char *r = w;
    while (*r != '\0') {
        if (*r == '&') {
            char out[4];
            size_t out_length = 0;
            size_t consumed = DecodeReference(r, out, &out_length);
            if (consumed != 0) {
                std::memcpy(w, out, out_length);
                w += out_length;
                r += consumed;
                continue;
            }
            *w++ = *r++;
        }
        const char *next = std::strchr(r, '&');
        size_t run = next ? static_cast<size_t>(next - r) : std::strlen(r);
        std::memmove(w, r, run);
        w += run;
        r += run;
    }
    *w = '\0';
}

}  // extern "C"
