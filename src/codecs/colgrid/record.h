// Delimited records of one physical line: RFC 4180 quoting inside the line,
// or a plain split at the delimiter. A parse is accepted only in the strict
// form that re-serialises to exactly the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace colgrid {

struct Field {
  std::string_view text;  // content, quotes removed and doubled quotes undone
  bool quoted = false;
};

enum class ParseResult { Ok, Malformed, OpenQuote, TooWide };

// Splits `line` at every occurrence of `delim` (non-overlapping, left to
// right). TooWide when there would be more than max_fields fields.
ParseResult split_plain(std::string_view line, std::string_view delim, std::vector<Field>& out, size_t max_fields);

// RFC 4180 fields: a field that starts with a double quote runs to the next
// lone double quote ("" stands for one quote inside) and must be followed by
// the delimiter or the end of the line; an unquoted field holds no double
// quote. OpenQuote when a quoted field is still open at the end of the line,
// Malformed for any other departure. Unescaped contents are written to
// `scratch`, which must stay untouched while the fields are in use.
ParseResult parse_quoted(std::string_view line, std::string_view delim, std::vector<Field>& out, std::string& scratch,
                         size_t max_fields);

// Whether a quoted field is still open at the end of `line`, given whether
// one was open at its start (for records that span lines).
bool quote_open_after(std::string_view line, std::string_view delim, bool open_at_start);

// The field as written: quoted fields in double quotes with inner quotes
// doubled.
void append_field(std::string& out, std::string_view text, bool quoted);

// Whether the delimiter allows quote parsing at all (no '"' in it).
inline bool quotes_usable(std::string_view delim) {
  return !delim.empty() && delim.find('"') == std::string_view::npos;
}

}  // namespace colgrid
