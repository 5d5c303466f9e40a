// Entity replacement: the five predefined XML entities, one level, in place.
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

}  // namespace

size_t ReplaceEntities(char *text, size_t length) {
    // Every entity starts with '&': a text without one is left untouched, and
    // the bytes before the first one stay where they are.
    char *read = static_cast<char *>(memchr(text, '&', length));
    if (read == nullptr) return length;
    const char *const end = text + length;
    char *write = read;
    for (;;) {
        // read is at an '&'.
        char replaced = '&';
        size_t consumed = 1;
        for (const Entity &e : kEntities) {
            if (SpellsEntity(read, e)) {
                replaced = e.character;
                consumed = e.length;
                break;
            }
        }
        *write++ = replaced;
        read += consumed;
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

int32_t ReplaceSpecialSigns(char *text) {
    if (text == nullptr) return -1;
    ReplaceEntities(text, strlen(text));
    return 0;
}
