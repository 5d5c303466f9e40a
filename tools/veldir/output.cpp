/*
 * Turns records and servers into terminal tables, JSON Lines or a list of details, and draws the
 * progress line. Table cells are cleaned, cut and measured as they are added, while their columns'
 * widths grow, so printing only pads. Every measurement goes code point by code point through
 * wcwidth(), so UseTerminalLocale() has to run before the first table is built. RecordPrinter sits
 * on top and collects either rows or JSON text until its Print(), so that a table's columns can
 * fit rows that arrive late.
 */
#include "output.h"

#include <langinfo.h>
#include <unistd.h>

#include <cinttypes>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace veldir_cli {
namespace {

// The next code point of UTF-8 text at i, advancing i; a byte that starts no
// valid sequence stands for itself, so broken text from a server still lines up.
char32_t NextPoint(std::string_view text, size_t &i) {
    // Needs i < text.size() and always consumes at least one byte, so loops over it end.
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    // The lead byte gives the number of bytes to follow. For "é", C3 A9, one more is due: C3
    // leaves 3, and (3 << 6) | 0x29 is 0xE9. A stray continuation byte falls through to 0 and
    // counts alone.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t point = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
    for (; more > 0 && i < text.size(); --more, ++i) {
        const unsigned char next = static_cast<unsigned char>(text[i]);
        // The byte that breaks a sequence is not consumed, so the next call starts with it and no
        // valid character is swallowed.
        if ((next & 0xC0) != 0x80) break;
        point = (point << 6) | (next & 0x3F);
    }
    return point;
}

// Columns that a code point takes on a terminal: wcwidth() knows the wide
// East Asian characters and the combining marks under a UTF-8 locale.
size_t PointWidth(char32_t point) {
    // Control characters count as one column here, which matches the space that Printable puts in
    // their place. Table::Add can therefore measure the raw cell and agree with the stored one.
    if (point < 0x80) return 1;
    const int w = wcwidth(wchar_t(point));
    // wcwidth() returns -1 for what it cannot print; cast unchecked, that would become an enormous
    // width.
    return w < 0 ? 1 : size_t(w);
}

size_t Width(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) width += PointWidth(NextPoint(text, i));
    return width;
}

// As much of text as fits in `width` columns, ending in an ellipsis when cut.
std::string Fit(const std::string &text, size_t width) {
    if (width == 0 || Width(text) <= width) return text;
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        const size_t w = PointWidth(NextPoint(text, at));
        // One column is kept for the ellipsis: "abcdef" at width 4 stops after "abc" and gives
        // "abc…". A wide character that does not fit is left out whole, so the result can be one
        // column short of the limit.
        if (used + w > width - 1) break;
        used += w;
        // Moves on only once the character is known to fit, so the cut falls between characters
        // and never inside one.
        i = at;
    }
    return text.substr(0, i) + "\u2026";
}

// The last word of a class: "musicTrack" for "object.item.audioItem.musicTrack".
std::string ShortClass(std::string_view upnp_class) {
    size_t dot = upnp_class.rfind('.');
    return std::string(dot == std::string_view::npos ? upnp_class : upnp_class.substr(dot + 1));
}

// The first resource's value of an attribute that any resource has.
std::string FirstResource(const Record &record, std::string_view name) {
    // Each attribute is looked up by itself, so the size and the duration in one row may come from
    // different resources.
    for (const Resource &res : record.resources)
        if (const std::string *value = res.Get(name)) return *value;
    return "";
}

}  // namespace

