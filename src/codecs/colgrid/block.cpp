/*
 * Encodes a column of cells as one self-describing block and turns such a block back into text.
 * encode_block writes two flag sections, then tries integer, decimal, digit template and
 * dictionary forms in that order, falling back to plain text, and stores the payload raw or
 * compressed. decode_block checks the header sizes, undoes the compression and lets decode_payload
 * read the sections in the order they were written. Cells that a typed form cannot express travel
 * in an exception list. Each put_ function has a get_ twin that must change with it.
 */
#include "codecs/colgrid/block.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "codecs/colgrid/entropy.h"
#include "codecs/colgrid/numeric.h"
#include "codecs/keystone.h"
#include "common/errors.h"

namespace colgrid {

namespace {

[[noreturn]] void bad(const char* what) { throw vq9::VQ9Error(std::string("qcolumnar: bad block (") + what + ")"); }

// Bounds-checked reading of a byte string.
struct Reader {
  std::string_view s;
  size_t pos = 0;

  size_t left() const { return s.size() - pos; }
  uint8_t byte() {
    if (pos >= s.size()) bad("truncated");
    return static_cast<uint8_t>(s[pos++]);
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (pos >= s.size()) bad("truncated varint");
      uint8_t b = static_cast<uint8_t>(s[pos++]);
      // Each byte carries seven bits, lowest group first: AC 02 is 44 + (2 << 7) = 300. The tenth
      // byte has room for one bit of a 64-bit value, so anything above 1 there, a continuation bit
      // included, is refused.
      if (shift == 63 && b > 1) bad("varint too long");
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift == 63) bad("varint too long");
    }
  }
  int64_t svarint() { return keystone::unzigzag(varint()); }
  std::string_view take(uint64_t n) {
    if (n > left()) bad("truncated");
    std::string_view r = s.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return r;
  }
};

using keystone::append_signed_varint;
using keystone::append_varint;

// 0 needs no bytes, 255 needs one and 256 two. put_ivals uses width 0 when the values are all
// equal.
int bytes_for(uint64_t x) {
  int w = 0;
  while (x) {
    ++w;
    x >>= 8;
  }
  return w;
}

// ---- flag bitmaps -----------------------------------------------------------

void put_flag_section(std::string& out, const ColumnCells& cells, uint8_t bit) {
  // The section is a mode byte: 0 for no cell, 1 for all cells, 2 when a bitmap follows, lowest
  // bit first. With 10 cells and just cell 9 set, the bitmap is the two bytes 00 02.
  size_t n = cells.size(), set = 0;
  if (cells.any_flags())
    for (size_t i = 0; i < n; ++i) set += (cells.flags(i) & bit) != 0;
  if (set == 0) {
    out += '\0';
  } else if (set == n) {
    out += '\1';
  } else {
    out += '\2';
    size_t base = out.size();
    out.append((n + 7) / 8, '\0');
    for (size_t i = 0; i < n; ++i)
      if (cells.flags(i) & bit) out[base + i / 8] = static_cast<char>(out[base + i / 8] | (1 << (i % 8)));
  }
}

void get_flag_section(Reader& r, size_t n, uint8_t bit, std::vector<uint8_t>& flags) {
  uint8_t mode = r.byte();
  if (mode == 0) return;
  // Both flag sections share this vector, so the first one with a flag set creates it and the bits
  // are OR-ed in. If neither has any, it stays empty, which decode_block takes to mean no flags.
  if (flags.empty()) flags.assign(n, 0);
  if (mode == 1) {
    for (auto& f : flags) f |= bit;
  } else if (mode == 2) {
    std::string_view bm = r.take((n + 7) / 8);
    for (size_t i = 0; i < n; ++i)
      if (static_cast<uint8_t>(bm[i / 8]) >> (i % 8) & 1) flags[i] |= bit;
  } else {
    bad("flag mode");
  }
}

// ---- integer value streams --------------------------------------------------

