// Reference replacement in place: the five predefined XML entities, one
// level, and the numeric character references of the parse tree's texts.
#include "entities.h"

#include <stdint.h>
#include <string.h>

#include "veldir.h"

namespace {

struct Entity {
    const char *text;
    size_t length;
    char character;
};

// Compared in this order; none is a prefix of another.
constexpr Entity kEntities[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&amp;", 5, '&'}, {"&apos;", 6, '\''},
};

// Whether the text at an '&' spells the whole entity. Like strncmp over the
// entity's length, the comparison stops at the first byte that differs, so
// it never reads past the text's NUL; done inline, because an escaped answer
// holds an entity every few bytes.
inline bool SpellsEntity(const char *text, const Entity &e) {
    for (size_t i = 1; i < e.length; ++i)
        if (text[i] != e.text[i]) return false;
    return true;
}

// The bytes of a word that are '&', each marked by its top bit (the zero-byte
// test on the word XORed with '&' in every byte). A borrow can mark a byte
// above a marked one as well, never one below it: the lowest mark is exact.
inline uint64_t Ampersands(uint64_t word) {
    const uint64_t x = word ^ 0x2626262626262626ULL;
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// How many bytes of the eight that start at text come before the first '&'
// (8 when there is none). Where the word is little-endian its lowest mark is
// the first '&' in memory; elsewhere the bytes are looked at one by one.
inline size_t PlainBytes(const char *text) {
    uint64_t word;
    memcpy(&word, text, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t marks = Ampersands(word);
    return marks == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#else
    size_t n = 0;
    while (n < 8 && text[n] != '&') ++n;
    return n;
#endif
}

// What a rewrite replaces: the Result text's entities, an element text's
// entities and numeric references, an attribute value's numeric references.
enum class Decoding { kNamed, kText, kAttribute };

constexpr uint32_t kLastCodePoint = 0x10FFFF;

// The value of a hexadecimal digit, 16 for any other byte (NUL included), so
// that one comparison with the base ends a run of either kind.
inline unsigned DigitValue(char c) {
    const unsigned decimal = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
    if (decimal < 10) return decimal;
    const unsigned letter = (static_cast<unsigned char>(c) | 0x20u) - static_cast<unsigned>('a');
    return letter < 6 ? letter + 10 : 16;
}

// The character that the numeric reference at text ("&#") stands for, with
// the bytes it spans in *length; 0 when it stands for none. The digits are
// read to their end however many there are: leading zeros are allowed, and a
// value past U+10FFFF grows no further, so a long run neither overflows nor
// turns into a character. The text's NUL is no digit and no ';'.
uint32_t NumericReference(const char *text, size_t *length) {
    const char *p = text + 2;
    const bool hex = *p == 'x' || *p == 'X';
    if (hex) ++p;
    const unsigned base = hex ? 16 : 10;
    const char *const digits = p;
    uint32_t value = 0;
    for (unsigned digit; (digit = DigitValue(*p)) < base; ++p)
        if (value <= kLastCodePoint) value = value * base + digit;
    if (p == digits || *p != ';') return 0;
    if (value == 0 || value > kLastCodePoint || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *length = static_cast<size_t>(p + 1 - text);
    return value;
}

// Writes the UTF-8 form of code point cp (at most U+10FFFF); returns its bytes.
inline size_t EncodeUtf8(uint32_t cp, char *out) {
    static constexpr unsigned char kLead[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    const size_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>(kLead[n] | cp);
    return n;
}

// Writes what the reference at read (an '&') stands for at write and moves
// write past it; returns the bytes read (1 for an '&' that is kept).
//
// The rewrite stays in place because nothing written is longer than what it
// replaces, so write never passes read, and the reference is read whole
// before its replacement is written over it. A predefined entity spans four
// to six bytes and gives one. A numeric reference spans at least four ("&#",
// a digit, ';') and gives at most four: UTF-8 takes four bytes only from
// U+10000, whose reference has five digits or more. In an attribute value a
// reference to '&' gives "&amp;", five bytes, and the shortest one, "&#38;",
// spans five as well.
template <Decoding kDecoding>
inline size_t ReplaceAt(const char *read, char *&write) {
    if (kDecoding != Decoding::kNamed && read[1] == '#') {
        size_t length = 0;
        const uint32_t cp = NumericReference(read, &length);
        if (cp != 0) {
            if (kDecoding == Decoding::kAttribute && cp == '&') {
                memcpy(write, "&amp;", 5);
                write += 5;
            } else {
                write += EncodeUtf8(cp, write);
            }
            return length;
        }
    } else if (kDecoding != Decoding::kAttribute) {
        for (const Entity &e : kEntities) {
            if (SpellsEntity(read, e)) {
                *write++ = e.character;
                return e.length;
            }
        }
    }
    *write++ = '&';
    return 1;
}

template <Decoding kDecoding>
size_t Rewrite(char *text, size_t length) {
    // Every reference starts with '&': a text without one is left untouched,
    // and the bytes before the first one stay where they are.
    char *read = static_cast<char *>(memchr(text, '&', length));
    if (read == nullptr) return length;
    const char *const end = text + length;
    char *write = read;
    for (;;) {
        // read is at an '&'.
        read += ReplaceAt<kDecoding>(read, write);
        // The plain bytes up to the next '&'. In an escaped answer they come
        // in runs of a few bytes, too short for a call to pay. Once write
        // trails read by eight bytes or more, eight are copied at a time: the
        // store lands wholly on bytes already read, and write then moves only
        // past the plain ones.
        while (read - write >= 8 && end - read >= 8) {
            const size_t plain = PlainBytes(read);
            memcpy(write, read, 8);
            write += plain;
            read += plain;
            if (plain < 8) break;
        }
        char c;
        while ((c = *read) != '&' && c != '\0') {
            *write++ = c;
            ++read;
        }
        if (c == '\0') break;
    }
    *write = '\0';
    return static_cast<size_t>(write - text);
}

}  // namespace

size_t ReplaceEntities(char *text, size_t length) {
    return Rewrite<Decoding::kNamed>(text, length);
}

size_t DecodeText(char *text, size_t length) {
    return Rewrite<Decoding::kText>(text, length);
}

size_t DecodeAttributeValue(char *text, size_t length) {
    return Rewrite<Decoding::kAttribute>(text, length);
}

int32_t ReplaceSpecialSigns(char *text) {
    if (text == nullptr) return -1;
    ReplaceEntities(text, strlen(text));
    return 0;
}