void UseTerminalLocale() {
    // The environment's locale, if it is UTF-8; else a UTF-8 one, since
    // servers write UTF-8 whatever the terminal says.
    if (setlocale(LC_CTYPE, "") == nullptr || strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        setlocale(LC_CTYPE, "C.UTF-8");
}

std::string Printable(std::string_view text) {
    std::string out(text);
    // Replaces byte for byte, so the length stays the same; the cast keeps UTF-8 bytes, negative
    // where char is signed, from passing for control characters.
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

std::string HumanSize(std::string_view bytes) {
    if (bytes.empty()) return "";
    // Anything but plain digits is returned as it came, a sign or a decimal point included.
    for (char c : bytes)
        if (c < '0' || c > '9') return std::string(bytes);
    const double value = strtod(std::string(bytes).c_str(), nullptr);
    static constexpr const char *kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    double scaled = value;
    size_t unit = 0;
    // Steps by 1000, not 1024: 4200000 becomes 4200, then 4.2, printed as "4.2 MB". The second
    // condition stops at the last unit, so larger values just grow in PB.
    while (scaled >= 1000 && unit + 1 < std::size(kUnits)) {
        scaled /= 1000;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        snprintf(text, sizeof text, "%.0f B", scaled);
    else
        snprintf(text, sizeof text, "%.1f %s", scaled, kUnits[unit]);
    return text;
}

Json RecordJson(const Record &record) {
    Json line;
    line["type"] = TypeName(record.type);
    for (const Field &field : record.fields) line[field.first] = field.second;
    // Created as an array up front, so a record without resources shows [] and not null.
    Json resources = Json::array();
    for (const Resource &res : record.resources) {
        Json one = Json::object();
        for (const Field &field : res.fields) one[field.first] = field.second;
        resources.push_back(std::move(one));
    }
    line["resources"] = std::move(resources);
    return line;
}

Json ServerJson(const ServerInfo &server) {
    Json line;
    line["type"] = "server";
    line["friendlyName"] = server.name;
    line["udn"] = server.udn;
    line["address"] = server.Address();
    if (!server.iconURL.empty()) line["iconURL"] = server.iconURL;
    return line;
}

std::string JsonLine(const Json &line) {
    // Servers send any bytes; invalid UTF-8 is replaced rather than fatal.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void PrintJsonLine(const Json &line, FILE *out) {
    const std::string text = JsonLine(line);
    fwrite(text.data(), 1, text.size(), out);
}

// The header is stored as the first row and sets the starting widths, so Print needs no special
// case for it.
Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {
    std::vector<std::string> headers;
    for (const Column &column : columns_) {
        headers.push_back(column.header);
        widths_.push_back(Width(column.header));
    }
    Store(headers);
}

void Table::Store(const std::vector<std::string> &cells) {
    // Stores exactly one cell per column, empty when the row is short and ignoring any surplus.
    // Print finds rows by stepping through cells_ in strides of that size.
    for (size_t c = 0; c < columns_.size(); ++c) {
        const std::string text = c < cells.size() ? Fit(Printable(cells[c]), columns_[c].cap) : "";
        // Recorded before the append, while the size of text_ is still the cell's offset. Offsets
        // stay valid when text_ grows; pointers would not.
        cells_.push_back({text_.size(), text.size(), Width(text)});
        text_ += text;
    }
}

void Table::Add(const std::vector<std::string> &cells) {
    for (size_t c = 0; c < cells.size() && c < columns_.size(); ++c) {
        size_t w = Width(cells[c]);
        // A cut cell takes at most its cap, so a longer one must not widen the column further.
        if (columns_[c].cap) w = std::min(w, columns_[c].cap);
        widths_[c] = std::max(widths_[c], w);
    }
    Store(cells);
}

void Table::Print(FILE *out) const {
    std::string line;
    for (size_t at = 0; at + columns_.size() <= cells_.size(); at += columns_.size()) {
        line.clear();
        for (size_t c = 0; c < columns_.size(); ++c) {
            const Cell &cell = cells_[at + c];
            line.append(text_, cell.offset, cell.size);
            // The subtraction is unsigned and relies on Add having raised the width to at least
            // that of each cell. In a column 6 wide, a cell of 4 gets 2 + 2 spaces; the last
            // column gets none.
            if (c + 1 < columns_.size()) line.append(widths_[c] - cell.width + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += '\n';
        fwrite(line.data(), 1, line.size(), out);
    }
}

Table RecordTable() {
    return Table({{"ID", 24},
                  {"CLASS", 16},
                  {"TITLE", 48},
                  {"ARTIST/ALBUM", 32},
                  {"DURATION", 0},
                  {"SIZE", 0},
                  {"RESOLUTION", 0}});
}

void AddRecordRow(Table &table, const Record &record, int indent) {
    // The shared column shows the first of artist, album and creator that is not empty.
    std::string who(record.Text("artist"));
    if (who.empty()) who = record.Text("album");
    if (who.empty()) who = record.Text("creator");
    std::string size;
    // A container has no size of its own, so the column gives its child count, or nothing when the
    // server sent none.
    if (record.IsContainer()) {
        if (const std::string *count = record.Get("childCount"))
            size = *count + (*count == "1" ? " item" : " items");
    } else {
        size = HumanSize(FirstResource(record, "size"));
    }
    // The indent is part of the title cell, two spaces a level, so it uses up some of the column's
    // 48 and deep titles are cut sooner.
    std::string title =
        std::string(size_t(std::max(indent, 0)) * 2, ' ') + std::string(record.Text("title"));
    table.Add({std::string(record.Text("id")), ShortClass(record.Text("upnpClass")), title, who,
               FirstResource(record, "duration"), size, FirstResource(record, "resolution")});
}

void RecordPrinter::Add(const Record &record, int depth) {
    ++count_;
    if (!json_) {
        AddRecordRow(table_, record, std::max(depth, 0));
        return;
    }
    Json line = RecordJson(record);
    // Depth 0 is a real level of a tree; only the default of -1 leaves the field out.
    if (depth >= 0) line["depth"] = depth;
    lines_ += JsonLine(line);
}

void RecordPrinter::Print(FILE *out) const {
    // Without records the JSON text is empty and writes nothing; the table would still print its
    // header, hence the count below.
    if (json_)
        fwrite(lines_.data(), 1, lines_.size(), out);
    else if (count_ > 0)
        table_.Print(out);
}

Table ServerTable() {
    return Table({{"NAME", 40}, {"UDN", 0}, {"ADDRESS", 0}, {"ICON", 0}});
}

void AddServerRow(Table &table, const ServerInfo &server) {
    table.Add({server.name, server.udn, server.Address(), server.iconURL});
}

void PrintRecordDetails(const Record &record, FILE *out) {
    // Finds the widest name first so that all values line up. Names within a resource count two
    // more, for the indent they are printed with.
    size_t width = 4;  // "type"
    for (const Field &field : record.fields) width = std::max(width, Width(field.first));
    for (const Resource &res : record.resources)
        for (const Field &field : res.fields) width = std::max(width, Width(field.first) + 2);
    auto line = [&](const std::string &name, const std::string &value) {
        fprintf(out, "%-*s  %s\n", int(width), name.c_str(), Printable(value).c_str());
    };
    line("type", TypeName(record.type));
    for (const Field &field : record.fields) line(field.first, field.second);
    for (size_t i = 0; i < record.resources.size(); ++i) {
        fprintf(out, "resource %zu\n", i + 1);
        for (const Field &field : record.resources[i].fields)
            line(std::string("  ") + field.first, field.second);
    }
}

Progress::Progress() : enabled_(isatty(STDERR_FILENO) == 1) {
    started_ = last_ = Clock::now();
}

void Progress::Update(uint32_t pages, size_t objects) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    // The first update is always drawn; later ones within 100 ms of the last drawing are dropped,
    // which keeps a fast walk from flooding the terminal.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double rate = seconds > 0 ? double(objects) / seconds : 0;
    // Returns to the start of the line and erases it first, so a shorter text leaves no remains of
    // a longer one. The rate is the average since construction.
    fprintf(stderr, "\r\033[K%" PRIu32 " page%s, %zu objects, %.0f/s", pages, pages == 1 ? "" : "s",
            objects, rate);
    fflush(stderr);
    drawn_ = true;
}

void Progress::Finish() {
    // Makes a second call harmless, so the destructor can follow an explicit Finish(), and writes
    // nothing when stderr is no terminal.
    if (!drawn_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    drawn_ = false;
}

}  // namespace veldir_cli