// FOR (v - min) or zigzag deltas, fixed width, byte planes.
void put_ivals(std::string& out, const int64_t* v, size_t count) {
  if (count == 0) return;
  int64_t mn = v[0], mx = v[0];
  uint64_t maxz = 0;
  for (size_t i = 1; i < count; ++i) {
    mn = std::min(mn, v[i]);
    mx = std::max(mx, v[i]);
    // Unsigned arithmetic wraps where signed subtraction could overflow; the wrapping addition in
    // get_ivals restores the value.
    uint64_t d = static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(v[i - 1]);
    maxz = std::max(maxz, keystone::zigzag(static_cast<int64_t>(d)));
  }
  int wf = bytes_for(static_cast<uint64_t>(mx) - static_cast<uint64_t>(mn));
  int wd = bytes_for(maxz);
  // Deltas are used only when they save whole bytes. For 1000, 1100, 1200, 1300 the range 300
  // needs two bytes but the zigzag delta 200 needs one, so the output is mode 1, base 1000, width
  // 1 and three bytes of 200.
  bool delta = count > 1 && wd < wf;
  int w = delta ? wd : wf;
  out += static_cast<char>(delta ? 1 : 0);
  append_signed_varint(out, delta ? v[0] : mn);
  out += static_cast<char>(w);
  size_t m = delta ? count - 1 : count;
  if (w == 0 || m == 0) return;
  size_t base = out.size();
  out.resize(base + m * static_cast<size_t>(w));
  char* p = out.data() + base;
  for (size_t i = 0; i < m; ++i) {
    uint64_t u = delta ? keystone::zigzag(static_cast<int64_t>(static_cast<uint64_t>(v[i + 1]) - static_cast<uint64_t>(v[i])))
                       : static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(mn);
    // Byte b of all the values is stored together, lowest plane first: three values of width 2 put
    // their low bytes at 0-2 and their high bytes at 3-5. Grouping similar bytes helps the
    // compressor.
    for (int b = 0; b < w; ++b) p[static_cast<size_t>(b) * m + i] = static_cast<char>(u >> (8 * b));
  }
}

void get_ivals(Reader& r, int64_t* v, size_t count) {
  if (count == 0) return;
  uint8_t mode = r.byte();
  if (mode > 1) bad("integer mode");
  int64_t base = r.svarint();
  uint8_t w = r.byte();
  if (w > 8) bad("integer width");
  size_t m = mode ? count - 1 : count;
  std::string_view planes = r.take(static_cast<uint64_t>(m) * w);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(planes.data());
  if (mode == 0) {
    for (size_t i = 0; i < m; ++i) {
      uint64_t u = 0;
      for (int b = 0; b < w; ++b) u |= static_cast<uint64_t>(p[static_cast<size_t>(b) * m + i]) << (8 * b);
      v[i] = static_cast<int64_t>(static_cast<uint64_t>(base) + u);
    }
  } else {
    v[0] = base;
    for (size_t i = 0; i < m; ++i) {
      uint64_t u = 0;
      for (int b = 0; b < w; ++b) u |= static_cast<uint64_t>(p[static_cast<size_t>(b) * m + i]) << (8 * b);
      v[i + 1] = static_cast<int64_t>(static_cast<uint64_t>(v[i]) + static_cast<uint64_t>(keystone::unzigzag(u)));
    }
  }
}

// ---- exception lists: cells a typed transform keeps as text ---------------

void put_exceptions(std::string& out, const ColumnCells& cells, const std::vector<uint8_t>& is_num) {
  // Each entry holds the number of cells skipped since the previous exception, then the length and
  // the text. Exceptions at cells 2 and 5 are written with gaps 2 and 2.
  size_t n = cells.size(), count = 0;
  for (size_t i = 0; i < n; ++i) count += !is_num[i];
  append_varint(out, count);
  int64_t prev = -1;
  for (size_t i = 0; i < n; ++i) {
    if (is_num[i]) continue;
    append_varint(out, static_cast<uint64_t>(static_cast<int64_t>(i) - prev - 1));
    std::string_view c = cells.cell(i);
    append_varint(out, c.size());
    out.append(c);
    prev = static_cast<int64_t>(i);
  }
}

struct Exception {
  size_t pos;
  std::string_view text;
};

std::vector<Exception> get_exceptions(Reader& r, size_t n) {
  uint64_t count = r.varint();
  if (count > n) bad("exception count");
  std::vector<Exception> out;
  out.reserve(static_cast<size_t>(count));
  uint64_t next = 0;  // smallest position the next exception may take
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t gap = r.varint();
    // The first test keeps n - 1 - gap from wrapping; the second then means next + gap >= n. With
    // n = 10 and next = 8, gap 1 gives cell 9 and gap 2 is refused. Positions rise strictly, so
    // decode_payload can subtract the list's size from n and consume it in cell order.
    if (gap >= n || next > n - 1 - gap) bad("exception position");
    uint64_t pos = next + gap;
    std::string_view t = r.take(r.varint());
    // A line feed would split the cell in the joined text and shift those after it.
    if (t.find('\n') != std::string_view::npos) bad("line feed in cell");
    out.push_back({static_cast<size_t>(pos), t});
    next = pos + 1;
  }
  return out;
}

