// MiniXML on arbitrary bytes: both parse entry points with callbacks that
// check what every caller relies on, the attribute splitter on every start
// tag's text and on the input itself, and the escape/unescape round trip.
// Each input must leave the allocator's live count where it found it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "minixml.h"
#include "slab.h"

namespace {

// Aborts rather than returning an error, so the fuzzer stops on the input that broke the rule;
// unlike assert, it still works in a build with NDEBUG.
void Check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "minixml_fuzz: %s\n", what);
        std::abort();
    }
}

// One per parse, handed to the callbacks as their context: Start raises depth, End lowers it.
struct State {
    int depth = 0;  // open elements as the reports count them
};

void SplitAttributes(const char *text) {
    MINIXML_ATTRIBUTE *list = MiniXML_ParseAttributes(text);
    size_t count = 0;
    for (MINIXML_ATTRIBUTE *a = list; a; a = a->next) {
        Check(a->name != nullptr && a->name[0] != '\0', "attribute without a name");
        // A name may come without a value, so null passes; a value is cut from text and cannot
        // outgrow it.
        Check(a->value == nullptr || std::strlen(a->value) <= std::strlen(text), "value too long");
        ++count;
    }
    Check(count <= 256, "too many attributes");
    MiniXML_FreeAttributes(&list);
    Check(list == nullptr, "list head not cleared");
}

void Start(void *context, const char *name, const char *attributes) {
    Check(name != nullptr && attributes != nullptr, "NULL in a start report");
    size_t length = std::strlen(name);
    Check(length > 0 && length <= MINIXML_MAX_NAME, "start name length");
    Check(std::strlen(attributes) <= MINIXML_MAX_ATTRIBUTES_TEXT, "attribute text length");
    auto *state = static_cast<State *>(context);
    ++state->depth;
    // Tested after the increment, so a depth of exactly MINIXML_MAX_DEPTH still passes.
    Check(state->depth <= MINIXML_MAX_DEPTH, "nesting past the bound");
    if (attributes[0] != '\0') SplitAttributes(attributes);
}

void End(void *context, const char *name) {
    Check(name != nullptr, "NULL in an end report");
    size_t length = std::strlen(name);
    Check(length > 0 && length <= MINIXML_MAX_NAME, "end name length");
    auto *state = static_cast<State *>(context);
    // An end report with nothing open leaves the count at 0 instead of taking it negative.
    if (state->depth > 0) --state->depth;
}

void Text(void *, const char *text, int length) {
    Check(text != nullptr && length > 0, "empty text report");
    // One comparison covers both faults: a NUL inside the run makes strlen smaller than length, a
    // missing terminator makes it larger.
    Check(std::strlen(text) == static_cast<size_t>(length), "text length or terminator");
}

// Escaping returns null when there is nothing to replace, so that branch demands a text free of
// all five characters. Otherwise the result must be longer: a&b, 3 characters, becomes a&amp;b, 7.
void RoundTrip(const std::string &text) {
    char *escaped = MiniXML_escape_chars(text.c_str());
    if (escaped != nullptr) {
        Check(std::strlen(escaped) > text.size(), "escape made nothing longer");
        MiniXML_unescape_chars(&escaped);
        Check(text == escaped, "unescape does not undo escape");
        slab_cbcontext_free(escaped, "minixml_fuzz", __LINE__);
    } else {
        Check(text.find_first_of("&<>\"'") == std::string::npos, "escape missed a character");
    }
    // Now the raw input is unescaped, with whatever broken references it holds; the result may
    // shrink but not grow.
    char *copy = slab_dstrdup(text.c_str(), "minixml_fuzz", __LINE__);
    if (copy == nullptr) return;
    MiniXML_unescape_chars(&copy);
    Check(std::strlen(copy) <= text.size(), "unescape made the text longer");
    slab_cbcontext_free(copy, "minixml_fuzz", __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Taken before the first parse, as the baseline for the comparison at the end.
    size_t live = slab_live_blocks();
    const char *document = reinterpret_cast<const char *>(data);

    State plain;
    int rc = MiniXML_Parse(&plain, document, size, Start, End, Text);
    Check(rc == 0 || rc == 1, "parse result");
    State apart;
    // Text serves as the CDATA callback too, so those reports meet the same checks.
    int rc_apart = MiniXML_ParseEx(&apart, document, size, Start, End, Text, Text);
    Check(rc == rc_apart, "CDATA apart changes the result");
    Check(plain.depth == apart.depth, "CDATA apart changes the nesting");

    // The input up to its first NUL as one text.
    std::string text(document, strnlen(document, size));
    SplitAttributes(text.c_str());
    RoundTrip(text);

    Check(slab_live_blocks() == live, "an input leaked tracked blocks");
    return 0;
}
