// The encoding driver of the delimited-table codec: header rule, rows into
// columns, each column's type chosen by its cells and by trial sizes.
#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone.h"
#include "codecs/tabula/tabula.h"
#include "codecs/tabula/tabula_internal.h"
#include "common/files.h"

namespace tabula {

namespace {

using keystone::append_varint;

bool is_numeric_text(std::string_view s) { return is_canonical_int(s) || is_plain_decimal(s); }

// The header rule: at least three lines, none of the first three verbatim,
// and at least one position (below the smallest of their field counts)
// where the first row is not numeric and the next two are.
bool has_header(const std::vector<std::string_view>& lines, const std::string& delim, bool quote_aware) {
  if (lines.size() < 3) return false;
  std::vector<std::vector<std::string>> rows;
  RowParser parser(delim, quote_aware);
  for (size_t i = 0; i < 3; ++i) {
    if (!parser.parse(lines[i])) return false;
    // The cells are copied into strings because the parser's views last only until its next parse,
    // and all three rows are compared together below.
    rows.emplace_back(parser.cells.begin(), parser.cells.end());
  }
  const size_t m = std::min({rows[0].size(), rows[1].size(), rows[2].size()});
  // With "," as delimiter, the rows id,name then 1,a then 2,b pass at position 0: id is not
  // numeric while 1 and 2 are.
  for (size_t i = 0; i < m; ++i)
    if (!is_numeric_text(rows[0][i]) && is_numeric_text(rows[1][i]) && is_numeric_text(rows[2][i])) return true;
  return false;
}

// A column's type code and the bytes built for it. The two must change together, since the type
// says how the chunk is to be read.
struct Choice {
  uint8_t type = T_TEXT;
  Bytes chunk;
};

struct DigitCount {
  size_t count = 0;
  // Index of the cell where this digit count was first met; it settles ties between equal counts.
  size_t first = 0;
  size_t stored = 0;  // cells that are stored as D-digit decimals
};

// Picks a column's type and builds its chunk (the tests in order; the first
// that holds decides).
Choice choose(Column& col, size_t ncols) {
  const size_t n = col.size();
  size_t n_int = 0;
  std::vector<DigitCount> digits;
  size_t i = 0;
  col.for_each([&](std::string_view cell) {
    // The integer test comes first, so a cell that passes it is not counted among the decimals as
    // well.
    if (int_value(cell)) {
      ++n_int;
    } else if (is_plain_decimal(cell)) {
      size_t d = dec_digits(cell);
      // The vector is indexed by fraction length. Lengths that are skipped over keep a count of 0
      // and are passed by in the search for D.
      if (d >= digits.size()) digits.resize(d + 1);
      DigitCount& dc = digits[d];
      if (dc.count++ == 0) dc.first = i;
      if (is_d_digit_decimal(cell, d)) ++dc.stored;
    }
    ++i;
  });
  // D: the most frequent fraction digit count; a tie goes to the count met first.
  size_t D = 0, n_dec = 0;
  bool any_dec = false;
  for (size_t d = 0; d < digits.size(); ++d) {
    const DigitCount& dc = digits[d];
    if (dc.count == 0) continue;
    // For 1.50, 2.25, 3.5, 4.5 both lengths occur twice. D is first 1 (first met at cell 2), then
    // becomes 2 because that length was met at cell 0.
    if (!any_dec || dc.count > digits[D].count || (dc.count == digits[D].count && dc.first < digits[D].first)) D = d;
    any_dec = true;
  }
  if (any_dec) n_dec = digits[D].stored;
  // Trial compression costs time for each column, so a table wider than MAX_TRIAL_COLUMNS is typed
  // by its cell counts alone.
  const bool trials = ncols <= MAX_TRIAL_COLUMNS;

  Choice c;
  // The caller creates a column only when a row reaches it, so n is at least 1; with no cells this
  // test would hold.
  if (n_int == n) {
    c.type = T_INT;
    c.chunk = ColumnarDelimited::enc_int(col);
    if (n >= MIN_SHUF_CELLS && trials) {
      Bytes shuf = ColumnarDelimited::enc_shuf(col);
      if (xz_smaller(shuf, c.chunk, TRIAL_PRESET)) {
        c.type = T_SHUF;
        c.chunk = std::move(shuf);
      }
    }
    return c;
  }
  if (n_dec == n) {
    c.type = T_DEC;
    c.chunk = ColumnarDelimited::enc_dec(col, static_cast<int>(D));
    return c;
  }
  // Of 10 cells, 5 decimals with D digits, 3 integers and 2 words qualify: 5 >= 3 and 2 * 5 >= 10.
  // An even split between decimals and integers also ends here, as this test precedes the integer
  // one.
  if (n_dec >= n_int && 2 * n_dec >= n && n_dec > 0) {
    c.type = T_NUMEXC;
    c.chunk = ColumnarDelimited::enc_numexc(col, 1, static_cast<int>(D));
    return c;
  }
  if (2 * n_int >= n && n_int > 0) {
    c.type = T_NUMEXC;
    c.chunk = ColumnarDelimited::enc_numexc(col, 0, 0);
    return c;
  }
  c.type = T_TEXT;
  if (trials && n > 2) {
    // The dictionary is tried only for 1 < cardinality < n / 2.
    std::unordered_set<std::string_view> seen;
    bool few = true;
    col.for_each([&](std::string_view cell) {
      // Once few is false nothing more is inserted, so the set stays below about half the cells.
      // With n = 10 the fifth distinct cell ends the attempt.
      if (few && seen.insert(cell).second && 2 * seen.size() >= n) few = false;
    });
    if (few && seen.size() > 1) {
      Bytes dict = ColumnarDelimited::enc_dict(col);
      if (xz_smaller(dict, col.text(), TRIAL_PRESET)) {
        c.type = T_DICT;
        c.chunk = std::move(dict);
        return c;
      }
    }
  }
  // The text is released only here, at the end, because the dictionary trial above still compares
  // against col.text().
  c.chunk = col.release_text();
  return c;
}

}  // namespace

vq9::EncodeResult ColumnarDelimited::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return authtrail::encode_file_lines(input_path, max_lines,
                                      [this](const std::vector<std::string_view>& lines, bool trailing_nl) {
                                        return encode_line_views(lines, trailing_nl);
                                      });
}

