/*
 * Splits one line into fields, with or without quote handling, tracks whether a quoted field is
 * still open at a line's end, and writes fields back with quotes doubled. The splitters return
 * views rather than copies: a field points into the line, or into the caller's scratch string when
 * doubled quotes had to be collapsed, so both must outlive the fields and stay unchanged. On any
 * result but Ok, the output may hold the fields split so far.
 */
#include "codecs/colgrid/record.h"

#include <cstring>

namespace colgrid {

namespace {

inline size_t find_delim(std::string_view s, std::string_view delim, size_t from) {
  if (delim.size() == 1) {
    if (from >= s.size()) return std::string_view::npos;
    const void* p = std::memchr(s.data() + from, delim[0], s.size() - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
  }
  return s.find(delim, from);
}

inline size_t find_char(std::string_view s, char c, size_t from, size_t to) {
  if (from >= to) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, c, to - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

}  // namespace

// Quotes are ordinary bytes here. An empty line gives one empty field, and "a," gives "a" and an
// empty one. The delimiter must not be empty, or the position would never advance.
ParseResult split_plain(std::string_view line, std::string_view delim, std::vector<Field>& out, size_t max_fields) {
  out.clear();
  size_t i = 0;
  for (;;) {
    // Tested before each push, so a line of exactly max_fields fields still passes.
    if (out.size() >= max_fields) return ParseResult::TooWide;
    size_t d = find_delim(line, delim, i);
    if (d == std::string_view::npos) {
      out.push_back({line.substr(i), false});
      return ParseResult::Ok;
    }
    out.push_back({line.substr(i, d - i), false});
    i = d + delim.size();
  }
}

ParseResult parse_quoted(std::string_view line, std::string_view delim, std::vector<Field>& out, std::string& scratch,
                         size_t max_fields) {
  out.clear();
  scratch.clear();
  // Collapsed text is never longer than the line, so this one reservation keeps scratch from
  // reallocating, which would leave earlier fields' views dangling.
  scratch.reserve(line.size());
  const size_t n = line.size();
  size_t i = 0;
  for (;;) {
    if (out.size() >= max_fields) return ParseResult::TooWide;
    if (i < n && line[i] == '"') {
      size_t j = i + 1;
      bool doubled = false;
      size_t close;
      for (;;) {
        size_t q = find_char(line, '"', j, n);
        if (q == std::string_view::npos) return ParseResult::OpenQuote;
        if (q + 1 < n && line[q + 1] == '"') {
          doubled = true;
          j = q + 2;
          continue;
        }
        close = q;
        break;
      }
      std::string_view content = line.substr(i + 1, close - i - 1);
      if (doubled) {
        size_t at = scratch.size();
        for (size_t k = 0; k < content.size(); ++k) {
          scratch += content[k];
          if (content[k] == '"') ++k;  // the second quote of a pair
        }
        content = std::string_view(scratch).substr(at);
      }
      out.push_back({content, true});
      i = close + 1;
      if (i == n) return ParseResult::Ok;
      // After a closing quote only the delimiter or the line's end may follow: "a"b is malformed.
      if (line.compare(i, delim.size(), delim) != 0) return ParseResult::Malformed;
      i += delim.size();
      if (i == n) {
        if (out.size() >= max_fields) return ParseResult::TooWide;
        out.push_back({std::string_view(), false});
        return ParseResult::Ok;
      }
    } else {
      size_t d = find_delim(line, delim, i);
      size_t end = d == std::string_view::npos ? n : d;
      // A quote inside an unquoted field, as in a"b, is rejected.
      if (find_char(line, '"', i, end) != std::string_view::npos) return ParseResult::Malformed;
      out.push_back({line.substr(i, end - i), false});
      if (d == std::string_view::npos) return ParseResult::Ok;
      i = d + delim.size();
      if (i == n) {
        if (out.size() >= max_fields) return ParseResult::TooWide;
        out.push_back({std::string_view(), false});
        return ParseResult::Ok;
      }
    }
  }
}

bool quote_open_after(std::string_view line, std::string_view delim, bool open) {
  const size_t n = line.size();
  size_t i = 0;
  // A quote opens a field only at its start; after a closing quote, text up to the next delimiter
  // is skipped. For a,"b the scan passes the comma, opens at the quote, finds no partner and
  // returns true.
  bool field_start = !open;
  for (;;) {
    if (open) {
      size_t q = find_char(line, '"', i, n);
      if (q == std::string_view::npos) return true;
      if (q + 1 < n && line[q + 1] == '"') {
        i = q + 2;
        continue;
      }
      open = false;
      field_start = false;
      i = q + 1;
      continue;
    }
    if (i >= n) return false;
    if (field_start && line[i] == '"') {
      open = true;
      ++i;
      continue;
    }
    size_t d = find_delim(line, delim, i);
    if (d == std::string_view::npos) return false;
    i = d + delim.size();
    field_start = true;
  }
}

void append_field(std::string& out, std::string_view text, bool quoted) {
  if (!quoted) {
    out.append(text);
    return;
  }
  out += '"';
  size_t start = 0;
  for (;;) {
    size_t q = text.find('"', start);
    if (q == std::string_view::npos) {
      out.append(text.substr(start));
      break;
    }
    // Copies through the quote found, then adds its double: a"b becomes "a""b".
    out.append(text.substr(start, q + 1 - start));
    out += '"';
    start = q + 1;
  }
  out += '"';
}

}  // namespace colgrid