// ---- transform choice -------------------------------------------------------

constexpr size_t kMaxMask = 64;    // longest digit-template cell
constexpr size_t kMaxDict = 65536;  // most dictionary entries

// Below 8 cells the budget is 0, so a single misfit rules a typed transform out; 20 cells allow 2.
size_t exception_budget(size_t n) { return n / 8; }

// Missing cells count as misfits. The decoder prints values with to_chars, so parse_canonical_int
// has to accept just those texts that this printing gives back exactly.
bool try_int(const ColumnCells& cells, std::string& out) {
  size_t n = cells.size(), budget = exception_budget(n), bad_cells = 0;
  std::vector<uint8_t> is_num(n, 0);
  std::vector<int64_t> vals;
  vals.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t v;
    if (!(cells.flags(i) & F_MISSING) && parse_canonical_int(cells.cell(i), v)) {
      is_num[i] = 1;
      vals.push_back(v);
    } else if (++bad_cells > budget) {
      return false;
    }
  }
  if (vals.empty()) return false;
  put_exceptions(out, cells, is_num);
  put_ivals(out, vals.data(), vals.size());
  return true;
}

// Splits a cell into mantissa and scale, so that 12.50 is 1250 with scale 2 and keeps its last
// zero. mant and sc hold an entry per numeric cell, not per cell.
bool try_dec(const ColumnCells& cells, std::string& out) {
  size_t n = cells.size(), budget = exception_budget(n), bad_cells = 0;
  std::vector<uint8_t> is_num(n, 0);
  std::vector<int64_t> mant;
  std::vector<uint8_t> sc;
  mant.reserve(n);
  sc.reserve(n);
  int smax = 0;
  for (size_t i = 0; i < n; ++i) {
    int64_t m;
    int s;
    if (!(cells.flags(i) & F_MISSING) && parse_fixed(cells.cell(i), m, s)) {
      is_num[i] = 1;
      mant.push_back(m);
      sc.push_back(static_cast<uint8_t>(s));
      smax = std::max(smax, s);
    } else if (++bad_cells > budget) {
      return false;
    }
  }
  if (mant.empty()) return false;
  // Scale every value to the largest scale; values that would overflow
  // become exceptions.
  bool uniform = true;
  for (uint8_t s : sc) uniform &= s == sc[0];
  std::vector<int64_t> norm;
  std::vector<uint8_t> scales;
  norm.reserve(mant.size());
  // Mixed scales are raised to the largest, and each value's own scale is kept beside it: 1.5 and
  // 2.25 become 150 with scale 1 and 225 with scale 2. The decoder divides 150 by 10 to print 1.5
  // again.
  if (!uniform) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!is_num[i]) continue;
      int64_t m = mant[k];
      int s = sc[k];
      // k walks the numeric cells and must advance even for a value that becomes an exception
      // below, or later mantissas would pair with the wrong cells.
      ++k;
      int64_t p = pow10_i64(smax - s);
      if (m > INT64_MAX / p || m < INT64_MIN / p) {
        is_num[i] = 0;
        if (++bad_cells > budget) return false;
        continue;
      }
      norm.push_back(m * p);
      scales.push_back(static_cast<uint8_t>(s));
    }
    if (norm.empty()) return false;
  }
  // Written only now, because the rescaling above can still turn cells into exceptions.
  put_exceptions(out, cells, is_num);
  if (uniform) {
    out += '\0';
    out += static_cast<char>(sc[0]);
    put_ivals(out, mant.data(), mant.size());
  } else {
    out += '\1';
    out += static_cast<char>(smax);
    out.append(reinterpret_cast<const char*>(scales.data()), scales.size());
    put_ivals(out, norm.data(), norm.size());
  }
  return true;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool try_mask(const ColumnCells& cells, std::string& out) {
  size_t n = cells.size(), budget = exception_budget(n);
  // The template: the first present cell that holds a digit.
  std::string_view tmpl;
  for (size_t i = 0; i < n && tmpl.empty(); ++i) {
    if (cells.flags(i) & F_MISSING) continue;
    std::string_view c = cells.cell(i);
    if (c.size() > kMaxMask) return false;
    // A cell without digits cannot match a template that has one, so it would be an exception, as
    // would the i cells before it. With 24 cells the budget is 3, and such a cell at index 3 is
    // the fourth misfit and ends the attempt.
    if (std::any_of(c.begin(), c.end(), is_digit)) tmpl = c;
    else if (i >= budget) return false;
  }
  if (tmpl.empty()) return false;
  const size_t len = tmpl.size();
  bool digit_at[kMaxMask];
  size_t ndig = 0;
  for (size_t k = 0; k < len; ++k) ndig += (digit_at[k] = is_digit(tmpl[k]));
  // Any 18 digits fit a signed 64-bit value. A template with 20 digits gives two chunks, of 18 and
  // 2 digits.
  const size_t nchunks = (ndig + 17) / 18;
  std::vector<std::vector<int64_t>> chunks(nchunks);
  for (auto& ch : chunks) ch.reserve(n);
  std::vector<uint8_t> is_num(n, 0);
  size_t bad_cells = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string_view c = cells.cell(i);
    bool ok = !(cells.flags(i) & F_MISSING) && c.size() == len;
    for (size_t k = 0; ok && k < len; ++k) ok = digit_at[k] ? is_digit(c[k]) : c[k] == tmpl[k];
    if (!ok) {
      if (++bad_cells > budget) return false;
      continue;
    }
    is_num[i] = 1;
    size_t d = 0;
    int64_t acc = 0;
    for (size_t k = 0; k < len; ++k) {
      if (!digit_at[k]) continue;
      acc = acc * 10 + (c[k] - '0');
      // A chunk closes at its 18th digit or at the cell's last digit. Leading zeros vanish from
      // the number, but the decoder restores them from the chunk's digit count.
      if (++d % 18 == 0 || d == ndig) {
        chunks[(d - 1) / 18].push_back(acc);
        acc = 0;
      }
    }
  }
  put_exceptions(out, cells, is_num);
  append_varint(out, len);
  out.append(tmpl);
  // The template's own digits are placeholders; this bitmap tells the decoder which positions to
  // overwrite.
  size_t base = out.size();
  out.append((len + 7) / 8, '\0');
  for (size_t k = 0; k < len; ++k)
    if (digit_at[k]) out[base + k / 8] = static_cast<char>(out[base + k / 8] | (1 << (k % 8)));
  for (auto& ch : chunks) put_ivals(out, ch.data(), ch.size());
  return true;
}

