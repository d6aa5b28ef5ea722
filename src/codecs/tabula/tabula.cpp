// Cell syntax, numbers, row syntax and the column encoders of the
// delimited-table codec.
#include "codecs/tabula/tabula.h"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "codecs/keystone/keystone.h"
#include "codecs/tabula/tabula_internal.h"
#include "common/encoder_memory.h"
#include "common/xz_dictionary.h"
#include "common/xz_encode.h"

namespace tabula {

using keystone::append_signed_varint;
using keystone::append_varint;

// --- Cell syntax and numbers -------------------------------------------------

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives true for an empty view, so a caller that needs at least one digit has to check the length
// itself, as both matchers below do.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Digits (at most 19 significant ones) as a magnitude within MAX_NUMERIC.
std::optional<uint64_t> magnitude(std::string_view digits) {
  // Leading zeros are dropped down to the last character, so "000" still leaves "0" and zeros
  // don't count towards the 19 digits.
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  digits.remove_prefix(i);
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 unsigned bits, so the sum
  // below cannot wrap before it is compared with MAX_NUMERIC.
  if (digits.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v > static_cast<uint64_t>(MAX_NUMERIC)) return std::nullopt;
  return v;
}

}  // namespace

bool is_canonical_int(std::string_view s) {
  // Zero is accepted here because the test below wants a first digit of 1 to 9. That same test
  // turns away "-0", "007" and a lone "-".
  if (s == "0") return true;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  return !s.empty() && s[0] >= '1' && s[0] <= '9' && all_digits(s.substr(1));
}

bool is_plain_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  size_t dot = s.find('.');
  // Both sides of the point need a digit: ".5", "-.5" and "5." fail here, which also keeps ip[0]
  // below within bounds.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  std::string_view ip = s.substr(0, dot), fp = s.substr(dot + 1);
  if (!all_digits(ip) || !all_digits(fp)) return false;
  // "0.5" passes and "00.5" does not. "-0.0" passes too; is_d_digit_decimal is where a negative
  // zero is refused.
  return ip == "0" || ip[0] != '0';
}

std::optional<int64_t> int_value(std::string_view s) {
  if (!is_canonical_int(s)) return std::nullopt;
  bool neg = s[0] == '-';
  auto m = magnitude(neg ? s.substr(1) : s);
  if (!m) return std::nullopt;
  // The magnitude is at most 2^62 - 1, so neither the cast nor the negation can overflow.
  return neg ? -static_cast<int64_t>(*m) : static_cast<int64_t>(*m);
}

size_t dec_digits(std::string_view s) {
  size_t dot = s.find('.');
  return dot == std::string_view::npos ? 0 : s.size() - dot - 1;
}