vq9::LinesResult ColumnarDelimited::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return encode_line_views(authtrail::line_views(lines), trailing_nl);
}

// Both public entry points end here. A cell goes to the column of its position, so a column has
// cells only from rows wide enough to reach it, and fieldcounts is what records which rows those
// are.
vq9::LinesResult ColumnarDelimited::encode_line_views(const std::vector<std::string_view>& lines,
                                                      bool trailing_nl) const {
  RowParser parser(delim, quote_aware);
  const bool header = has_header(lines, delim, quote_aware);
  const size_t first = header ? 1 : 0;
  // This cannot wrap below zero: first is 1 only when has_header saw at least three lines.
  const size_t nrows = lines.size() - first;

  Bytes row_modes, fieldcounts, verbatim;
  row_modes.reserve(nrows);
  size_t n_verbatim = 0;
  std::vector<Column> columns;
  std::vector<QuoteFlags> flags;
  for (size_t r = first; r < lines.size(); ++r) {
    std::string_view line = lines[r];
    if (!parser.parse(line)) {
      row_modes += '\0';
      // The separator depends on the count, not on verbatim being non-empty, so an empty first
      // line is still set apart from the second.
      if (n_verbatim++) verbatim += '\n';
      verbatim.append(line);
      continue;
    }
    row_modes += '\1';
    const size_t nf = parser.cells.size();
    append_varint(fieldcounts, nf);
    if (nf > columns.size()) {
      columns.resize(nf);
      flags.resize(nf);
    }
    for (size_t k = 0; k < nf; ++k) {
      columns[k].add(parser.cells[k]);
      flags[k].add(parser.quoted[k] != 0);
    }
  }
  const size_t ncols = columns.size();

  Bytes meta = keystone::encode_varint(nrows);
  meta += trailing_nl ? '\1' : '\0';
  meta += header ? '\1' : '\0';
  // The length goes before the delimiter so that its end is known whatever bytes it holds.
  append_varint(meta, delim.size());
  meta += delim;
  append_varint(meta, ncols);

  // Derivations are looked for while the columns still have their cells; the loop below empties
  // them.
  const std::map<size_t, Derivation> derived = detect_derivations(columns);
  std::vector<Choice> choices(ncols);
  size_t cells = 0;
  for (const auto& c : columns) cells += c.size();
  // Each column is chosen on its own; its cells are released once chosen.
  parallel_for(ncols, cells >= (1u << 15), [&](size_t c) {
    // Each job writes only to slot c of choices and columns and merely reads the shared map, so
    // the jobs need no lock.
    auto it = derived.find(c);
    if (it != derived.end()) {
      choices[c].type = T_DERIVED;
      choices[c].chunk = enc_derived(it->second.a, it->second.mapvals);
    } else {
      choices[c] = choose(columns[c], ncols);
    }
    columns[c] = Column();
  });

  Bytes coltypes, col_index, values, quotemodes, quotebits;
  size_t total = 0;
  for (const auto& ch : choices) total += ch.chunk.size();
  values.reserve(total);
  size_t n_int = 0, n_dec = 0, n_numexc = 0, n_derived = 0, n_dict = 0;
  for (size_t c = 0; c < ncols; ++c) {
    Choice& ch = choices[c];
    coltypes += static_cast<char>(ch.type);
    // The sizes are what allow values to be cut up again: chunks of 5 and 3 bytes give the entries
    // 5 and 3, and the second chunk starts at offset 5. Going by column number keeps the output
    // independent of the order in which jobs finished.
    append_varint(col_index, ch.chunk.size());
    values += ch.chunk;
    ch.chunk = Bytes();
    flags[c].emit(quotemodes, quotebits);
    switch (ch.type) {
      case T_INT:
      case T_SHUF:
        ++n_int;
        break;
      case T_DEC:
        ++n_dec;
        break;
      case T_NUMEXC:
        ++n_numexc;
        break;
      case T_DERIVED:
        ++n_derived;
        break;
      case T_DICT:
        ++n_dict;
        break;
      default:
        break;
    }
  }

  vq9::LinesResult res;
  res.streams.set("meta", std::move(meta));
  res.streams.set("row_modes", std::move(row_modes));
  res.streams.set("fieldcounts", std::move(fieldcounts));
  res.streams.set("coltypes", std::move(coltypes));
  res.streams.set("col_index", std::move(col_index));
  res.streams.set("values", std::move(values));
  res.streams.set("quotemodes", std::move(quotemodes));
  res.streams.set("quotebits", std::move(quotebits));
  res.streams.set("verbatim", std::move(verbatim));
  // The header flag in meta, not the emptiness of this stream, tells whether the first line was
  // taken as a header.
  res.streams.set("header", header ? Bytes(lines[0]) : Bytes());
  res.stats["rows"] = nrows;
  res.stats["structured"] = nrows - n_verbatim;
  res.stats["verbatim"] = n_verbatim;
  res.stats["columns"] = ncols;
  res.stats["int_cols"] = n_int;
  res.stats["dec_cols"] = n_dec;
  res.stats["numexc_cols"] = n_numexc;
  res.stats["derived_cols"] = n_derived;
  res.stats["dict_cols"] = n_dict;
  // Text columns are not counted in the switch; they are what remains after the other types.
  res.stats["text_cols"] = ncols - n_int - n_dec - n_numexc - n_derived - n_dict;
  return res;
}

}  // namespace tabula
