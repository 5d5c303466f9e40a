// Byte-string helpers of the stack: ASCII case folding, trimming, and the
// three XML text forms it handles (raw as the peer wrote it, escaped for
// delivery, unescaped for its own reading).
#pragma once

#include <string>
#include <string_view>

namespace vupnp {

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Finds needle in text, ignoring ASCII case; npos when absent.
size_t FindNoCase(std::string_view text, std::string_view needle);

// Without leading and trailing spaces, tabs, CR and LF.
std::string_view Trim(std::string_view text);

// "u:BrowseResponse" -> "BrowseResponse"; a name ending in ":" stays whole.
std::string_view LocalName(std::string_view qualified);

// Parses a whole decimal number of at most nine digits; false otherwise.
bool ParseSmallDecimal(std::string_view text, unsigned long *value);

// Length of the entity or character reference that starts text ("&amp;",
// "&#233;", "&#x1F600;"), or 0 when the '&' there starts none. Only the five
// predefined entities count: a peer's XML reader knows no others.
size_t ReferenceLength(std::string_view text);

// Replaces the predefined entities and character references; everything
// else (a stray '&', an unknown entity) stays as written.
std::string UnescapeXml(std::string_view raw);

// Appends text as XML character data: '&', '<', '>' and '"' escaped.
void AppendEscaped(std::string &out, std::string_view text);

// Appends XML character data as the peer wrote it in the form the stack
// delivers, whose only references are the five predefined entities, so that
// one level of their replacement gives its characters. Text without "&#" is
// in that form already and is copied as it stands. In other text a character
// reference is replaced by its character (escaped as AppendEscaped escapes
// it), a predefined entity is copied, and an '&' that starts no reference is
// written "&amp;", so that the replacement gives it back as written.
void AppendNamedReferences(std::string &out, std::string_view text);

// Appends an argument value that is already XML text: only what would break
// the envelope is escaped ('<', '>', and an '&' that starts no reference).
void AppendEnvelopeValue(std::string &out, std::string_view value);

// True for an XML name the envelope can carry as an element name.
bool IsXmlName(std::string_view name);

}  // namespace vupnp