std::optional<int64_t> scale(std::string_view s) {
  if (!is_plain_decimal(s)) return std::nullopt;
  const bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  // The digits without the point, leading zeros skipped, at most 19 significant.
  uint64_t v = 0;
  size_t significant = 0;
  for (char c : s) {
    // Zeros before the first non-zero digit add nothing and are not counted: "0.05" gives 5 with
    // one significant digit, while "12.50" gives 1250 with four.
    if (c == '.' || (significant == 0 && c == '0')) continue;
    if (++significant > 19) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(MAX_NUMERIC)) return std::nullopt;
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

bool is_d_digit_decimal(std::string_view s, size_t d) {
  // The limit of 255 matches the single byte that holds the digit count in a chunk. With d = 0 the
  // result is false for every cell, since scale wants at least one digit after the point.
  if (d > 255 || dec_digits(s) != d) return false;
  auto v = scale(s);
  if (!v) return false;
  // A negative zero writes back without its sign.
  return !(*v == 0 && s[0] == '-');
}

void append_fixed(std::string& out, int64_t n, int d) {
  const bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude 2^63 has no
  // signed form.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, mag);
  std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
  if (neg) out += '-';
  if (d <= 0) {
    // No fraction digits: the point, then every digit.
    out += '.';
    out.append(digits);
    return;
  }
  const size_t dd = static_cast<size_t>(d);
  // For n = 5 and d = 2 there is one digit, so this writes "0.", one padding zero and "5", giving
  // "0.05".
  if (digits.size() <= dd) {
    // Pad to d + 1 digits: one integer digit, then d fraction digits.
    out += '0';
    out += '.';
    out.append(dd - digits.size(), '0');
    out.append(digits);
    return;
  }
  // The last d digits are the fraction: 1250 with d = 2 splits into "12" and "50".
  out.append(digits.substr(0, digits.size() - dd));
  out += '.';
  out.append(digits.substr(digits.size() - dd));
}

std::string fmt_fixed(int64_t n, int d) {
  std::string out;
  append_fixed(out, n, d);
  return out;
}

// --- Columns -----------------------------------------------------------------

Column Column::of(const std::vector<std::string>& cells) {
  Column c;
  for (const auto& s : cells) {
    // A line feed inside a cell would make for_each see two cells where size() counts one. add
    // does not test for it, so its callers have to keep this rule.
    if (s.find('\n') != std::string::npos) throw std::invalid_argument("cell holds a line feed");
    c.add(s);
  }
  return c;
}

std::vector<std::string_view> Column::cells() const {
  // The views point into this column's text and are valid only until the column is changed or
  // destroyed.
  std::vector<std::string_view> out;
  out.reserve(n_);
  for_each([&](std::string_view c) { out.push_back(c); });
  return out;
}

// --- Row syntax --------------------------------------------------------------

std::optional<std::vector<FieldPair>> parse_csv_line(std::string_view line, std::string_view delim) {
  RowParser parser(std::string(delim), true);
  // Calls the quoted parser directly, without the write-back test of parse. The cells may be views
  // into the parser's scratch buffer, so they are copied into strings before it goes away.
  if (!parser.parse_quoted(line)) return std::nullopt;
  std::vector<FieldPair> out;
  out.reserve(parser.cells.size());
  for (size_t k = 0; k < parser.cells.size(); ++k) out.push_back({std::string(parser.cells[k]), parser.quoted[k] != 0});
  return out;
}

RowParser::RowParser(std::string delimiter, bool quote_aware)
    : delim_(std::move(delimiter)), quote_aware_(quote_aware) {
  // With an empty separator, find would match at the current position and advance by nothing, so
  // split_plain would never end.
  if (!quote_aware_ && delim_.empty()) throw std::invalid_argument("empty separator");
}

// Fills cells and quoted with one entry per field. They are meaningful only after a true result,
// since a failed parse can leave some fields behind. The cells are views into the line or into
// scratch_, so they last no longer than the line and the next parse.
bool RowParser::parse(std::string_view line) {
  cells.clear();
  quoted.clear();
  if (!quote_aware_) {
    split_plain(line);
    return true;
  }
  // Without a double quote the quote-aware parse is the one-character split
  // (or the whole line), and it always writes back to the line.
  if (std::memchr(line.data(), '"', line.size()) == nullptr) {
    if (delim_.size() == 1) {
      split_plain(line);
    } else {
      cells.push_back(line);
      quoted.push_back(0);
    }
    return true;
  }
  if (!parse_quoted(line)) return false;
  return writes_back(line);
}

void RowParser::split_plain(std::string_view line) {
  // Both branches give one cell more than there are delimiters: "a,,b" gives "a", "" and "b", and
  // an empty line gives one empty cell. The one-character case uses memchr in place of a substring
  // search.
  if (delim_.size() == 1) {
    const char d = delim_[0];
    const char* p = line.data();
    const char* end = p + line.size();
    for (;;) {
      const void* hit = std::memchr(p, d, static_cast<size_t>(end - p));
      if (!hit) break;
      const char* h = static_cast<const char*>(hit);
      cells.emplace_back(p, static_cast<size_t>(h - p));
      p = h + 1;
    }
    cells.emplace_back(p, static_cast<size_t>(end - p));
  } else {
    size_t pos = 0;
    for (;;) {
      size_t hit = line.find(delim_, pos);
      if (hit == std::string_view::npos) break;
      cells.push_back(line.substr(pos, hit - pos));
      pos = hit + delim_.size();
    }
    cells.push_back(line.substr(pos));
  }
  quoted.assign(cells.size(), 0);
}

bool RowParser::parse_quoted(std::string_view line) {
  cells.clear();
  quoted.clear();
  // Unescaped contents live in scratch_; reserving the line's length up
  // front keeps the views into it valid (contents are never longer).
  scratch_.clear();
  scratch_.reserve(line.size());
  const size_t n = line.size();
  const bool one = delim_.size() == 1;
  const char d = one ? delim_[0] : '\0';
  auto is_delim = [&](size_t i) { return one && line[i] == d; };
  size_t i = 0;
  for (;;) {
    // A quote opens a quoted field only as the field's first character; further on in an unquoted
    // field it makes the whole line fail.
    if (i < n && line[i] == '"') {
      size_t j = i + 1;
      const size_t start = scratch_.size();
      size_t run = j;  // start of the pending plain run of content
      bool escaped = false;
      for (;;) {
        if (j >= n) return false;  // never closed
        if (line[j] == '"') {
          if (j + 1 < n && line[j + 1] == '"') {
            // A doubled quote ends the pending run, and its first quote is copied along with the
            // run. For "a""b" in the line, this appends a and one quote, and the last run adds b.
            scratch_.append(line.substr(run, j + 1 - run));  // the run and one quote
            j += 2;
            run = j;
            escaped = true;
            continue;
          }
          break;
        }
        ++j;
      }
      // Content is copied to scratch_ only when a doubled quote had to be reduced; otherwise the
      // cell is a view straight into the line.
      if (escaped) {
        scratch_.append(line.substr(run, j - run));
        cells.emplace_back(scratch_.data() + start, scratch_.size() - start);
      } else {
        cells.push_back(line.substr(i + 1, j - i - 1));
      }
      quoted.push_back(1);
      i = j + 1;
      if (i >= n) return true;
      if (!is_delim(i)) return false;  // text after the closing quote
      ++i;
      // A delimiter at the very end of the line opens one more field, which is empty and unquoted.
      // Without this cell the trailing delimiter would be lost when the row is written back.
      if (i >= n) {
        cells.push_back(line.substr(n, 0));
        quoted.push_back(0);
        return true;
      }
    } else {
      size_t j = i;
      while (j < n && !is_delim(j)) {
        if (line[j] == '"') return false;  // a bare quote in an unquoted field
        ++j;
      }
      cells.push_back(line.substr(i, j - i));
      quoted.push_back(0);
      if (j >= n) return true;
      i = j + 1;
      // The same rule after an unquoted field: "a," is two cells, "a" and an empty one.
      if (i >= n) {
        cells.push_back(line.substr(n, 0));
        quoted.push_back(0);
        return true;
      }
    }
  }
}

// Compares the line with what serializing the cells would give, piece by piece and without
// building that text. The position p never passes n, so n - p in the length tests cannot wrap.
bool RowParser::writes_back(std::string_view line) const {
  size_t p = 0;
  const size_t n = line.size();
  for (size_t k = 0; k < cells.size(); ++k) {
    if (k) {
      if (delim_.size() > n - p || line.compare(p, delim_.size(), delim_) != 0) return false;
      p += delim_.size();
    }
    std::string_view c = cells[k];
    if (!quoted[k]) {
      if (c.size() > n - p || line.compare(p, c.size(), c) != 0) return false;
      p += c.size();
      continue;
    }
    if (p >= n || line[p] != '"') return false;
    ++p;
    for (char ch : c) {
      if (p >= n || line[p] != ch) return false;
      ++p;
      // A quote inside the content must appear twice in the line, matching the doubling in
      // append_serialized_field.
      if (ch == '"') {
        if (p >= n || line[p] != '"') return false;
        ++p;
      }
    }
    if (p >= n || line[p] != '"') return false;
    ++p;
  }
  // Bytes left over after the last cell mean that the cells do not account for the whole line.
  return p == n;
}

void append_serialized_field(std::string& out, std::string_view content, bool quoted) {
  if (!quoted) {
    out.append(content);
    return;
  }
  out += '"';
  size_t pos = 0;
  for (;;) {
    size_t q = content.find('"', pos);
    if (q == std::string_view::npos) break;
    // Copies up to and including the quote, then adds a second one. Unquoted content is written
    // unchanged above, with no check for delimiters or quotes in it.
    out.append(content.substr(pos, q + 1 - pos));
    out += '"';
    pos = q + 1;
  }
  out.append(content.substr(pos));
  out += '"';
}

std::optional<ParsedRow> ColumnarDelimited::parse_row(std::string_view line) const {
  RowParser parser(delim, quote_aware);
  if (!parser.parse(line)) return std::nullopt;
  ParsedRow row;
  for (size_t k = 0; k < parser.cells.size(); ++k) {
    row.contents.emplace_back(parser.cells[k]);
    row.flags.push_back(parser.quoted[k] != 0);
  }
  return row;
}

std::string ColumnarDelimited::serialize_row(const std::vector<std::string>& contents,
                                             const std::vector<bool>& flags) const {
  std::string out;
  const size_t n = std::min(contents.size(), flags.size());
  for (size_t k = 0; k < n; ++k) {
    if (k) out += delim;
    append_serialized_field(out, contents[k], flags[k]);
  }
  return out;
}

void QuoteFlags::add(bool q) {
  // A new byte starts at every eighth flag, and flag n sits at bit n % 8 of the last byte. Flags
  // true, false, true give the byte 5.
  if (n % 8 == 0) bits += '\0';
  if (q) {
    bits.back() = static_cast<char>(static_cast<unsigned char>(bits.back()) | (1u << (n % 8)));
    ++nquoted;
  }
  ++n;
}

void QuoteFlags::emit(Bytes& quotemodes, Bytes& quotebits) const {
  // Testing for no quoted cells first also settles the empty column, where nquoted and n are both
  // 0: it gets mode 0.
  if (nquoted == 0) {
    quotemodes += '\0';
  } else if (nquoted == n) {
    quotemodes += '\1';
  } else {
    quotemodes += '\2';
    quotebits += bits;
  }
}

void ColumnarDelimited::emit_quotemode(const std::vector<bool>& flags, Bytes& quotemodes, Bytes& quotebits) {
  QuoteFlags q;
  for (bool f : flags) q.add(f);
  q.emit(quotemodes, quotebits);
}

std::vector<bool> ColumnarDelimited::read_quote_flags(BytesView quotemodes, size_t c, size_t n, BytesView quotebits,
                                                      size_t& offset) {
  // A column past the end of quotemodes reads as unquoted, and any mode other than 0 and 1 is read
  // as a bitmap.
  const int mode = c < quotemodes.size() ? static_cast<unsigned char>(quotemodes[c]) : 0;
  if (mode == 0) return std::vector<bool>(n, false);
  if (mode == 1) return std::vector<bool>(n, true);
  // Rounds up to whole bytes without computing n + 7, which could wrap for a huge n. The bounds
  // test below subtracts for the same reason, and offset moves only once the bitmap has been read.
  const size_t need = n / 8 + (n % 8 != 0);
  if (offset > quotebits.size() || need > quotebits.size() - offset)
    throw std::out_of_range("quotebits: index out of range");
  std::vector<bool> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (static_cast<unsigned char>(quotebits[offset + i / 8]) >> (i % 8)) & 1u;
  offset += need;
  return out;
}

// --- Column encoders ---------------------------------------------------------

Bytes ColumnarDelimited::enc_int(const Column& col) {
  Bytes out;
  out.reserve(col.size() * 2);
  int64_t prev = 0;
  col.for_each([&](std::string_view cell) {
    auto v = int_value(cell);
    if (!v) throw std::invalid_argument("integer chunk: cell is not a stored integer");
    // Two values within +-(2^62 - 1) differ by at most 2^63 - 2, so the subtraction cannot
    // overflow. Cells 10, 12 and 9 are stored as 10, 2 and -3.
    append_signed_varint(out, *v - prev);
    prev = *v;
  });
  return out;
}

Bytes ColumnarDelimited::enc_shuf(const Column& col) {
  if (col.empty()) throw std::invalid_argument("shuffled chunk: empty column");
  std::vector<int64_t> vals;
  vals.reserve(col.size());
  col.for_each([&](std::string_view cell) {
    auto v = int_value(cell);
    if (!v) throw std::invalid_argument("shuffled chunk: cell is not a stored integer");
    vals.push_back(*v);
  });
  auto [lo, hi] = std::minmax_element(vals.begin(), vals.end());
  const int64_t mn = *lo;
  const uint64_t range = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(mn);
  // Bytes needed for the largest difference from the minimum: a range of 255 takes 1 and 256 takes
  // 2. A column of equal values has range 0 and still gets one plane.
  const size_t width = std::max<size_t>(1, (static_cast<size_t>(std::bit_width(range)) + 7) / 8);
  const size_t n = vals.size();
  Bytes out = keystone::encode_varint(n);
  append_signed_varint(out, mn);
  out += static_cast<char>(width);
  const size_t base = out.size();
  out.resize(base + width * n);
  // Taken after the resize, because growing the buffer may move it.
  char* planes = out.data() + base;
  for (size_t i = 0; i < n; ++i) {
    uint64_t d = static_cast<uint64_t>(vals[i]) - static_cast<uint64_t>(mn);
    // Byte k of value i goes to position i of plane k. Values 100, 356 and 101 have differences 0,
    // 256 and 1, so plane 0 holds 0, 0, 1 and plane 1 holds 0, 1, 0.
    for (size_t k = 0; k < width; ++k) planes[k * n + i] = static_cast<char>((d >> (8 * k)) & 0xFF);
  }
  return out;
}

Bytes ColumnarDelimited::enc_dec(const Column& col, int D) {
  if (D < 0 || D > 255) throw std::invalid_argument("byte must be in range(0, 256)");
  Bytes out;
  out.reserve(1 + col.size() * 2);
  out += static_cast<char>(D);
  int64_t prev = 0;
  col.for_each([&](std::string_view cell) {
    // The digit count must match D exactly, as D is stored once for the whole chunk: "1.5" in a
    // chunk with D = 2 could only come back as "1.50". Passing this test also guarantees that
    // scale below has a value.
    if (!is_d_digit_decimal(cell, static_cast<size_t>(D)))
      throw std::invalid_argument("decimal chunk: cell is not a stored decimal");
    int64_t s = *scale(cell);
    append_signed_varint(out, s - prev);
    prev = s;
  });
  return out;
}

Bytes ColumnarDelimited::enc_numexc(const Column& col, int subtype, int D) {
  if (subtype < 0 || subtype > 255 || D < 0 || D > 255) throw std::invalid_argument("byte must be in range(0, 256)");
  const size_t n = col.size();
  Bytes bitmap(n / 8 + (n % 8 != 0), '\0');
  std::vector<int64_t> nums;
  std::vector<std::string_view> exc;
  size_t i = 0;
  col.for_each([&](std::string_view cell) {
    std::optional<int64_t> v;
    if (subtype == 0) {
      v = int_value(cell);
    } else if (is_d_digit_decimal(cell, static_cast<size_t>(D))) {
      v = scale(cell);
    }
    if (v) {
      // A set bit marks a number and a clear bit an exception, lowest bit first. Integer cells
      // "5", "x", "7" give bitmap 5, the exception "x" and the deltas 5 and 2.
      bitmap[i >> 3] = static_cast<char>(static_cast<unsigned char>(bitmap[i >> 3]) | (1u << (i & 7)));
      nums.push_back(*v);
    } else {
      exc.push_back(cell);
    }
    ++i;
  });
  Bytes out;
  out += static_cast<char>(subtype);
  if (subtype == 1) out += static_cast<char>(D);
  append_varint(out, n);
  out += bitmap;
  append_varint(out, exc.size());
  for (std::string_view e : exc) {
    append_varint(out, e.size());
    out.append(e);
  }
  int64_t prev = 0;
  // Deltas run from one number to the next, stepping over the exception cells between them.
  for (int64_t v : nums) {
    append_signed_varint(out, v - prev);
    prev = v;
  }
  return out;
}

namespace {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

Bytes ColumnarDelimited::enc_dict(const Column& col) {
  std::unordered_map<std::string_view, uint32_t, ViewHash> ids;
  std::vector<std::string_view> entries;
  Bytes idx;
  idx.reserve(col.size());
  col.for_each([&](std::string_view cell) {
    // A new cell gets the current entry count as its id, so ids are dense and equal to positions
    // in entries. Cells a, b, a give indices 0, 1, 0. The keys are views into the column, which
    // must stay unchanged meanwhile.
    auto [it, fresh] = ids.try_emplace(cell, static_cast<uint32_t>(entries.size()));
    if (fresh) entries.push_back(cell);
    append_varint(idx, it->second);
  });
  Bytes out = keystone::encode_varint(col.size());
  append_varint(out, entries.size());
  for (std::string_view e : entries) {
    append_varint(out, e.size());
    out.append(e);
  }
  // Indices are gathered in a separate buffer because the entries, complete only after the last
  // cell, come first in the chunk.
  out += idx;
  return out;
}

// Nothing is stored per row, so the chunk's size depends on how many distinct cells column a has
// and not on the number of rows.
Bytes ColumnarDelimited::enc_derived(size_t a, const std::vector<std::string>& mapvals) {
  Bytes out = keystone::encode_varint(a);
  append_varint(out, mapvals.size());
  for (const auto& v : mapvals) {
    append_varint(out, v.size());
    out += v;
  }
  return out;
}

// Works in two passes: it first numbers the distinct cells of each column, then tests for each
// column b whether some column a to its left fixes it. The second pass compares small ids instead
// of cell texts.
std::map<size_t, Derivation> ColumnarDelimited::detect_derivations(const std::vector<Column>& columns) {
  std::map<size_t, Derivation> result;
  const size_t ncols = columns.size();
  if (ncols < 2 || ncols > MAX_DERIVE_COLUMNS) return result;
  const size_t nrows = columns[0].size();
  if (nrows < MIN_DERIVE_ROWS) return result;
  for (const auto& c : columns)
    if (c.size() != nrows) return result;
  // Up to 6499 rows the cap is 64 distinct cells; 10000 rows allow 100.
  const size_t cap = std::max<size_t>(64, nrows / 100);

  // First-use ids of every column whose cardinality is at most the cap;
  // counting stops once a column passes it (it can then be neither a
  // determinant nor determined by one).
  struct Ids {
    bool low = false;
    std::vector<uint32_t> ids;
    std::vector<std::string_view> distinct;
  };
  std::vector<Ids> ids(ncols);
  // Each call writes only its own ids[c] and a local map, so columns do not depend on one another.
  // The flag becomes true from 65536 cells on.
  parallel_for(ncols, nrows * ncols >= (1u << 16), [&](size_t c) {
    Ids& out = ids[c];
    std::unordered_map<std::string_view, uint32_t, ViewHash> seen;
    out.ids.reserve(nrows);
    bool low = true;
    columns[c].for_each([&](std::string_view cell) {
      // for_each has no way to stop early, so the remaining cells are passed over here once the
      // column is over the cap.
      if (!low) return;
      auto [it, fresh] = seen.try_emplace(cell, static_cast<uint32_t>(out.distinct.size()));
      if (fresh) {
        if (out.distinct.size() == cap) {
          low = false;
          return;
        }
        out.distinct.push_back(cell);
      }
      out.ids.push_back(it->second);
    });
    out.low = low;
    if (!low) {
      out.ids = {};
      out.distinct = {};
    }
  });

  auto card = [&](size_t c) { return ids[c].distinct.size(); };
  std::vector<int64_t> mapab;
  for (size_t b = 1; b < ncols; ++b) {
    // A column with a single distinct cell is left out, both here and as a determinant below.
    if (!ids[b].low || card(b) < 2) continue;
    for (size_t a = 0; a < b; ++a) {
      // A column cannot be fixed by one with fewer distinct cells, so such pairs are dropped
      // without looking at the rows.
      if (!ids[a].low || card(a) < 2 || card(a) < card(b)) continue;
      mapab.assign(card(a), -1);
      const auto& ia = ids[a].ids;
      const auto& ib = ids[b].ids;
      bool agrees = true;
      for (size_t i = 0; i < nrows; ++i) {
        // The slot for a's id takes b's id at first sight and must match it afterwards. If "x" in
        // column a meets "1" in one row and "2" in another, column a is rejected.
        int64_t& slot = mapab[ia[i]];
        if (slot < 0) {
          slot = ib[i];
        } else if (slot != ib[i]) {
          agrees = false;
          break;
        }
      }
      if (!agrees) continue;
      Derivation d;
      d.a = a;
      d.mapvals.reserve(card(a));
      // No slot is still -1 here, since each id of column a came from at least one row. The texts
      // are copied, so the result does not depend on the columns staying alive.
      for (int64_t j : mapab) d.mapvals.emplace_back(ids[b].distinct[static_cast<size_t>(j)]);
      result.emplace(b, std::move(d));
      // The leftmost column that fits is taken. It may itself be derived from a column further
      // left, but a is always below b, so the references cannot form a cycle.
      break;
    }
  }
  return result;
}

// --- xz sizes ----------------------------------------------------------------

uint64_t xz_size(BytesView data, int preset, bool fit_dictionary) {
  lzma_options_lzma opt = vq9::xz_preset_options(preset);
  if (fit_dictionary) {
    opt.dict_size = vq9::fitted_xz_dictionary(opt.dict_size, data.size());
  }
  return vq9::xz_encoded_size(data, opt, vq9::xz_failure, vq9::encoder_allocator());
}

bool xz_smaller(BytesView a, BytesView b, int preset) {
  // Only the order matters: b is coded only as far as it takes to pass a.
  const uint64_t size_a = xz_size(a, preset, true);
  lzma_options_lzma opt = vq9::xz_preset_options(preset);
  opt.dict_size = vq9::fitted_xz_dictionary(opt.dict_size, b.size());
  // No result under the limit size_a + 1 means b takes at least one byte more than a. With both at
  // 100 bytes, b fits below 101 and the answer is false, so a tie does not count as smaller.
  return !vq9::xz_encode_below(b, opt, size_a + 1, vq9::xz_failure, vq9::encoder_allocator()).has_value();
}

}  // namespace tabula