// Takes cells whatever they hold, so no exception list is needed. It gives up when distinct texts
// exceed a quarter of the cells: 100 cells allow 25 entries, and fewer than 8 cells allow one.
bool try_dict(const ColumnCells& cells, std::string& out) {
  size_t n = cells.size();
  size_t limit = std::min(kMaxDict, std::max<size_t>(1, n / 4));
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(std::min<size_t>(limit + 1, 4096));
  std::vector<std::string_view> order;
  std::vector<uint32_t> codes(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = ids.try_emplace(cells.cell(i), static_cast<uint32_t>(order.size()));
    if (fresh) {
      if (order.size() >= limit) return false;
      order.push_back(it->first);
    }
    codes[i] = it->second;
  }
  append_varint(out, order.size());
  for (auto e : order) {
    append_varint(out, e.size());
    out.append(e);
  }
  int w = order.size() <= 256 ? 1 : 2;
  out += static_cast<char>(w);
  size_t base = out.size();
  out.resize(base + n * static_cast<size_t>(w));
  for (size_t i = 0; i < n; ++i)
    for (int b = 0; b < w; ++b) out[base + static_cast<size_t>(b) * n + i] = static_cast<char>(codes[i] >> (8 * b));
  return true;
}

// With zstd alone, preset 6 maps to level 9, and 9 or more to 13. When LZMA2 is tried too, preset
// 6 gives 15, and 7 or more gives 19. The lower bound of 1 catches negative presets.
int zstd_level(const BlockOptions& o) {
  if (o.zstd_only) return o.preset >= 9 ? 13 : std::max(1, o.preset + 3);
  return o.preset >= 7 ? 19 : std::max(1, o.preset * 2 + 3);
}

}  // namespace

