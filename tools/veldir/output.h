// How the client shows records and servers: aligned columns for a person,
// JSON Lines for scripts, and a progress line on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "record.h"
#include "session.h"
#include "walk.h"

namespace veldir_cli {

using Json = nlohmann::ordered_json;

// {"type": "music_track", every non-NULL field by its header name,
//  "resources": [{every non-NULL field}, ...]}
Json RecordJson(const Record &record);
// {"type": "server", "friendlyName", "udn", "address", "iconURL" when known}
Json ServerJson(const ServerInfo &server);
// One JSON Lines line, with its newline.
std::string JsonLine(const Json &line);
void PrintJsonLine(const Json &line, FILE *out = stdout);

// Columns of text, padded to the widest cell of each column (up to a cap per
// column, cutting longer cells with an ellipsis). Each cell is made fit for
// a terminal as it is added, so that printing is only the padding.
class Table {
  public:
    struct Column {
        std::string header;
        size_t cap;  // display width at most; 0 for no cap
    };
    explicit Table(std::vector<Column> columns);
    void Add(const std::vector<std::string> &cells);
    void Print(FILE *out = stdout) const;

  private:
    // One cell's printable text, cut to its column's cap, within text_.
    struct Cell {
        size_t offset;
        size_t size;
        size_t width;
    };
    void Store(const std::vector<std::string> &cells);

    std::vector<Column> columns_;
    std::vector<size_t> widths_;  // of each column: its widest cell up to its cap
    // The header's cells and then every row's, one column after another, in
    // two blocks rather than a string per cell: a tree has tens of thousands.
    std::string text_;
    std::vector<Cell> cells_;
};

// The columns of records: ID, CLASS, TITLE, ARTIST/ALBUM, DURATION, SIZE,
// RESOLUTION. `indent` (for trees) shifts the title right by two spaces a level.
Table RecordTable();
void AddRecordRow(Table &table, const Record &record, int indent = 0);
Table ServerTable();
void AddServerRow(Table &table, const ServerInfo &server);

// The records of a listing or of a tree as they are read, printed once all
// are in: as JSON Lines, or as a table whose columns fit every row.
class RecordPrinter {
  public:
    explicit RecordPrinter(bool json) : json_(json), table_(RecordTable()) {}
    // `depth`: a tree's row, whose title is indented and whose JSON says it;
    // -1 for a listing's record.
    void Add(const Record &record, int depth = -1);
    void Print(FILE *out = stdout) const;  // nothing when no record was added

  private:
    bool json_;
    size_t count_ = 0;
    Table table_;
    std::string lines_;
};

// Every field and every resource of one record, one "name  value" line each.
void PrintRecordDetails(const Record &record, FILE *out = stdout);

// "4.2 MB" for a byte count written as decimal text; the text itself when it
// is not one.
std::string HumanSize(std::string_view bytes);

// Lets column widths count wide characters right; called once by main().
void UseTerminalLocale();

// Text from a server, made safe for a terminal: control characters (an
// escape sequence could rewrite the screen) become spaces.
std::string Printable(std::string_view text);

// The progress line of long work ("12 pages, 1200 objects, 950/s"), drawn
// on stderr only when stderr is a terminal, at most ten times a second.
class Progress {
  public:
    Progress();
    ~Progress() { Finish(); }
    void Update(uint32_t pages, size_t objects);
    void Finish();  // clears the line

  private:
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point started_;
    Clock::time_point last_;
};

}  // namespace veldir_cli
