// Placeholder until the tokenizer lands.
#include "minixml.h"
extern "C" {
int MiniXML_Parse(void *, const char *, size_t, MiniXML_StartElementCb, MiniXML_EndElementCb, MiniXML_TextCb) { return -1; }
int MiniXML_ParseEx(void *, const char *, size_t, MiniXML_StartElementCb, MiniXML_EndElementCb, MiniXML_TextCb, MiniXML_CDataCb) { return -1; }
MINIXML_ATTRIBUTE *MiniXML_ParseAttributes(const char *) { return nullptr; }
void MiniXML_FreeAttributes(MINIXML_ATTRIBUTE **) {}
char *MiniXML_escape_chars(const char *) { return nullptr; }
void MiniXML_unescape_chars(char **) {}
}