// Line feeds separate cells rather than end them: "a\n" gives "a" and an empty cell, and an empty
// string gives one empty cell.
ColumnCells ColumnCells::from_joined(std::string_view joined) {
  ColumnCells c;
  size_t start = 0;
  for (;;) {
    size_t nl = joined.find('\n', start);
    if (nl == std::string_view::npos) {
      c.add(joined.substr(start));
      break;
    }
    c.add(joined.substr(start, nl - start));
    start = nl + 1;
  }
  return c;
}

std::string encode_block(const ColumnCells& cells, const BlockOptions& options) {
  const size_t n = cells.size();
  if (n == 0 || n > MAX_BLOCK_CELLS) throw std::length_error("qcolumnar: block cell count out of range");
  if (cells.text().size() > MAX_BLOCK_TEXT) throw std::length_error("qcolumnar: row group too large for one block");

  std::string payload;
  put_flag_section(payload, cells, F_QUOTED);
  put_flag_section(payload, cells, F_MISSING);
  const size_t head = payload.size();
  int method = M_TEXT;
  // The first transform to accept wins and sizes are not compared, so the order matters: equal
  // integers are stored as integers, not as a dictionary. The payload is cut back to `head` before
  // the next attempt, which then starts right after the flags.
  if (try_int(cells, payload)) {
    method = M_INT;
  } else {
    payload.resize(head);
    if (try_dec(cells, payload)) {
      method = M_DEC;
    } else {
      payload.resize(head);
      if (try_mask(cells, payload)) {
        method = M_MASK;
      } else {
        payload.resize(head);
        if (try_dict(cells, payload)) {
          method = M_DICT;
        } else {
          payload.resize(head);
          payload.append(cells.text());
        }
      }
    }
  }
  if (payload.size() > MAX_BLOCK_PAYLOAD) throw std::length_error("qcolumnar: block payload too large");

  int ent = entropy::E_STORED;
  std::string body;
  if (payload.size() >= 24) {
    std::string z = entropy::zstd_compress(payload, zstd_level(options));
    if (z.size() < payload.size()) {
      ent = entropy::E_ZSTD;
      body = std::move(z);
    }
    if (!options.zstd_only) {
      std::string x = entropy::lzma2_compress(payload, options.preset);
      if (x.size() < (ent == entropy::E_STORED ? payload.size() : body.size())) {
        ent = entropy::E_LZMA2;
        body = std::move(x);
      }
    }
  }
  std::string out;
  // Both numbers share a byte, so each has to stay below 16. The sizes that follow let
  // decode_block check the block before it decompresses.
  out += static_cast<char>(method << 4 | ent);
  append_varint(out, n);
  append_varint(out, cells.text().size());
  append_varint(out, payload.size());
  if (ent == entropy::E_STORED) out += payload;
  else out += body;
  return out;
}

