// The search criteria: the templates by media type and for an exact title,
// and the escaping of the texts inserted into them.
#define VELDIR_SOURCE "veldir"

#include "criteria.h"

#include <stddef.h>
#include <string.h>

#include "minixml.h"
#include "veldir.h"
#include "veldir_alloc.h"

namespace {

constexpr size_t kCriteriaSize = 1024;

// Templates by media type; "%s" marks the escaped text. Quotes are written as
// entities because the criteria travels as XML text.
constexpr const char *kSearchTemplates[] = {
    nullptr,
    "upnp:class = &quot;object.container.album.musicAlbum&quot; and dc:title contains "
    "&quot;%s&quot; and @refID exists false",
    "upnp:class = &quot;object.container.person.musicArtist&quot; and dc:title contains "
    "&quot;%s&quot; and @refID exists false",
    "upnp:class derivedfrom &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title contains &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "(dc:title contains &quot;%s&quot; or upnp:artist contains  &quot;%s&quot; or upnp:album "
    "contains &quot;%s&quot;)",
    "upnp:class derivedfrom &quot;object.item.videoItem&quot; and @refID exists false and "
    "dc:title contains &quot;%s&quot;",
    "upnp:class derivedfrom &quot;object.item.imageItem.photo&quot; and @refID exists false and "
    "dc:title contains &quot;%s&quot;",
};
constexpr size_t kSearchTypes = sizeof kSearchTemplates / sizeof kSearchTemplates[0];
static_assert(kSearchTypes == SEARCH_TYPE_PHOTO + 1);

// Title templates, indexed by (artist present) * 2 + (album present).
constexpr const char *kTitleTemplates[4] = {
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot; and upnp:album = &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot; and upnp:artist = &quot;%s&quot;",
    "upnp:class derivedfrom  &quot;object.item.audioItem&quot; and @refID exists false and "
    "dc:title = &quot;%s&quot; and upnp:artist = &quot;%s&quot; and upnp:album = &quot;%s&quot;",
};

// Fills tmpl into buf (size bytes, always terminated), replacing each "%s"
// by the next of args; the result is cut at size - 1 characters.
void FillTemplate(char *buf, size_t size, const char *tmpl, const char *const *args, size_t nargs) {
    size_t out = 0, used = 0;
    auto put = [&](char ch) {
        if (out + 1 < size) buf[out++] = ch;
    };
    for (const char *p = tmpl; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            const char *arg = used < nargs && args[used] != nullptr ? args[used] : "";
            ++used;
            for (; *arg != '\0'; ++arg) put(*arg);
            ++p;
        } else {
            put(*p);
        }
    }
    buf[out] = '\0';
}

bool Present(const char *text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

// Returns the text to insert: NULL for a missing or empty text; otherwise
// the text with the search grammar's escapes ('"' as \" and '\' as \\, so
// that no text can end its quoted value early) and then XML-escaped. Any
// copy made is left in *slot for the caller to release. For a non-empty
// text, NULL means that memory ran out.
const char *EscapeSearchText(const char *text, char **slot) {
    *slot = nullptr;
    if (!Present(text)) return nullptr;
    size_t extra = 0;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p == '"' || *p == '\\') ++extra;
    char *quoted = nullptr;
    const char *plain = text;
    if (extra != 0) {
        size_t len = strlen(text);
        quoted = static_cast<char *>(slab_dcalloc(1, len + extra + 1, VELDIR_SOURCE, __LINE__));
        if (quoted == nullptr) return nullptr;
        char *w = quoted;
        for (const char *p = text; *p != '\0'; ++p) {
            if (*p == '"' || *p == '\\') *w++ = '\\';
            *w++ = *p;
        }
        *w = '\0';
        plain = quoted;
    }
    char *escaped = MiniXML_escape_chars(plain);
    if (escaped == nullptr) {
        // Nothing needed escaping, unless the escape failed for want of memory.
        if (strpbrk(plain, "&<>\"'") != nullptr) {
            if (quoted != nullptr) VELDIR_FREE(quoted);
            return nullptr;
        }
        *slot = quoted;
        return plain;
    }
    if (quoted != nullptr) VELDIR_FREE(quoted);
    *slot = escaped;
    return escaped;
}

char *BuildSearchCriteria(uint8_t mediaType, const char *text) {
    if (mediaType >= kSearchTypes || kSearchTemplates[mediaType] == nullptr) return nullptr;
    char *slot = nullptr;
    const char *insert = EscapeSearchText(text, &slot);
    if (insert == nullptr && Present(text)) return nullptr;
    char buf[kCriteriaSize];
    const char *args[3] = {insert, insert, insert};
    FillTemplate(buf, sizeof buf, kSearchTemplates[mediaType], args, 3);
    if (slot != nullptr) VELDIR_FREE(slot);
    return VELDIR_STRDUP(buf);
}

char *BuildTitleCriteria(const char *title, const char *artist, const char *album) {
    if (title == nullptr) return nullptr;
    char *slots[3] = {nullptr, nullptr, nullptr};
    const char *insert[3] = {EscapeSearchText(title, &slots[0]),
                             EscapeSearchText(artist, &slots[1]),
                             EscapeSearchText(album, &slots[2])};
    const char *texts[3] = {title, artist, album};
    bool failed = false;
    for (int i = 0; i < 3; ++i)
        if (insert[i] == nullptr && Present(texts[i])) failed = true;

    char buf[kCriteriaSize];
    buf[0] = '\0';
    if (!failed && insert[0] != nullptr) {
        const char *args[3];
        size_t nargs = 0;
        for (const char *arg : insert)
            if (arg != nullptr) args[nargs++] = arg;
        FillTemplate(buf, sizeof buf,
                     kTitleTemplates[(Present(artist) ? 2 : 0) + (Present(album) ? 1 : 0)], args,
                     nargs);
    }
    char *result = failed ? nullptr : VELDIR_STRDUP(buf);
    for (char *slot : slots)
        if (slot != nullptr) VELDIR_FREE(slot);
    return result;
}
