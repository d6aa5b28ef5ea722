// Shelfmark: many queryable containers (qcolumnar or qjson) queried as one
// table. Construction opens each file once with the byte-range reader, keeps a
// small record per queryable file (kind, columns, names, types, line count,
// size and per-column value bounds from the zone maps) and closes it again. A
// scan rules out whole files whose bounds cannot satisfy a predicate, queries
// the others one after the other with a fresh reader, and concatenates their
// rows in file order. No file stays open between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/queryable.h"

namespace shelfmark {

// Predicates keyed by column reference (an index text or a column name), as
// the byte-range reader takes them; each file resolves them by its own names.
using Where = std::vector<std::pair<std::string, vq9::Predicate>>;
using Select = std::optional<std::vector<std::string>>;

struct Entry {
  std::string path;  // exactly as it came out of the file list
  std::string kind;  // the codec's domain
  int64_t ncols = 0;
  std::optional<std::vector<std::string>> names;  // nothing: no row group
  std::vector<int> coltypes;
  int64_t rows = 0;  // meta "nlines"
  bool header = false;  // qcolumnar: the first line names the columns (meta "header")
  // Column -> (smallest zone minimum, largest zone maximum) over all row
  // groups; integer and decimal columns with zones only.
  std::map<int64_t, std::pair<vq9::ZoneValue, vq9::ZoneValue>> bounds;
  uint64_t size = 0;  // the whole file, in bytes
};

class Shelfmark {
 public:
  // A folder (its "*.vq9" entries) or a file-name pattern, expanded and
  // sorted by byte order of the paths. A text without wildcards that names
  // no file is a FileError (file not found), never an empty catalog.
  explicit Shelfmark(const std::string& files);
  // Paths used as given: no sorting, duplicates kept; a missing path is a
  // FileError. With `read_names` false every entry's names stay nothing:
  // naming a qcolumnar file's columns decodes the first block of each
  // column, which a caller that resolves names itself need not pay for.
  explicit Shelfmark(const std::vector<std::string>& files, bool read_names = true);

  const std::vector<Entry>& entries() const { return entries_; }

  // Rows of every file that can match, concatenated in file order. Stats:
  // "files_total", "files_scanned", "files_skipped", "file_bytes_read",
  // "total_size", "matched". The readers' errors pass through.
  vq9::QueryResult scan(const Where& where = {}, const Select& select = std::nullopt) const;
  // One query of the SQL-ish language over every file; its predicates are
  // built per file from that file's column types, and a file lacking a
  // column the conditions name is skipped.
  vq9::QueryResult sql(const std::string& query) const;
  // Empty, or "files", "kind", "columns", "names", "total_rows" (kind,
  // columns and names of the first file).
  vq9::Json schema() const;

  // The column `col` names in `e`, by the reader's rules; nothing when the
  // file has no such column.
  static std::optional<int64_t> idx(const Entry& e, const std::string& col);
  // False when no row of `e`'s file can satisfy `where` by its bounds.
  static bool file_can_match(const Entry& e, const Where& where);

 private:
  void add(const std::string& path, bool read_names = true);
  template <class WhereFor>
  vq9::QueryResult run(WhereFor&& where_for, const Select& select) const;

  std::vector<Entry> entries_;
};

// A predicate value as a number: integers and doubles as they are; a text
// (one pair of enclosing double quotes dropped) read as a decimal
// floating-point literal; nothing for an open side or an unreadable text.
std::optional<double> num(const vq9::Bound& x);

// The sorted matches of a file-name pattern, or of "<folder>/*.vq9" when
// `files` is a folder. FileError when a text without wildcards names no file.
std::vector<std::string> expand(const std::string& files);

}  // namespace shelfmark