namespace {

// Fills text/starts of `d` from `n` cells produced by `emit(i, out)`.
template <class Emit>
void build_text(DecodedBlock& d, size_t n, uint64_t text_len, Emit emit) {
  // emit runs once per cell in rising order, which the callers' running counters depend on. Cells
  // "ab" and "c" give the text "ab\nc" and starts 0, 3, 5; the extra start acts as if a line feed
  // followed, so cell i ends at starts[i + 1] - 1. Testing the length after each cell stops the
  // growth early when the header is wrong.
  d.text.reserve(static_cast<size_t>(text_len));
  d.starts.resize(n + 1);
  for (size_t i = 0; i < n; ++i) {
    if (i) d.text += '\n';
    d.starts[i] = static_cast<uint32_t>(d.text.size());
    emit(i, d.text);
    if (d.text.size() > text_len) bad("text length");
  }
  if (d.text.size() != text_len) bad("text length");
  d.starts[n] = static_cast<uint32_t>(d.text.size() + 1);
}

void decode_payload(DecodedBlock& d, int method, std::string_view payload, size_t n, uint64_t text_len) {
  Reader r{payload};
  get_flag_section(r, n, F_QUOTED, d.flags);
  get_flag_section(r, n, F_MISSING, d.flags);
  d.method = method;
  switch (method) {
    case M_TEXT: {
      std::string_view t = r.take(r.left());
      if (t.size() != text_len) bad("text length");
      d.text.assign(t);
      d.starts.resize(n + 1);
      size_t i = 0, start = 0;
      for (;;) {
        // Tested before the write, since starts has n + 1 slots; the check after the loop catches
        // too few cells.
        if (i >= n) bad("cell count");
        d.starts[i++] = static_cast<uint32_t>(start);
        size_t nl = t.find('\n', start);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      if (i != n) bad("cell count");
      d.starts[n] = static_cast<uint32_t>(t.size() + 1);
      break;
    }
    case M_DICT: {
      uint64_t nd = r.varint();
      // An entry takes at least its length byte, so a count above the bytes left is refused before
      // the reserve.
      if (nd == 0 || nd > kMaxDict || nd > r.left()) bad("dictionary size");
      std::vector<std::pair<size_t, size_t>> spans;
      spans.reserve(static_cast<size_t>(nd));
      for (uint64_t k = 0; k < nd; ++k) {
        std::string_view e = r.take(r.varint());
        if (e.find('\n') != std::string_view::npos) bad("line feed in cell");
        // Offsets are kept first because dict_text may reallocate while it grows; the views are
        // made once it is complete.
        spans.emplace_back(d.dict_text.size(), e.size());
        d.dict_text.append(e);
      }
      for (auto [off, len] : spans) d.dict.push_back(std::string_view(d.dict_text).substr(off, len));
      uint8_t w = r.byte();
      if (w != 1 && w != 2) bad("code width");
      std::string_view planes = r.take(static_cast<uint64_t>(n) * w);
      if (r.left()) bad("trailing bytes");
      d.codes.resize(n);
      const unsigned char* p = reinterpret_cast<const unsigned char*>(planes.data());
      for (size_t i = 0; i < n; ++i) {
        uint32_t c = p[i];
        if (w == 2) c |= static_cast<uint32_t>(p[n + i]) << 8;
        if (c >= nd) bad("dictionary code");
        d.codes[i] = c;
      }
      build_text(d, n, text_len, [&](size_t i, std::string& out) { out.append(d.dict[d.codes[i]]); });
      return;
    }
    case M_INT: {
      auto exc = get_exceptions(r, n);
      size_t count = n - exc.size();
      std::vector<int64_t> vals(count);
      get_ivals(r, vals.data(), count);
      if (r.left()) bad("trailing bytes");
      d.num.assign(n, 1);
      d.ivals.assign(n, 0);
      for (auto& e : exc) d.num[e.pos] = 0;
      // k counts numbers and x exceptions; for each cell exactly one of them advances.
      size_t k = 0, x = 0;
      char buf[24];
      build_text(d, n, text_len, [&](size_t i, std::string& out) {
        if (!d.num[i]) {
          out.append(exc[x++].text);
          return;
        }
        int64_t v = vals[k++];
        d.ivals[i] = v;
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, res.ptr);
      });
      break;
    }
    case M_DEC: {
      auto exc = get_exceptions(r, n);
      size_t count = n - exc.size();
      uint8_t mode = r.byte();
      uint8_t s0 = r.byte();
      // A scale above 18 would need a power of ten that does not fit a signed 64-bit value.
      if (mode > 1 || s0 > 18) bad("decimal scale");
      std::string_view sc;
      if (mode == 1) {
        sc = r.take(count);
        for (char c : sc)
          if (static_cast<uint8_t>(c) > s0) bad("decimal scale");
      }
      std::vector<int64_t> vals(count);
      get_ivals(r, vals.data(), count);
      if (r.left()) bad("trailing bytes");
      d.num.assign(n, 1);
      d.ivals.assign(n, 0);
      d.scales.assign(n, 0);
      for (auto& e : exc) d.num[e.pos] = 0;
      size_t k = 0, x = 0;
      build_text(d, n, text_len, [&](size_t i, std::string& out) {
        if (!d.num[i]) {
          out.append(exc[x++].text);
          return;
        }
        int64_t m = vals[k];
        int s = s0;
        if (mode == 1) {
          s = static_cast<uint8_t>(sc[k]);
          int64_t p = pow10_i64(s0 - s);
          // The encoder multiplied by p, so a remainder means a corrupt block. The reduced
          // mantissa is what goes into ivals.
          if (m % p) bad("decimal value");
          m /= p;
        }
        ++k;
        d.ivals[i] = m;
        d.scales[i] = static_cast<uint8_t>(s);
        append_fixed(out, m, s);
      });
      break;
    }
    case M_MASK: {
      auto exc = get_exceptions(r, n);
      size_t count = n - exc.size();
      uint64_t len = r.varint();
      if (len == 0 || len > kMaxMask) bad("template length");
      std::string_view tmpl = r.take(len);
      std::string_view bm = r.take((len + 7) / 8);
      bool digit_at[kMaxMask];
      size_t ndig = 0;
      for (size_t k = 0; k < len; ++k) {
        digit_at[k] = static_cast<uint8_t>(bm[k / 8]) >> (k % 8) & 1;
        ndig += digit_at[k];
        if (!digit_at[k] && tmpl[k] == '\n') bad("line feed in cell");
      }
      if (ndig == 0) bad("template digits");
      size_t nchunks = (ndig + 17) / 18;
      std::vector<std::vector<int64_t>> chunks(nchunks, std::vector<int64_t>(count));
      for (auto& ch : chunks) get_ivals(r, ch.data(), count);
      if (r.left()) bad("trailing bytes");
      std::vector<uint8_t> isnum(n, 1);
      for (auto& e : exc) isnum[e.pos] = 0;
      size_t k = 0, x = 0;
      char digits[kMaxMask];
      build_text(d, n, text_len, [&](size_t i, std::string& out) {
        if (!isnum[i]) {
          out.append(exc[x++].text);
          return;
        }
        // Chunk c covers digits [18c, min(18c+18, ndig)).
        for (size_t c = 0; c < nchunks; ++c) {
          int64_t v = chunks[c][k];
          size_t lo = c * 18, hi = std::min(lo + 18, ndig);
          // The last chunk may hold fewer than 18 digits; with 2 digits the value must be under
          // 100, or its upper digits would be dropped below.
          if (v < 0 || v >= pow10_i64(static_cast<int>(hi - lo))) bad("template value");
          // Filled from the right, so leading zeros come back: 7 in a three-digit chunk gives 007.
          for (size_t j = hi; j-- > lo;) {
            digits[j] = static_cast<char>('0' + v % 10);
            v /= 10;
          }
        }
        ++k;
        size_t dj = 0;
        size_t at = out.size();
        out.append(tmpl);
        for (size_t q = 0; q < len; ++q)
          if (digit_at[q]) out[at + q] = digits[dj++];
      });
      break;
    }
    default:
      bad("transform");
  }
}

}  // namespace

DecodedBlock decode_block(std::string_view block) {
  Reader r{block};
  uint8_t tag = r.byte();
  int method = tag >> 4, ent = tag & 15;
  uint64_t n = r.varint();
  uint64_t text_len = r.varint();
  uint64_t payload_len = r.varint();
  // n cells need n - 1 line feeds, so 5 cells cannot fit in 3 bytes of text. Testing n == 0 first
  // keeps n - 1 from wrapping.
  if (n == 0 || n > MAX_BLOCK_CELLS || n - 1 > text_len) bad("cell count");
  if (text_len > MAX_BLOCK_TEXT || payload_len > MAX_BLOCK_PAYLOAD) bad("size");
  std::string_view body = block.substr(r.pos);
  std::string payload;
  std::string_view pv;
  switch (ent) {
    case entropy::E_STORED:
      if (body.size() != payload_len) bad("stored length");
      pv = body;
      break;
    case entropy::E_ZSTD:
    case entropy::E_LZMA2:
      // No transform payload expands more than this from its compressed form;
      // a header claiming more is refused before anything is allocated.
      if (payload_len > (static_cast<uint64_t>(body.size()) << 17) + (1 << 16)) bad("size");
      payload = ent == entropy::E_ZSTD ? entropy::zstd_decompress(body, payload_len)
                                       : entropy::lzma2_decompress(body, payload_len);
      pv = payload;
      break;
    default:
      bad("entropy stage");
  }
  DecodedBlock d;
  decode_payload(d, method, pv, static_cast<size_t>(n), text_len);
  // The vector is empty when no cell has a flag. A missing cell must have no text, that is,
  // starts[i + 1] - 1 equals starts[i].
  if (!d.flags.empty()) {
    for (size_t i = 0; i < d.size(); ++i)
      if ((d.flags[i] & F_MISSING) && d.starts[i + 1] - 1 != d.starts[i]) bad("missing cell with text");
  }
  return d;
}

std::string block_text(std::string_view block) { return std::move(decode_block(block).text); }

}  // namespace colgrid
