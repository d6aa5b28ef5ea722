#include "codecs/columns/block.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/columns/checksum.h"
#include "codecs/columns/entropy.h"
#include "codecs/columns/numeric.h"
#include "codecs/keystone/keystone.h"
#include "common/civil_days.h"
#include "common/errors.h"

namespace columns {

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

inline uint64_t zz(int64_t v);
// FOR (v - min) or zigzag deltas, fixed width, byte planes.
void put_ivals(std::string& out, const int64_t* v, size_t count) {
  if (count == 0) return;
  int64_t mn = v[0], mx = v[0];
  uint64_t maxz = 0;
  for (size_t i = 1; i < count; ++i) {
    mn = std::min(mn, v[i]);
    mx = std::max(mx, v[i]);
    uint64_t d = static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(v[i - 1]);
    maxz = std::max(maxz, zz(static_cast<int64_t>(d)));
  }
  int wf = bytes_for(static_cast<uint64_t>(mx) - static_cast<uint64_t>(mn));
  int wd = bytes_for(maxz);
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
    uint64_t u = delta ? zz(static_cast<int64_t>(static_cast<uint64_t>(v[i + 1]) - static_cast<uint64_t>(v[i])))
                       : static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(mn);
    for (int b = 0; b < w; ++b) p[static_cast<size_t>(b) * m + i] = static_cast<char>(u >> (8 * b));
  }
}

inline uint64_t zz(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t unzz(uint64_t z) { return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1))); }

// Gathers value i of `w` byte planes of `m` values each.
template <int W>
inline uint64_t gather(const unsigned char* p, size_t m, size_t i) {
  uint64_t u = 0;
  for (int b = 0; b < W; ++b) u |= static_cast<uint64_t>(p[static_cast<size_t>(b) * m + i]) << (8 * b);
  return u;
}

// Frame-of-reference values: base plus each gathered value, in one pass.
template <int W>
void rebase_planes(const unsigned char* p, size_t m, uint64_t base, int64_t* v) {
  for (size_t i = 0; i < m; ++i) v[i] = static_cast<int64_t>(base + gather<W>(p, m, i));
}

// Zigzag deltas: the running sum from base, one pass.
template <int W>
void sum_planes(const unsigned char* p, size_t m, uint64_t base, int64_t* v) {
  uint64_t acc = base;
  for (size_t i = 0; i < m; ++i) {
    acc += static_cast<uint64_t>(unzz(gather<W>(p, m, i)));
    v[i] = static_cast<int64_t>(acc);
  }
}

template <int W>
void values_of_planes(bool delta, const unsigned char* p, size_t m, uint64_t base, int64_t* v) {
  if (delta)
    sum_planes<W>(p, m, base, v);
  else
    rebase_planes<W>(p, m, base, v);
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
  const uint64_t b = static_cast<uint64_t>(base);
  int64_t* out = v;
  if (mode) {
    v[0] = base;
    out = v + 1;
  }
  switch (w) {
    case 0:  // every value (or delta) is zero
      std::fill(out, out + m, base);
      break;
    case 1:
      values_of_planes<1>(mode, p, m, b, out);
      break;
    case 2:
      values_of_planes<2>(mode, p, m, b, out);
      break;
    case 3:
      values_of_planes<3>(mode, p, m, b, out);
      break;
    case 4:
      values_of_planes<4>(mode, p, m, b, out);
      break;
    case 5:
      values_of_planes<5>(mode, p, m, b, out);
      break;
    case 6:
      values_of_planes<6>(mode, p, m, b, out);
      break;
    case 7:
      values_of_planes<7>(mode, p, m, b, out);
      break;
    default:
      values_of_planes<8>(mode, p, m, b, out);
      break;
  }
}

// ---- exception lists: cells a typed transform keeps as text ---------------

void put_exceptions(std::string& out, const ColumnCells& cells, const std::vector<uint8_t>& is_num) {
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
    if (gap >= n || next > n - 1 - gap) bad("exception position");
    uint64_t pos = next + gap;
    std::string_view t = r.take(r.varint());
    if (t.find('\n') != std::string_view::npos) bad("line feed in cell");
    out.push_back({static_cast<size_t>(pos), t});
    next = pos + 1;
  }
  return out;
}

// ---- transform choice -------------------------------------------------------

constexpr size_t kMaxMask = 64;  // longest digit-template cell
constexpr size_t kMaxDict = 65536;  // most dictionary entries

size_t exception_budget(size_t n) { return n / 8; }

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

bool try_dec(const ColumnCells& cells, std::string& out) {
  size_t n = cells.size(), budget = exception_budget(n), bad_cells = 0;
  std::vector<uint8_t> parsed(n, 0);
  std::vector<int64_t> mant(n);
  std::vector<uint8_t> sc(n);
  uint32_t scale_count[19] = {};
  for (size_t i = 0; i < n; ++i) {
    int s;
    if (!(cells.flags(i) & F_MISSING) && parse_fixed(cells.cell(i), mant[i], s)) {
      parsed[i] = 1;
      sc[i] = static_cast<uint8_t>(s);
      ++scale_count[s];
    } else if (++bad_cells > budget) {
      return false;
    }
  }
  // The common scale S: values with more decimals than S stay text. S is
  // the candidate of least estimated size (value width times count plus the
  // text of the values left out), within the exception budget.
  int best_s = -1;
  uint64_t best_cost = UINT64_MAX;
  for (int S = 0; S <= 18; ++S) {
    if (!scale_count[S]) continue;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    size_t kept = 0, dropped = 0;
    uint64_t cost = 0;
    bool mixed = false;
    for (size_t i = 0; i < n && dropped + bad_cells <= budget; ++i) {
      if (!parsed[i]) continue;
      int64_t p = sc[i] <= S ? pow10_i64(S - sc[i]) : 0;
      if (!p || mant[i] > INT64_MAX / p || mant[i] < INT64_MIN / p) {
        ++dropped;
        cost += cells.cell(i).size() + 2;
        continue;
      }
      int64_t v = mant[i] * p;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      mixed |= sc[i] != S;
      ++kept;
    }
    if (kept == 0 || dropped + bad_cells > budget) continue;
    cost += kept * static_cast<uint64_t>(bytes_for(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo))) +
            (mixed ? kept : 0);
    if (cost < best_cost) {
      best_cost = cost;
      best_s = S;
    }
  }
  if (best_s < 0) return false;
  std::vector<uint8_t> is_num(n, 0);
  std::vector<int64_t> norm;
  std::vector<uint8_t> scales;
  norm.reserve(n);
  scales.reserve(n);
  bool uniform = true;
  for (size_t i = 0; i < n; ++i) {
    if (!parsed[i] || sc[i] > best_s) continue;
    int64_t p = pow10_i64(best_s - sc[i]);
    if (mant[i] > INT64_MAX / p || mant[i] < INT64_MIN / p) continue;
    is_num[i] = 1;
    norm.push_back(mant[i] * p);
    scales.push_back(sc[i]);
    uniform &= sc[i] == best_s;
  }
  put_exceptions(out, cells, is_num);
  if (uniform) {
    out += '\0';
    out += static_cast<char>(best_s);
  } else {
    out += '\1';
    out += static_cast<char>(best_s);
    out.append(reinterpret_cast<const char*>(scales.data()), scales.size());
  }
  put_ivals(out, norm.data(), norm.size());
  return true;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- clock: date-and-time templates as counts of time units ------------------
//
// A digit template of 14 to 20 digits whose digits read, in order, as year
// (4), month, day, hour, minute, second (2 each) and a fraction of 0 to 6
// digits, is stored as one integer per cell: the seconds since 1970-01-01
// (proleptic Gregorian, no leap seconds) times 10^fraction digits, plus the
// fraction. Sorted times then differ by small steps, where the digits of a
// new minute or day would jump.

constexpr size_t kClockDigits = 14;
constexpr size_t kMaxClockFraction = 6;

using vq9::civil_from_days;
using vq9::days_from_civil;

constexpr bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The clock value of the digits `dig` (kClockDigits + frac of them), or
// false when they are no valid date and time.
bool clock_value(const uint8_t* dig, size_t frac, int64_t& v) {
  auto num = [&](size_t at, size_t len) {
    int64_t x = 0;
    for (size_t k = 0; k < len; ++k) x = x * 10 + dig[at + k];
    return x;
  };
  const int64_t y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), se = num(12, 2);
  static constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return false;
  if (d > kMonthDays[mo - 1] + (mo == 2 && leap_year(y))) return false;
  const int64_t secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  v = secs * pow10_i64(static_cast<int>(frac)) + num(kClockDigits, frac);
  return true;
}

int try_mask(const ColumnCells& cells, std::string& out) {
  size_t n = cells.size(), budget = exception_budget(n);
  // The template: the first present cell that holds a digit.
  std::string_view tmpl;
  for (size_t i = 0; i < n && tmpl.empty(); ++i) {
    if (cells.flags(i) & F_MISSING) continue;
    std::string_view c = cells.cell(i);
    if (c.size() > kMaxMask) return 0;
    if (std::any_of(c.begin(), c.end(), is_digit))
      tmpl = c;
    else if (i >= budget)
      return 0;
  }
  if (tmpl.empty()) return 0;
  const size_t len = tmpl.size();
  bool digit_at[kMaxMask];
  size_t ndig = 0;
  for (size_t k = 0; k < len; ++k) ndig += (digit_at[k] = is_digit(tmpl[k]));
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
      if (++bad_cells > budget) return 0;
      continue;
    }
    is_num[i] = 1;
    size_t d = 0;
    int64_t acc = 0;
    for (size_t k = 0; k < len; ++k) {
      if (!digit_at[k]) continue;
      acc = acc * 10 + (c[k] - '0');
      if (++d % 18 == 0 || d == ndig) {
        chunks[(d - 1) / 18].push_back(acc);
        acc = 0;
      }
    }
  }
  // A date and time in every templated cell: stored as clock values.
  std::vector<int64_t> clock;
  if (ndig >= kClockDigits && ndig <= kClockDigits + kMaxClockFraction) {
    const size_t frac = ndig - kClockDigits;
    clock.reserve(n);
    uint8_t dig[kClockDigits + kMaxClockFraction];
    for (size_t i = 0; i < n; ++i) {
      if (!is_num[i]) continue;
      const std::string_view c = cells.cell(i);
      size_t d = 0;
      for (size_t k = 0; k < len; ++k)
        if (digit_at[k]) dig[d++] = static_cast<uint8_t>(c[k] - '0');
      int64_t v;
      if (!clock_value(dig, frac, v)) {
        clock.clear();
        break;
      }
      clock.push_back(v);
    }
  }
  put_exceptions(out, cells, is_num);
  append_varint(out, len);
  out.append(tmpl);
  size_t base = out.size();
  out.append((len + 7) / 8, '\0');
  for (size_t k = 0; k < len; ++k)
    if (digit_at[k]) out[base + k / 8] = static_cast<char>(out[base + k / 8] | (1 << (k % 8)));
  if (!clock.empty()) {
    put_ivals(out, clock.data(), clock.size());
    return M_CLOCK;
  }
  for (auto& ch : chunks) put_ivals(out, ch.data(), ch.size());
  return M_MASK;
}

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

// ---- words: free text as token ids over the block's own vocabulary ---------
//
// A cell is cut into maximal runs of ASCII letters and digits (words) and
// maximal runs of other bytes; a single space between two words is implied
// rather than stored. Every cell text tokenises, so the transform needs no
// exception list.

inline bool word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// Token ids: one byte below 128, two below 128 + 2^14, three above.
constexpr uint64_t kIds1 = 128;
constexpr uint64_t kIds2 = kIds1 + (uint64_t{1} << 14);
constexpr uint64_t kMaxWords = kIds2 + (uint64_t{1} << 22);  // most vocabulary entries

inline size_t id_bytes(uint64_t id) { return id < kIds1 ? 1 : id < kIds2 ? 2 : 3; }

inline void put_id(std::string& out, uint32_t id) {
  if (id < kIds1) {
    out += static_cast<char>(id);
  } else if (id < kIds2) {
    id -= kIds1;
    out += static_cast<char>(0x80 | id >> 8);
    out += static_cast<char>(id & 0xFF);
  } else {
    id -= kIds2;
    out += static_cast<char>(0xC0 | id >> 16);
    out += static_cast<char>(id >> 8 & 0xFF);
    out += static_cast<char>(id & 0xFF);
  }
}

// Taken only where the ids and vocabulary come to well under the text: few
// distinct tokens beside the token count. Deciding costs one hashing pass
// over the text, small beside the entropy stage it then shortens.
bool try_words(const ColumnCells& cells, std::string& out) {
  const size_t n = cells.size();
  const size_t text_len = cells.text().size();
  if (text_len < 64) return false;
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(4096);
  std::vector<std::string_view> vocab;
  std::vector<uint64_t> freq;
  std::vector<uint32_t> toks;
  toks.reserve(text_len / 4);
  std::vector<int64_t> counts(n);
  // Past this many distinct tokens the block cannot meet the bar below
  // (there are never more tokens than text bytes).
  const size_t most = std::min<size_t>(kMaxWords, text_len / 4 + 1);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view c = cells.cell(i);
    const size_t before = toks.size();
    for (size_t p = 0; p < c.size();) {
      const size_t start = p;
      const bool w = word_byte(static_cast<unsigned char>(c[p]));
      while (p < c.size() && word_byte(static_cast<unsigned char>(c[p])) == w) ++p;
      // Runs alternate, so a non-word run inside the cell lies between two words.
      if (!w && p - start == 1 && c[start] == ' ' && start > 0 && p < c.size()) continue;
      auto [it, fresh] = ids.try_emplace(c.substr(start, p - start), static_cast<uint32_t>(vocab.size()));
      if (fresh) {
        if (vocab.size() >= most) return false;
        vocab.push_back(it->first);
        freq.push_back(0);
      }
      ++freq[it->second];
      toks.push_back(it->second);
    }
    counts[i] = static_cast<int64_t>(toks.size() - before);
  }
  if (vocab.empty() || vocab.size() * 4 > toks.size()) return false;
  // Frequent tokens take the small ids (ties: first seen first).
  std::vector<uint32_t> order(vocab.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return freq[a] > freq[b]; });
  std::vector<uint32_t> rank(vocab.size());
  size_t estimate = n;
  for (uint32_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = r;
    estimate += vocab[order[r]].size() + 1 + freq[order[r]] * id_bytes(r);
  }
  if (estimate * 2 > text_len) return false;
  // Entries end with a line feed (which no cell holds): a little smaller
  // once compressed than length prefixes.
  append_varint(out, vocab.size());
  for (uint32_t k : order) {
    out.append(vocab[k]);
    out += '\n';
  }
  put_ivals(out, counts.data(), n);
  for (uint32_t t : toks) put_id(out, rank[t]);
  return true;
}

// Zstandard levels: "zstd" favours encode speed (level 10 at preset 9, about
// 40 MB/s of CSV per core); "auto" takes level 19 from preset 6 up, which on
// column payloads comes within about 1% of LZMA2 and decodes several times
// faster, and level 20 on small tables, whose few blocks it makes a little
// smaller at no cost to decoding.
int zstd_level(const BlockOptions& o) {
  if (o.zstd_only) return o.preset >= 9 ? 10 : o.preset + 1;
  if (o.small_table && o.preset >= 6) return 20;
  return o.preset >= 6 ? 19 : o.preset + 3;
}

// The level "auto" also tries on the first block of a trial window when the
// payload is not sampled: about a third of the work of level 19 on small
// blocks, and on many columns no larger. Where it made the block no larger than 0.2% over the usual level,
// the window's other blocks of that column take it.
constexpr int kCheaperZstdLevel = 17;

bool cheaper_level_holds(size_t cheaper, size_t usual) { return cheaper * 1000 <= usual * 1002; }

// Which back-ends an "auto" block tries in full. Both full trials cost
// about twice one, and LZMA2 rarely clears its margin, so a large payload is
// first tried on a sample (four slices spread over it, a sixteenth in all):
// a clear result there settles the choice, a close one runs both in full.
enum class Trial { kZstd, kLzma2, kBoth };

constexpr size_t kSampleFrom = size_t{96} << 10;  // smaller payloads try both in full
constexpr size_t kSmallPayload = size_t{16} << 10;  // see BlockOptions::fine_groups
constexpr size_t kSampleSlices = 4;

Trial choose_trial(std::string_view payload, const BlockOptions& o) {
  if (payload.size() < kSampleFrom) return Trial::kBoth;
  const size_t want = std::max<size_t>(payload.size() / 16, size_t{24} << 10);
  const size_t slice = want / kSampleSlices;
  const size_t stride = payload.size() / kSampleSlices;
  std::string sample;
  sample.reserve(slice * kSampleSlices);
  for (size_t k = 0; k < kSampleSlices; ++k) sample.append(payload.substr(k * stride, slice));
  const size_t z = entropy::zstd_compress(sample, zstd_level(o)).size();
  const size_t x = entropy::lzma2_compress(sample, o.preset).size();
  // The full block chooses LZMA2 below three quarters of the Zstandard
  // size. LZMA2's lead grows with the data (a sample of a block it wins by
  // 31% showed 17%), so Zstandard alone is settled only when LZMA2 gains
  // less than 8% on the sample, and LZMA2 alone when it gains over 40%.
  if (x * 100 >= z * 92) return Trial::kZstd;
  if (x * 100 < z * 60) return Trial::kLzma2;
  return Trial::kBoth;
}

}  // namespace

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

std::string encode_block(const ColumnCells& cells, const BlockOptions& options, const BackendTrial* earlier,
                         BackendTrial* found) {
  const size_t n = cells.size();
  if (n == 0 || n > MAX_BLOCK_CELLS) throw std::length_error("qcolumnar: block cell count out of range");
  if (cells.text().size() > MAX_BLOCK_TEXT) throw std::length_error("qcolumnar: row group too large for one block");

  std::string payload;
  put_flag_section(payload, cells, F_QUOTED);
  put_flag_section(payload, cells, F_MISSING);
  const size_t head = payload.size();
  int method = M_TEXT;
  if (try_int(cells, payload)) {
    method = M_INT;
  } else {
    payload.resize(head);
    if (try_dec(cells, payload)) {
      method = M_DEC;
    } else {
      payload.resize(head);
      if (int m = try_mask(cells, payload)) {
        method = m;
      } else {
        payload.resize(head);
        if (try_dict(cells, payload)) {
          method = M_DICT;
        } else {
          payload.resize(head);
          if (try_words(cells, payload)) {
            method = M_WORDS;
          } else {
            payload.resize(head);
            payload.append(cells.text());
          }
        }
      }
    }
  }
  if (payload.size() > MAX_BLOCK_PAYLOAD) throw std::length_error("qcolumnar: block payload too large");

  int ent = entropy::E_STORED;
  std::string body;
  if (found) *found = BackendTrial{};
  if (payload.size() >= 24) {
    // A column whose earlier block of the same transform left LZMA2 well
    // short of its margin skips the trial (payloads of a column are alike).
    const bool settled = !options.zstd_only && earlier && earlier->zstd_settled && earlier->method == method;
    const bool sampled = !options.zstd_only && !settled && payload.size() >= kSampleFrom;
    const Trial trial = options.zstd_only || settled ? Trial::kZstd : choose_trial(payload, options);
    bool cheaper = false;
    if (trial != Trial::kLzma2) {
      const bool same_method = earlier && earlier->method == method;
      const int usual = zstd_level(options);
      // Only whole payloads: a sample is too small to tell the two apart.
      const bool tries_cheaper = !options.zstd_only && found && !sampled && usual > kCheaperZstdLevel;
      const int level = !options.zstd_only && same_method && earlier->zstd_cheaper ? kCheaperZstdLevel : usual;
      std::string z = entropy::zstd_compress(payload, level);
      if (tries_cheaper)
        cheaper = cheaper_level_holds(entropy::zstd_compress(payload, kCheaperZstdLevel).size(), z.size());
      if (z.size() < payload.size()) {
        ent = entropy::E_ZSTD;
        body = std::move(z);
      }
    }
    if (found) *found = {method, false, cheaper};
    // A sample that settled on Zstandard alone found LZMA2 gaining under 8%.
    if (found && sampled && trial == Trial::kZstd && ent == entropy::E_ZSTD) found->zstd_settled = true;
    if (trial != Trial::kZstd) {
      std::string x = entropy::lzma2_compress(payload, options.preset);
      // LZMA2 decodes several times slower than Zstandard, and every scan
      // pays that again, so it is chosen only where it saves at least a
      // quarter of the block: smaller gains (a few percent of a table) are
      // not worth scans that take half as long again.
      // Small payloads of finely grouped tables are the exception: there a
      // Zstandard frame spends a good share of its bytes on its entropy
      // tables (a hundred bytes or more for its literals alone), which
      // LZMA2's adaptive model does without, and those tables are cut fine
      // for reads of a few groups, which decode a few KiB either way; they
      // take LZMA2 where it saves a 32nd.
      const bool small = options.fine_groups && payload.size() < kSmallPayload;
      size_t best = ent == entropy::E_STORED ? payload.size() : body.size();
      size_t margin = trial == Trial::kLzma2 ? 0 : small ? best / 32 : best / 4;
      // Under half the margin is well short of it: later blocks of the
      // column may skip the trial.
      if (found && trial == Trial::kBoth && ent == entropy::E_ZSTD && x.size() * 100 >= best * (small ? 98 : 88))
        found->zstd_settled = true;
      if (x.size() < best - margin) {
        ent = entropy::E_LZMA2;
        body = std::move(x);
      }
    }
  }
  std::string out;
  out += static_cast<char>(method << 4 | TAG_SEALED | ent);
  append_varint(out, n);
  append_varint(out, cells.text().size());
  append_varint(out, payload.size());
  if (ent == entropy::E_STORED)
    out += payload;
  else
    out += body;
  seal(out);
  return out;
}

void DecodedBlock::append_cell(size_t i, std::string& out) const {
  if (has_text) {
    out.append(cell(i));
    return;
  }
  switch (method) {
    case M_DICT:
      out.append(dict_entry(codes[i]));
      return;
    case M_INT:
      if (is_num(i)) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, ivals[i]);
        out.append(buf, r.ptr);
      } else {
        out.append(exc[slot[i]]);
      }
      return;
    case M_DEC:
      if (is_num(i))
        append_fixed(out, ivals[i], scales[i]);
      else
        out.append(exc[slot[i]]);
      return;
    case M_MASK: {
      if (!is_num(i)) {
        out.append(exc[slot[i]]);
        return;
      }
      const size_t k = value_slot(i);
      const size_t at = out.size();
      out.append(tmpl);
      const size_t ndig = digit_pos.size();
      for (size_t c = 0; c < chunks.size(); ++c) {
        int64_t v = chunks[c][k];
        size_t lo = c * 18, hi = std::min(lo + 18, ndig);
        for (size_t j = hi; j-- > lo;) {
          out[at + digit_pos[j]] = static_cast<char>('0' + v % 10);
          v /= 10;
        }
      }
      return;
    }
    default:
      return;
  }
}

namespace {

void read_exceptions(Reader& r, DecodedBlock& d) {
  auto exc = get_exceptions(r, d.n);
  if (exc.empty()) return;
  d.num.assign(d.n, 1);
  d.slot.assign(d.n, 0);
  d.exc.reserve(exc.size());
  for (auto& e : exc) {
    d.num[e.pos] = 0;
    d.slot[e.pos] = static_cast<uint32_t>(d.exc.size());
    d.exc.emplace_back(e.text);
  }
}

// Calls f(cell, k) for the k-th numeric cell, in cell order.
template <class F>
void for_numeric(const DecodedBlock& d, F f) {
  size_t k = 0;
  for (size_t i = 0; i < d.n; ++i)
    if (d.is_num(i)) f(i, k++);
}

// Writes the start of every cell of `t` (cells joined by "\n") to starts[],
// at most `n` of them; returns how many cells `t` holds, or n + 1 when it
// holds more than n.
size_t cell_starts(std::string_view t, uint32_t* starts, size_t n) {
  size_t i = 0;
  starts[i++] = 0;
  const char* const base = t.data();
  const size_t size = t.size();
  size_t p = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: one compare finds the line feeds among them.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; p + 16 <= size; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + p));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    while (bits) {
      if (i >= n) return n + 1;
      starts[i++] = static_cast<uint32_t>(p + static_cast<size_t>(__builtin_ctz(bits)) + 1);
      bits &= bits - 1;
    }
  }
#endif
  for (; p < size; ++p) {
    if (base[p] != '\n') continue;
    if (i >= n) return n + 1;
    starts[i++] = static_cast<uint32_t>(p + 1);
  }
  return i;
}

// Per-thread scratch that grows with the blocks a thread decodes; after an
// outsized block, the next ordinary one gives the memory back, so that a
// long-lived worker thread does not keep it.
template <class Buffer>
void size_scratch(Buffer& b, size_t want) {
  constexpr size_t kKeepBytes = size_t{16} << 20;
  const size_t keep = kKeepBytes / sizeof(typename Buffer::value_type);
  if (b.capacity() > keep && want <= keep) Buffer().swap(b);
  b.resize(want);
}

// A vocabulary entry of a words block: where it starts in the copied
// vocabulary, its length, and whether it is a word.
struct WordEntry {
  uint32_t off;
  uint32_t len : 31;
  uint32_t word : 1;
};
constexpr size_t kWordPad = 16;  // bytes to spare behind the vocabulary and the text

// The largest of bytes p[0..n) (0 when n is 0).
inline unsigned char max_byte(const unsigned char* p, size_t n) {
  unsigned char m = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i v = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) v = _mm_max_epu8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  for (unsigned char x : lanes) m = std::max(m, x);
#endif
  for (; i < n; ++i) m = std::max(m, p[i]);
  return m;
}

// The length a token id starting at byte p[j] would have, for every j < n.
inline void token_id_lengths(const unsigned char* p, size_t n, uint8_t* out) {
  size_t j = 0;
#if defined(__SSE2__)
  // Signed, bytes from 0x80 are negative and those from 0xC0 above -65.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1), low = _mm_set1_epi8(-65);
  for (; j + 16 <= n; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i two = _mm_cmplt_epi8(v, zero);                     // -1 from 0x80
    const __m128i three = _mm_and_si128(two, _mm_cmpgt_epi8(v, low));  // -1 from 0xC0
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_sub_epi8(_mm_sub_epi8(one, two), three));
  }
#endif
  for (; j < n; ++j) out[j] = static_cast<uint8_t>(1 + (p[j] >= 0x80) + (p[j] >= 0xC0));
}

// Turns the id lengths at len[0..n) into steps: len[j] | (len[j] + len[j +
// len[j]]) << 2, the length of the id at j and of it and the next together,
// so that a walk moves two tokens on with one load. len[] must hold three
// readable bytes past n (their steps are not written).
inline void token_id_steps(uint8_t* len, size_t n) {
  size_t j = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2), three = _mm_set1_epi8(3);
  for (; j + 16 <= n; j += 16) {
    // Loaded before the store: bytes j + 16 on are still lengths for the next round.
    const __m128i l0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(len + j));
    const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(len + j + 1));
    const __m128i l2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(len + j + 2));
    const __m128i l3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(len + j + 3));
    const __m128i next = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(l0, one), l1), _mm_and_si128(_mm_cmpeq_epi8(l0, two), l2)),
        _mm_and_si128(_mm_cmpeq_epi8(l0, three), l3));
    // (l0 + next) << 2 within bytes: at most 6 << 2, no carry across lanes.
    const __m128i both = _mm_slli_epi16(_mm_add_epi8(l0, next), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(len + j), _mm_or_si128(l0, both));
  }
#endif
  for (; j < n; ++j) len[j] = static_cast<uint8_t>(len[j] | (len[j] + len[j + len[j]]) << 2);
}

// Bytes of zeros behind the id lengths: token_id_steps reads three past
// the stream and token_id_steps4 up to 6 + 15.
constexpr size_t kStepPad = 32;

// The length of the next four ids from every j < n, from the steps of
// token_id_steps (whose buffer holds kStepPad bytes behind n): the length
// of the pair at j plus that of the pair after it. Where fewer than four
// ids are left the value means nothing.
inline void token_id_steps4(const uint8_t* steps, size_t n, uint8_t* out) {
  size_t j = 0;
#if defined(__SSE2__)
  const __m128i low6 = _mm_set1_epi8(0x3F);
  auto pair = [&](size_t at) {  // the pair lengths at [at, at + 16): step >> 2
    return _mm_and_si128(_mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(steps + at)), 2), low6);
  };
  const __m128i k2 = _mm_set1_epi8(2), k3 = _mm_set1_epi8(3), k4 = _mm_set1_epi8(4), k5 = _mm_set1_epi8(5),
                k6 = _mm_set1_epi8(6);
  for (; j + 16 <= n; j += 16) {
    const __m128i first = pair(j);
    auto from = [&](__m128i k, size_t at) { return _mm_and_si128(_mm_cmpeq_epi8(first, k), pair(j + at)); };
    const __m128i next = _mm_or_si128(_mm_or_si128(_mm_or_si128(from(k2, 2), from(k3, 3)), _mm_or_si128(from(k4, 4), from(k5, 5))),
                                      from(k6, 6));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_add_epi8(first, next));
  }
#endif
  for (; j < n; ++j) {
    const uint32_t first = steps[j] >> 2;
    out[j] = static_cast<uint8_t>(first + (steps[j + first] >> 2));
  }
}

// The next token id at `p` (one, two or three bytes), moving past it; false
// when the stream ends inside it.
inline bool next_id(const unsigned char*& p, const unsigned char* end, uint64_t& id) {
  if (end - p >= 3) {
    // Three bytes at hand: the id and its length by arithmetic and table
    // look-ups, without a branch the id lengths (mixed in any text) would
    // mispredict.
    static constexpr uint32_t kMask[4] = {0, 0x7F, 0x3FFF, 0x3FFFFF};
    static constexpr uint32_t kBase[4] = {0, 0, kIds1, kIds2};
    const uint32_t w = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    const uint32_t top = w >> 22;  // the first byte's two high bits
    const uint32_t len = 1 + (top >> 1) + (top & (top >> 1));
    id = kBase[len] + (w >> (24 - 8 * len) & kMask[len]);
    p += len;
    return true;
  }
  if (p >= end) return false;
  id = *p++;
  if (id < 0x80) return true;
  if (id < 0xC0) {
    if (p >= end) return false;
    id = kIds1 + ((id & 0x3F) << 8 | *p++);
    return true;
  }
  if (end - p < 2) return false;
  id = kIds2 + ((id & 0x3F) << 16 | uint64_t{p[0]} << 8 | p[1]);
  p += 2;
  return true;
}

// Spells the tokens of `n` cells into `out` (room for `cap` bytes plus
// kWordPad), cell starts into `starts`. False on damage: an id past the
// stream or the vocabulary, or text past `cap`.
bool spell_words(const unsigned char*& pp, const unsigned char* end, const WordEntry* voc, uint64_t nv,
                 const char* vt, const int64_t* counts, size_t n, char* out, size_t cap, uint32_t* starts) {
  const unsigned char* p = pp;
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      if (o >= cap) return false;
      out[o++] = '\n';
    }
    starts[i] = static_cast<uint32_t>(o);
    uint32_t prev_word = 0;
    for (int64_t k = counts[i]; k > 0; --k) {
      uint64_t id;
      if (!next_id(p, end, id) || id >= nv) return false;
      const WordEntry e = voc[id];
      const uint32_t space = prev_word & e.word;
      if (e.len + space > cap - o) return false;
      out[o] = ' ';
      o += space;
      if (e.len <= kWordPad)
        std::memcpy(out + o, vt + e.off, kWordPad);
      else
        std::memcpy(out + o, vt + e.off, e.len);
      o += e.len;
      prev_word = e.word;
    }
  }
  pp = p;
  return o == cap;
}

// The digits of clock value `v` written into the digit positions `pos` of
// a cell (`frac` fraction digits); refused when it lies outside the years
// 0000 to 9999 (`lo`..`hi` in units of `scale`).
struct ClockRange {
  int64_t scale, lo, hi;
  // The calendar date of the last day rendered (cells of a block mostly
  // fall on a few days).
  int64_t day = INT64_MIN, y = 0, mo = 0, dd = 0;
  explicit ClockRange(size_t frac)
      : scale(pow10_i64(static_cast<int>(frac))),
        lo(days_from_civil(0, 1, 1) * 86400 * scale),
        hi((days_from_civil(9999, 12, 31) * 86400 + 86399) * scale + (scale - 1)) {}
};

void put_clock_digits(ClockRange& cr, const uint8_t* pos, size_t frac, int64_t v, char* cell) {
  if (v < cr.lo || v > cr.hi) bad("clock value");
  const int64_t scale = cr.scale;
  uint8_t dig[kClockDigits + kMaxClockFraction];
  int64_t secs = v / scale, f = v % scale;
  if (f < 0) f += scale, --secs;
  int64_t days = secs / 86400, sod = secs % 86400;
  if (sod < 0) sod += 86400, --days;
  if (days != cr.day) {
    civil_from_days(days, cr.y, cr.mo, cr.dd);
    cr.day = days;
  }
  auto put = [&](size_t at, size_t width, int64_t x) {
    for (size_t j = width; j-- > 0; x /= 10) dig[at + j] = static_cast<uint8_t>(x % 10);
  };
  put(0, 4, cr.y);
  put(4, 2, cr.mo);
  put(6, 2, cr.dd);
  put(8, 2, sod / 3600);
  put(10, 2, sod / 60 % 60);
  put(12, 2, sod % 60);
  put(kClockDigits, frac, f);
  for (size_t j = 0; j < kClockDigits + frac; ++j) cell[pos[j]] = static_cast<char>('0' + dig[j]);
}

// Writes the cell text of a clock block: exceptions as they are, the other
// cells as the template with the digits of their clock values.
void write_clock_cells(DecodedBlock& d, std::string_view tmpl, const uint8_t* pos, size_t frac,
                       const int64_t* vals) {
  ClockRange cr(frac);
  const size_t n = d.n;
  d.starts.resize(n + 1);
  d.text.clear();
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i) d.text += '\n';
    d.starts[i] = static_cast<uint32_t>(d.text.size());
    if (!d.is_num(i)) {
      d.text.append(d.exc[d.slot[i]]);
      continue;
    }
    const size_t at = d.text.size();
    d.text.append(tmpl);
    put_clock_digits(cr, pos, frac, vals[k++], d.text.data() + at);
  }
  d.starts[n] = static_cast<uint32_t>(d.text.size() + 1);
  d.has_text = true;
}

// The template of a digit-template or clock payload after its exceptions:
// its bytes and digit positions, checked (a line feed only where a digit
// goes in); `r` is left at the values.
struct TemplateHead {
  std::string_view tmpl;
  uint8_t pos[kMaxMask];
  size_t ndig = 0;
};

void read_template_head(Reader& r, TemplateHead& h) {
  const uint64_t len = r.varint();
  if (len == 0 || len > kMaxMask) bad("template length");
  h.tmpl = r.take(len);
  const std::string_view bm = r.take((len + 7) / 8);
  h.ndig = 0;
  for (size_t k = 0; k < len; ++k) {
    if (static_cast<uint8_t>(bm[k / 8]) >> (k % 8) & 1)
      h.pos[h.ndig++] = static_cast<uint8_t>(k);
    else if (h.tmpl[k] == '\n')
      bad("line feed in cell");
  }
  if (h.ndig == 0) bad("template digits");
}

// A clock template: a date and time of seconds or finer.
void read_clock_head(Reader& r, TemplateHead& h) {
  read_template_head(r, h);
  if (h.ndig < kClockDigits || h.ndig > kClockDigits + kMaxClockFraction) bad("template digits");
}

// The line feeds among the 64 bytes at p, as a bit mask.
#if defined(__SSE2__)
inline uint64_t line_feeds64(const char* p) {
  const __m128i lf = _mm_set1_epi8('\n');
  uint64_t m = 0;
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * q));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * q);
  }
  return m;
}
#else
inline uint64_t line_feeds64(const char* p) {
  uint64_t m = 0;
  for (int q = 0; q < 64; ++q) m |= static_cast<uint64_t>(p[q] == '\n') << q;
  return m;
}
#endif

// The vocabulary (copied into `words` with kWordPad bytes to spare) and the
// token counts of a words block's `n` cells, each checked; `r` is left at
// the token ids. Returns the longest entry's length.
uint64_t read_words_head(Reader& r, size_t n, uint64_t text_len, std::vector<WordEntry>& vocab, std::string& words,
                         std::vector<int64_t>& counts) {
  const uint64_t nv = r.varint();
  // Each entry takes at least two bytes (one byte of text and its line feed).
  if (nv == 0 || nv > kMaxWords || nv > r.left() / 2) bad("vocabulary size");
  // The vocabulary is copied with bytes to spare behind it, so that short
  // entries are copied as one fixed-size move.
  size_scratch(vocab, static_cast<size_t>(nv));
  const size_t first = r.pos;
  uint64_t longest = 0;
  // The entries' line feeds are found 64 bytes at a time (a bit mask of
  // each stretch), not by a search per entry.
  const char* const s = r.s.data();
  const size_t size = r.s.size();
  size_t k = 0;
  for (size_t at = r.pos; k < nv; at += 64) {
    if (at >= size) bad("truncated");
    uint64_t lfs = 0;
    if (size - at >= 64) {
      lfs = line_feeds64(s + at);
    } else {
      for (size_t q = 0; q < size - at; ++q) lfs |= static_cast<uint64_t>(s[at + q] == '\n') << q;
    }
    for (; lfs && k < nv; lfs &= lfs - 1, ++k) {
      const size_t lf = at + static_cast<size_t>(__builtin_ctzll(lfs));
      const uint64_t len = lf - r.pos;
      if (len == 0 || len > text_len) bad("vocabulary entry");
      longest = std::max(longest, len);
      WordEntry& e = vocab[k];
      e.off = static_cast<uint32_t>(r.pos - first);
      e.len = static_cast<uint32_t>(len) & 0x7FFFFFFF;
      e.word = word_byte(static_cast<unsigned char>(s[r.pos]));
      r.pos = lf + 1;
    }
  }
  size_scratch(words, r.pos - first + kWordPad);
  std::memcpy(words.data(), r.s.data() + first, r.pos - first);
  std::memset(words.data() + (r.pos - first), 0, kWordPad);
  size_scratch(counts, n);
  get_ivals(r, counts.data(), n);
  uint64_t total = 0;
  for (int64_t c : counts) {
    // A token is at least one byte of its cell.
    if (c < 0 || static_cast<uint64_t>(c) > text_len - total) bad("token count");
    total += static_cast<uint64_t>(c);
  }
  // The text is written in place; a header claiming more than the tokens can
  // spell is refused before the memory is taken.
  if (text_len > total * (longest + 1) + n) bad("text length");
  return longest;
}

// Rebuilds the cell text of a words block into d.text / d.starts. Every count
// and id is checked before it is used, and nothing is written past text_len.
void decode_words(Reader& r, DecodedBlock& d, uint64_t text_len) {
  const size_t n = d.n;
  thread_local std::vector<WordEntry> vocab;
  thread_local std::string words;
  thread_local std::vector<int64_t> counts;
  read_words_head(r, n, text_len, vocab, words, counts);
  const uint64_t nv = vocab.size();
  const size_t cap = static_cast<size_t>(text_len);
  // Written with bytes to spare (cut off at the end): fixed-size moves and
  // a space written whether or not it is kept.
  d.text.resize(cap + kWordPad);
  d.starts.resize(n + 1);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r.s.data()) + r.pos;
  const unsigned char* const end = reinterpret_cast<const unsigned char*>(r.s.data()) + r.s.size();
  if (!spell_words(p, end, vocab.data(), nv, words.data(), counts.data(), n, d.text.data(), cap, d.starts.data()))
    bad("token ids or text length");
  d.text.resize(cap);
  d.starts[n] = static_cast<uint32_t>(cap + 1);
  r.pos = static_cast<size_t>(reinterpret_cast<const char*>(p) - r.s.data());
  if (r.left()) bad("trailing bytes");
  d.has_text = true;
}

void decode_payload(DecodedBlock& d, int method, std::string_view payload, uint64_t text_len) {
  const size_t n = d.n;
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
      if (cell_starts(t, d.starts.data(), n) != n) bad("cell count");
      d.starts[n] = static_cast<uint32_t>(t.size() + 1);
      d.has_text = true;
      return;
    }
    case M_DICT: {
      uint64_t nd = r.varint();
      if (nd == 0 || nd > kMaxDict || nd > r.left()) bad("dictionary size");
      d.dict.reserve(static_cast<size_t>(nd));
      for (uint64_t k = 0; k < nd; ++k) {
        std::string_view e = r.take(r.varint());
        if (e.find('\n') != std::string_view::npos) bad("line feed in cell");
        if (d.dict_text.size() + e.size() > MAX_BLOCK_TEXT) bad("dictionary size");
        d.dict.emplace_back(static_cast<uint32_t>(d.dict_text.size()), static_cast<uint32_t>(e.size()));
        d.dict_text.append(e);
      }
      uint8_t w = r.byte();
      if (w != 1 && w != 2) bad("code width");
      std::string_view planes = r.take(static_cast<uint64_t>(n) * w);
      if (r.left()) bad("trailing bytes");
      d.codes.resize(n);
      const unsigned char* p = reinterpret_cast<const unsigned char*>(planes.data());
      uint32_t top = 0;
      if (w == 1) {
        for (size_t i = 0; i < n; ++i) top = std::max(top, d.codes[i] = p[i]);
      } else {
        for (size_t i = 0; i < n; ++i) top = std::max(top, d.codes[i] = p[i] | static_cast<uint32_t>(p[n + i]) << 8);
      }
      if (top >= nd) bad("dictionary code");
      return;
    }
    case M_INT: {
      read_exceptions(r, d);
      size_t count = n - d.exc.size();
      if (d.exc.empty()) {
        d.ivals.resize(n);
        get_ivals(r, d.ivals.data(), count);
      } else {
        std::vector<int64_t> vals(count);
        get_ivals(r, vals.data(), count);
        d.ivals.assign(n, 0);
        for_numeric(d, [&](size_t i, size_t k) { d.ivals[i] = vals[k]; });
      }
      if (r.left()) bad("trailing bytes");
      return;
    }
    case M_DEC: {
      read_exceptions(r, d);
      size_t count = n - d.exc.size();
      uint8_t mode = r.byte();
      uint8_t s0 = r.byte();
      if (mode > 1 || s0 > 18) bad("decimal scale");
      std::string_view sc;
      if (mode == 1) {
        sc = r.take(count);
        for (char c : sc)
          if (static_cast<uint8_t>(c) > s0) bad("decimal scale");
      }
      if (d.exc.empty()) {
        // Every cell is a number: the values go to their places directly.
        d.ivals.resize(n);
        get_ivals(r, d.ivals.data(), count);
        if (r.left()) bad("trailing bytes");
        d.scales.resize(n);
        if (mode == 0) {
          std::fill(d.scales.begin(), d.scales.end(), s0);
          return;
        }
        for (size_t i = 0; i < n; ++i) {
          const int s = static_cast<uint8_t>(sc[i]);
          const int64_t p = pow10_i64(s0 - s);
          if (d.ivals[i] % p) bad("decimal value");
          d.ivals[i] /= p;
          d.scales[i] = static_cast<uint8_t>(s);
        }
        return;
      }
      std::vector<int64_t> vals(count);
      get_ivals(r, vals.data(), count);
      if (r.left()) bad("trailing bytes");
      d.ivals.assign(n, 0);
      d.scales.assign(n, 0);
      for_numeric(d, [&](size_t i, size_t k) {
        int64_t m = vals[k];
        int s = s0;
        if (mode == 1) {
          s = static_cast<uint8_t>(sc[k]);
          int64_t p = pow10_i64(s0 - s);
          if (m % p) bad("decimal value");
          m /= p;
        }
        d.ivals[i] = m;
        d.scales[i] = static_cast<uint8_t>(s);
      });
      return;
    }
    case M_MASK: {
      read_exceptions(r, d);
      size_t count = n - d.exc.size();
      TemplateHead h;
      read_template_head(r, h);
      d.tmpl.assign(h.tmpl);
      d.digit_pos.assign(h.pos, h.pos + h.ndig);
      const size_t ndig = h.ndig;
      d.chunks.assign((ndig + 17) / 18, std::vector<int64_t>(count));
      for (size_t c = 0; c < d.chunks.size(); ++c) {
        get_ivals(r, d.chunks[c].data(), count);
        int64_t limit = pow10_i64(static_cast<int>(std::min(c * 18 + 18, ndig) - c * 18));
        for (int64_t v : d.chunks[c])
          if (v < 0 || v >= limit) bad("template value");
      }
      if (r.left()) bad("trailing bytes");
      if (!d.exc.empty()) for_numeric(d, [&](size_t i, size_t k) { d.slot[i] = static_cast<uint32_t>(k); });
      return;
    }
    case M_WORDS: {
      decode_words(r, d, text_len);
      return;
    }
    case M_CLOCK: {
      read_exceptions(r, d);
      const size_t count = n - d.exc.size();
      TemplateHead h;
      read_clock_head(r, h);
      const std::string_view tmpl = h.tmpl;
      const uint64_t len = tmpl.size();
      const uint8_t* const pos = h.pos;
      const size_t ndig = h.ndig;
      thread_local std::vector<int64_t> vals;
      size_scratch(vals, count);
      get_ivals(r, vals.data(), count);
      if (r.left()) bad("trailing bytes");
      uint64_t total = count * len + (n - 1);
      for (const auto& e : d.exc) total += e.size();
      if (total != text_len) bad("text length");
      d.text.reserve(static_cast<size_t>(text_len));
      write_clock_cells(d, tmpl, pos, ndig - kClockDigits, vals.data());
      return;
    }
    default:
      bad("transform");
  }
}

}  // namespace

void DecodedBlock::reset() {
  method = M_TEXT;
  n = 0;
  has_text = false;
  text.clear();
  starts.clear();
  flags.clear();
  num.clear();
  slot.clear();
  exc.clear();
  ivals.clear();
  scales.clear();
  tmpl.clear();
  digit_pos.clear();
  chunks.clear();
  codes.clear();
  dict.clear();
  dict_text.clear();
}

DecodedBlock decode_block(std::string_view block, bool with_text, bool sealed) {
  DecodedBlock d;
  decode_block_into(block, with_text, d, sealed);
  return d;
}

namespace {

// A block's header fields and its transform payload.
struct OpenedBlock {
  int method = M_TEXT;
  uint64_t n = 0, text_len = 0;
  std::string_view payload;  // the stored bytes, or the calling thread's decompression buffer
};

// Checks the seal and the header of `block` and undoes its entropy stage.
// The payload stays valid until the calling thread opens its next block.
OpenedBlock open_block(std::string_view block, bool sealed) {
  if (block.empty()) bad("truncated");
  if (static_cast<uint8_t>(block[0]) & TAG_SEALED)
    block = unseal(block, "block");
  else if (sealed)
    bad("no checksum");
  Reader r{block};
  uint8_t tag = r.byte();
  int method = tag >> 4, ent = tag & 7;
  uint64_t n = r.varint();
  uint64_t text_len = r.varint();
  uint64_t payload_len = r.varint();
  if (n == 0 || n > MAX_BLOCK_CELLS || n - 1 > text_len) bad("cell count");
  if (text_len > MAX_BLOCK_TEXT || payload_len > MAX_BLOCK_PAYLOAD) bad("size");
  std::string_view body = block.substr(r.pos);
  // One growing buffer per thread: no fresh, zero-filled pages per block.
  // It is bounded: after one outsized block the next ordinary one gives the
  // memory back, so a long-lived worker thread does not keep it.
  constexpr uint64_t kKeepPayload = uint64_t{64} << 20;
  thread_local std::string payload;
  if (payload.capacity() > kKeepPayload && payload_len <= kKeepPayload) std::string().swap(payload);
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
      if (payload.size() < payload_len) payload.resize(static_cast<size_t>(payload_len));
      if (ent == entropy::E_ZSTD)
        entropy::zstd_decompress(body, payload.data(), static_cast<size_t>(payload_len));
      else
        entropy::lzma2_decompress(body, payload.data(), static_cast<size_t>(payload_len));
      pv = std::string_view(payload).substr(0, static_cast<size_t>(payload_len));
      break;
    default:
      bad("entropy stage");
  }
  return {method, n, text_len, pv};
}

}  // namespace

void decode_block_into(std::string_view block, bool with_text, DecodedBlock& d, bool sealed) {
  d.reset();
  const OpenedBlock ob = open_block(block, sealed);
  const uint64_t text_len = ob.text_len;
  d.n = static_cast<size_t>(ob.n);
  decode_payload(d, ob.method, ob.payload, text_len);
  if (!d.flags.empty()) {
    for (size_t i = 0; i < d.n; ++i) {
      if (!(d.flags[i] & F_MISSING)) continue;
      bool empty =
          d.has_text ? d.starts[i + 1] - 1 == d.starts[i]
                     : (d.method == M_DICT ? d.dict[d.codes[i]].second == 0 : !d.is_num(i) && d.exc[d.slot[i]].empty());
      if (!empty) bad("missing cell with text");
    }
  }
  if (with_text && !d.has_text) {
    // Built cell by cell, never past the declared length.
    d.text.reserve(static_cast<size_t>(text_len));
    d.starts.resize(d.n + 1);
    for (size_t i = 0; i < d.n; ++i) {
      if (i) d.text += '\n';
      d.starts[i] = static_cast<uint32_t>(d.text.size());
      d.append_cell(i, d.text);
      if (d.text.size() > text_len) bad("text length");
    }
    if (d.text.size() != text_len) bad("text length");
    d.starts[d.n] = static_cast<uint32_t>(d.text.size() + 1);
    d.has_text = true;
  }
}

std::string block_text(std::string_view block) { return std::move(decode_block(block).text); }

}  // namespace columns

// ---- cells picked by index --------------------------------------------------

namespace columns {

namespace {

// One flag section read in place.
struct FlagBits {
  uint8_t mode = 0;
  uint8_t bit = 0;
  const unsigned char* bm = nullptr;
  uint8_t at(size_t i) const {
    if (mode == 0) return 0;
    if (mode == 1) return bit;
    return (bm[i / 8] >> (i % 8) & 1) ? bit : 0;
  }
};

FlagBits read_flag_bits(Reader& r, size_t n, uint8_t bit) {
  FlagBits f;
  f.bit = bit;
  f.mode = r.byte();
  if (f.mode == 2)
    f.bm = reinterpret_cast<const unsigned char*>(r.take((n + 7) / 8).data());
  else if (f.mode > 2)
    bad("flag mode");
  return f;
}

template <int W>
uint64_t delta_sum(const unsigned char* p, size_t m, size_t from, size_t to) {
  uint64_t acc = 0;
  size_t i = from;
#if defined(__SSE2__)
  if constexpr (W == 1) {
    // A zigzag byte z stands for z >> 1 when even and -(z >> 1) - 1 when
    // odd: the sum is that of every z >> 1, less twice that of the odd
    // bytes' and their count, each summed sixteen bytes at a time.
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi8(1), seven = _mm_set1_epi8(0x7F);
    __m128i halves = zero, odd_halves = zero, odd = zero;
    for (; i + 16 <= to; i += 16) {
      const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i h = _mm_and_si128(_mm_srli_epi16(z, 1), seven);
      const __m128i o = _mm_and_si128(z, low);
      halves = _mm_add_epi64(halves, _mm_sad_epu8(h, zero));
      odd_halves = _mm_add_epi64(odd_halves, _mm_sad_epu8(_mm_and_si128(h, _mm_cmpeq_epi8(o, low)), zero));
      odd = _mm_add_epi64(odd, _mm_sad_epu8(o, zero));
    }
    alignas(16) uint64_t a[2], b[2], c[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), halves);
    _mm_store_si128(reinterpret_cast<__m128i*>(b), odd_halves);
    _mm_store_si128(reinterpret_cast<__m128i*>(c), odd);
    acc = a[0] + a[1] - 2 * (b[0] + b[1]) - (c[0] + c[1]);
  }
#endif
  for (; i < to; ++i) acc += static_cast<uint64_t>(unzz(gather<W>(p, m, i)));
  return acc;
}

// An integer value stream (as put_ivals writes it) read in place: values are
// taken where they lie (frame of reference) or summed up to (deltas), never
// unpacked as a whole. Values must be asked for in ascending order.
struct IntStream {
  bool delta = false;
  int64_t base = 0;
  int w = 0;
  size_t m = 0;  // stored values
  const unsigned char* p = nullptr;
  size_t at = 0;     // deltas summed into acc
  uint64_t acc = 0;  // value at index `at`

  uint64_t raw(size_t i) const {
    uint64_t u = 0;
    for (int b = 0; b < w; ++b) u |= static_cast<uint64_t>(p[static_cast<size_t>(b) * m + i]) << (8 * b);
    return u;
  }
  int64_t value(size_t k) {
    if (!delta) return static_cast<int64_t>(static_cast<uint64_t>(base) + raw(k));
    if (k > at) {
      switch (w) {
        case 0:
          break;
        case 1:
          acc += delta_sum<1>(p, m, at, k);
          break;
        case 2:
          acc += delta_sum<2>(p, m, at, k);
          break;
        case 3:
          acc += delta_sum<3>(p, m, at, k);
          break;
        case 4:
          acc += delta_sum<4>(p, m, at, k);
          break;
        default:
          for (size_t i = at; i < k; ++i) acc += static_cast<uint64_t>(unzz(raw(i)));
          break;
      }
      at = k;
    }
    return static_cast<int64_t>(acc);
  }
};

IntStream read_int_stream(Reader& r, size_t count) {
  IntStream s;
  if (count == 0) return s;
  uint8_t mode = r.byte();
  if (mode > 1) bad("integer mode");
  s.delta = mode == 1;
  s.base = r.svarint();
  s.acc = static_cast<uint64_t>(s.base);
  uint8_t w = r.byte();
  if (w > 8) bad("integer width");
  s.w = w;
  s.m = s.delta ? count - 1 : count;
  s.p = reinterpret_cast<const unsigned char*>(r.take(static_cast<uint64_t>(s.m) * w).data());
  return s;
}

// Walks the exception list beside ascending cell indices: for cell i, its
// exception text, or the index of its value among the numeric cells.
struct ExceptionWalk {
  const std::vector<Exception>& exc;
  size_t next = 0;
  const Exception* at(size_t i) {
    while (next < exc.size() && exc[next].pos < i) ++next;
    return next < exc.size() && exc[next].pos == i ? &exc[next] : nullptr;
  }
  size_t numeric_index(size_t i) const { return i - next; }  // valid after at(i) found none
};

// Set bits of x (without relying on a popcount instruction the target may lack).
inline size_t bit_count(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}


// The picked cells of a plain text payload: line feeds are counted 64 bytes
// at a time and located only around the picked cells. Every line feed is
// counted, so a wrong cell count is refused as a full decode refuses it.
void pick_text(std::string_view t, size_t n, const uint32_t* rows, size_t count, const FlagBits& missing,
               const PickedCell& emit) {
  const char* const base = t.data();
  const size_t size = t.size();
  // Line feed j ends cell j and starts cell j + 1.
  size_t k = 0;           // next picked cell
  bool have_begin = rows[0] == 0;
  size_t begin = 0;       // start of cell rows[k] once have_begin
  constexpr size_t kNone = SIZE_MAX;
  auto needed = [&]() -> size_t {
    if (k == count) return kNone;
    const size_t r = rows[k];
    if (!have_begin) return r - 1;
    return r + 1 < n ? r : kNone;  // the last cell ends with the text
  };
  auto cell_out = [&](size_t end) {
    const size_t r = rows[k];
    std::string_view c(base + begin, end - begin);
    if (missing.at(r) && !c.empty()) bad("missing cell with text");
    emit(k, c, missing.at(r));
  };
  auto found = [&](size_t pos) {
    if (!have_begin) {
      begin = pos + 1;
      have_begin = true;
      return;
    }
    cell_out(pos);
    ++k;
    have_begin = k < count && rows[k] == rows[k - 1] + 1;
    begin = pos + 1;
  };
  size_t seen = 0;  // line feeds before position p
  size_t need = needed();
  size_t p = 0;
  for (; p + 64 <= size; p += 64) {
    const uint64_t lfs = line_feeds64(base + p);
    const size_t c = bit_count(lfs);
    while (need != kNone && need < seen + c) {
      uint64_t mm = lfs;
      for (size_t s = need - seen; s; --s) mm &= mm - 1;
      found(p + static_cast<size_t>(__builtin_ctzll(mm)));
      need = needed();
    }
    seen += c;
  }
  for (; p < size; ++p) {
    if (base[p] != '\n') continue;
    if (seen == need) {
      found(p);
      need = needed();
    }
    ++seen;
  }
  if (seen + 1 != n) bad("cell count");
  if (k < count) {
    // Only the last cell can be left: it ends with the text.
    if (!have_begin || rows[k] + 1 != n) bad("cell count");
    cell_out(size);
  }
}

template <typename E>
constexpr E kPastVocab = E{1} << (sizeof(E) * 8 - 1);

// A words block's vocabulary as the walks past unpicked cells read it: one
// entry per id, its text length times two plus one for a word, and behind
// the last id one entry with only the top bit set that every id past the
// vocabulary is read as. Entries are 32 bits wide unless an entry's text
// reaches 2^30 bytes.
// With `reach` above nv, the entries from nv up to `reach` are that same
// entry, so that every id below `reach` can be looked up unchecked.
template <typename E>
void fill_walk_entries(const WordEntry* voc, uint64_t nv, std::vector<E>& out, uint64_t reach = 0) {
  const uint64_t size = std::max(nv + 1, reach);
  size_scratch(out, static_cast<size_t>(size));
  for (uint64_t k = 0; k < nv; ++k) out[k] = static_cast<E>(E{voc[k].len} << 1 | voc[k].word);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(nv), out.end(), kPastVocab<E>);
}

// The id a token starting at byte p[j] would have, for every j < n, where
// it is one or two bytes long; kIds2 where it is three bytes long (the
// byte behind the stream is read as 0). For a vocabulary of at most kIds2
// entries, where every three-byte id lies past the vocabulary.
inline void token_ids16(const unsigned char* p, size_t n, uint16_t* out) {
  size_t j = 0;
#if defined(__SSE2__)
  // Lane k of the interleaved bytes is p[j + k] << 8 | p[j + k + 1]: the
  // first byte's two top bits pick a three-byte id, a two-byte id (the low
  // 14 bits plus kIds1) or a one-byte one (the high byte).
  const __m128i low14 = _mm_set1_epi16(0x3FFF), base = _mm_set1_epi16(static_cast<int16_t>(kIds1));
  const __m128i three_top = _mm_set1_epi16(3), past = _mm_set1_epi16(static_cast<int16_t>(kIds2));
  auto ids = [&](__m128i w) {
    const __m128i two = _mm_srai_epi16(w, 15);
    const __m128i three = _mm_cmpeq_epi16(_mm_srli_epi16(w, 14), three_top);
    const __m128i id = _mm_or_si128(_mm_and_si128(two, _mm_add_epi16(_mm_and_si128(w, low14), base)),
                                    _mm_andnot_si128(two, _mm_srli_epi16(w, 8)));
    return _mm_or_si128(_mm_andnot_si128(three, id), _mm_and_si128(three, past));
  };
  for (; j + 17 <= n; j += 16) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), ids(_mm_unpacklo_epi8(b1, b0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 8), ids(_mm_unpackhi_epi8(b1, b0)));
  }
#endif
  for (; j < n; ++j) {
    const uint32_t b0 = p[j], b1 = j + 1 < n ? p[j + 1] : 0;
    out[j] = static_cast<uint16_t>(b0 < 0x80 ? b0 : b0 < 0xC0 ? kIds1 + ((b0 & 0x3F) << 8 | b1) : kIds2);
  }
}

// Eight per-token bytes at p as one little-endian word.
inline uint64_t load64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The words among `total` per-token bytes (bit 0 set) and the adjacent pairs
// of two words, eight tokens at a time.
void count_words(const uint8_t* tok, uint64_t total, uint64_t& words, uint64_t& pairs) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  uint64_t w = 0, pr = 0, t = 0;
  // Each byte of the masks is 0 or 1, so the multiply sums the eight of them
  // into the top byte.
  for (; t + 9 <= total; t += 8) {
    const uint64_t x = load64(tok + t) & kOnes, y = load64(tok + t + 1) & kOnes;
    w += (x * kOnes) >> 56;
    pr += ((x & y) * kOnes) >> 56;
  }
  for (; t < total; ++t) {
    w += tok[t] & 1;
    if (t + 1 < total) pr += tok[t] & tok[t + 1] & 1;
  }
  words = w;
  pairs = pr;
}

// Walks the token ids of cells [from, to) without spelling them, adding the
// length of their text (line feeds left out) to `o`; false on damage (an id
// past the stream or the vocabulary). The tokens are walked as one run,
// without a loop per cell whose end (a few tokens in) would be mispredicted:
// each token adds its vocabulary entry to one sum and leaves the entry's low
// byte behind, from which the words and the implied spaces between two words
// are counted afterwards, eight tokens at a time; the pairs that straddle
// two cells are then taken out again. `o` cannot overflow: there are at most
// 2^31 tokens of at most 2^31 bytes each.
//
// With `ids16` (token_ids16 of the stream), `steps4` (token_id_steps4) and
// `lw` holding an entry for every id up to kIds2, four tokens are taken a
// step, their ids looked up where they were worked out beforehand,
// unchecked.
template <typename E>
bool walk_tokens(const unsigned char*& pp, const unsigned char* end, const uint8_t* steps, const E* lw, uint64_t nv,
                 const int64_t* counts, size_t from, size_t to, uint64_t& o, const uint16_t* ids16 = nullptr,
                 const uint8_t* steps4 = nullptr) {
  uint64_t total = 0;  // counts are checked: each at least 0, their sum at most the text length
  for (size_t i = from; i < to; ++i) total += static_cast<uint64_t>(counts[i]);
  thread_local std::vector<uint8_t> tok_tl;  // per token: its entry's low byte (bit 0: a word)
  size_scratch(tok_tl, static_cast<size_t>(total) + 8);
  uint8_t* const tok = tok_tl.data();
  uint64_t sum = 0;
  E seen = 0;  // every entry read, or-ed: the top bit tells an id past the vocabulary
  auto count = [&](uint64_t t, uint64_t id) {
    const E e = lw[id < nv ? id : nv];
    sum += e;
    seen |= e;
    tok[t] = static_cast<uint8_t>(e);
  };
  // While four bytes are at hand, a token's id is the big-endian word there
  // shifted down to its length, less the base of ids of that length; the
  // token after next starts steps[j] >> 2 bytes on, one load and one add
  // that are all each pair of tokens waits for.
  static constexpr uint8_t kShift[4] = {0, 24, 16, 8};
  static constexpr uint32_t kSub[4] = {0, 0, 0x8000 - kIds1, 0xC00000 - kIds2};
  const unsigned char* const s = pp;
  const size_t bytes = static_cast<size_t>(end - s);
  auto id_at = [&](size_t at, uint32_t len) {
    uint32_t w;
    std::memcpy(&w, s + at, 4);
    return (__builtin_bswap32(w) >> kShift[len]) - kSub[len];
  };
  size_t j = 0;
  uint64_t t = 0;
  // Four tokens a step while all four lie inside the stream (a token
  // takes at most three bytes): the next step's start is one load and one
  // add away, and the two pairs' starts are read beside it.
  while (steps4 && total - t >= 4 && j + 12 <= bytes) {
    const uint64_t stop = t + 4 * std::min<uint64_t>((total - t) / 4, (bytes - 12 - j) / 12 + 1);
    for (; t < stop; t += 4) {
      const uint32_t a = steps[j];
      const size_t j2 = j + (a >> 2);
      const uint32_t b = steps[j2];
      const E e0 = lw[ids16[j]], e1 = lw[ids16[j + (a & 3)]];
      const E e2 = lw[ids16[j2]], e3 = lw[ids16[j2 + (b & 3)]];
      sum += uint64_t{e0} + e1 + e2 + e3;
      seen |= e0 | e1 | e2 | e3;
      tok[t] = static_cast<uint8_t>(e0);
      tok[t + 1] = static_cast<uint8_t>(e1);
      tok[t + 2] = static_cast<uint8_t>(e2);
      tok[t + 3] = static_cast<uint8_t>(e3);
      j += steps4[j];
    }
  }
  // Two tokens a step while both have four bytes at hand: a token takes at
  // most three bytes, so the pairs of this many steps start seven bytes
  // short of the end at the latest.
  while (total - t >= 2 && j + 7 <= bytes) {
    const uint64_t stop = t + 2 * std::min<uint64_t>((total - t) / 2, (bytes - 7 - j) / 6 + 1);
    for (; t < stop; t += 2) {
      const uint32_t st = steps[j];
      const uint32_t l0 = st & 3, l01 = st >> 2;
      count(t, id_at(j, l0));
      count(t + 1, id_at(j + l0, l01 - l0));
      j += l01;
    }
  }
  for (; t < total && j + 4 <= bytes; ++t) {
    const uint32_t len = steps[j] & 3;
    count(t, id_at(j, len));
    j += len;
  }
  const unsigned char* p = s + j;
  for (; t < total; ++t) {
    uint64_t id;
    if (!next_id(p, end, id)) return false;
    count(t, id);
  }
  if (seen & kPastVocab<E>) return false;
  uint64_t words = 0, pairs = 0;
  count_words(tok, total, words, pairs);
  uint64_t first = 0;  // first token of cell i
  for (size_t i = from; i < to; ++i) {
    const uint64_t c = static_cast<uint64_t>(counts[i]);
    if (first > 0 && c > 0) pairs -= tok[first - 1] & tok[first] & 1;
    first += c;
  }
  pp = p;
  // Every entry is twice its length plus its word bit.
  o += (sum - words) / 2 + pairs;
  return true;
}

// The picked cells of a words payload (at the token ids): the token stream
// is walked for every cell, as a full decode checks it, but only picked
// cells are spelled.
void pick_words(Reader& r, size_t n, uint64_t text_len, const uint32_t* rows, size_t count, const FlagBits& missing,
                const std::function<uint8_t(size_t)>& flags, const PickedCell& emit) {
  thread_local std::vector<WordEntry> vocab_tl;
  thread_local std::string words_tl;
  thread_local std::vector<int64_t> counts_tl;
  const uint64_t longest = read_words_head(r, n, text_len, vocab_tl, words_tl, counts_tl);
  // Local views: the walks below must not reload them through the thread's
  // storage on every token.
  const WordEntry* const voc = vocab_tl.data();
  const uint64_t nv = vocab_tl.size();
  const char* const vt = words_tl.data();
  const int64_t* const counts = counts_tl.data();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r.s.data()) + r.pos;
  const unsigned char* const end = reinterpret_cast<const unsigned char*>(r.s.data()) + r.s.size();
  auto damaged = [] { bad("token ids or text length"); };
  // The length of a token id starting at each byte of the stream (one pass
  // the compiler vectorises), for the walks past cells not picked.
  thread_local std::vector<uint8_t> id_len_tl;
  const size_t stream_bytes = static_cast<size_t>(end - p);
  size_scratch(id_len_tl, stream_bytes + kStepPad);
  uint8_t* const id_len = id_len_tl.data();
  token_id_lengths(p, stream_bytes, id_len);
  std::memset(id_len + stream_bytes, 0, kStepPad);
  token_id_steps(id_len, stream_bytes);
  const unsigned char* const ids = p;
  thread_local std::vector<uint32_t> lw32_tl;
  thread_local std::vector<uint64_t> lw64_tl;
  const bool narrow = longest < (uint64_t{1} << 30);
  // A vocabulary of at most kIds2 entries (the common case) has no valid
  // three-byte id: every token's id is worked out beforehand, 16 bytes at a
  // time, and a three-byte one is read as past the vocabulary.
  thread_local std::vector<uint16_t> ids16_tl;
  const uint16_t* ids16 = nullptr;
  thread_local std::vector<uint8_t> steps4_tl;
  const uint8_t* steps4 = nullptr;
  if (narrow && nv <= kIds2) {
    size_scratch(ids16_tl, stream_bytes + 1);
    token_ids16(p, stream_bytes, ids16_tl.data());
    ids16 = ids16_tl.data();
    size_scratch(steps4_tl, stream_bytes + 1);
    token_id_steps4(id_len, stream_bytes, steps4_tl.data());
    steps4 = steps4_tl.data();
    fill_walk_entries(voc, nv, lw32_tl, kIds2 + 1);
  } else if (narrow) {
    fill_walk_entries(voc, nv, lw32_tl);
  } else {
    fill_walk_entries(voc, nv, lw64_tl);
  }
  const uint32_t* const lw32 = lw32_tl.data();
  const uint64_t* const lw64 = lw64_tl.data();
  auto walk = [&](size_t from, size_t to, uint64_t& o) {
    const size_t at = static_cast<size_t>(p - ids);
    const uint8_t* const lens = id_len + at;
    return narrow ? walk_tokens(p, end, lens, lw32, nv, counts, from, to, o, ids16 ? ids16 + at : nullptr,
                                ids16 ? steps4 + at : nullptr)
                  : walk_tokens(p, end, lens, lw64, nv, counts, from, to, o);
  };
  uint64_t o = n - 1;  // text length so far: every line feed, then the tokens
  std::string cell;
  size_t i = 0;  // next cell to walk
  for (size_t k = 0; k < count; ++k) {
    const size_t want = rows[k];
    if (!walk(i, want, o) || o > text_len) damaged();
    cell.clear();
    uint32_t prev_word = 0;
    for (int64_t t = counts[want]; t > 0; --t) {
      uint64_t id;
      if (!next_id(p, end, id) || id >= nv) damaged();
      const WordEntry e = voc[id];
      const uint32_t space = prev_word & e.word;
      o += e.len + space;
      // Checked before the cell grows: it never holds more than the block's text.
      if (o > text_len) damaged();
      if (space) cell += ' ';
      cell.append(vt + e.off, e.len);
      prev_word = e.word;
    }
    if (missing.at(want) && !cell.empty()) bad("missing cell with text");
    emit(k, cell, flags(want));
    i = want + 1;
  }
  if (!walk(i, n, o)) damaged();
  if (o != text_len) damaged();
  if (p != end) bad("trailing bytes");
}

}  // namespace

uint64_t pick_cells(std::string_view block, bool sealed, const uint32_t* rows, size_t count, bool& any_flags,
                    const PickedCell& emit) {
  const OpenedBlock ob = open_block(block, sealed);
  const size_t n = static_cast<size_t>(ob.n);
  for (size_t k = 0; k < count; ++k)
    if (rows[k] >= n || (k && rows[k] <= rows[k - 1])) throw std::out_of_range("qcolumnar: picked cell outside the block");
  Reader r{ob.payload};
  const FlagBits quoted = read_flag_bits(r, n, F_QUOTED);
  const FlagBits missing = read_flag_bits(r, n, F_MISSING);
  any_flags = quoted.mode != 0 || missing.mode != 0;
  auto flags = [&](size_t i) { return static_cast<uint8_t>(quoted.at(i) | missing.at(i)); };
  std::string scratch;
  switch (ob.method) {
    case M_TEXT: {
      std::string_view t = r.take(r.left());
      if (t.size() != ob.text_len) bad("text length");
      if (count == 0) {
        std::vector<uint32_t> starts(n + 1);  // only the cell count is checked
        if (cell_starts(t, starts.data(), n) != n) bad("cell count");
        return n;
      }
      pick_text(t, n, rows, count, missing, [&](size_t k, std::string_view c, uint8_t) { emit(k, c, flags(rows[k])); });
      return n;
    }
    case M_DICT: {
      uint64_t nd = r.varint();
      if (nd == 0 || nd > kMaxDict || nd > r.left()) bad("dictionary size");
      std::vector<std::string_view> dict(static_cast<size_t>(nd));
      uint64_t dict_bytes = 0;
      for (auto& e : dict) {
        e = r.take(r.varint());
        if (e.find('\n') != std::string_view::npos) bad("line feed in cell");
        dict_bytes += e.size();
        if (dict_bytes > MAX_BLOCK_TEXT) bad("dictionary size");
      }
      uint8_t w = r.byte();
      if (w != 1 && w != 2) bad("code width");
      const unsigned char* p = reinterpret_cast<const unsigned char*>(r.take(static_cast<uint64_t>(n) * w).data());
      if (r.left()) bad("trailing bytes");
      auto code = [&](size_t i) { return w == 1 ? uint32_t{p[i]} : (p[i] | static_cast<uint32_t>(p[n + i]) << 8); };
      // Every code is checked, as a full decode checks them (one loop per
      // width, so that it runs on whole vectors).
      uint32_t top = 0;
      if (w == 1) {
        top = max_byte(p, n);
      } else {
        const unsigned char hi = max_byte(p + n, n);
        unsigned char lo = 0;
        for (size_t i = 0; i < n; ++i)
          if (p[n + i] == hi) lo = std::max(lo, p[i]);
        top = uint32_t{lo} | uint32_t{hi} << 8;
      }
      if (top >= nd) bad("dictionary code");
      for (size_t k = 0; k < count; ++k) {
        const size_t i = rows[k];
        std::string_view c = dict[code(i)];
        if (missing.at(i) && !c.empty()) bad("missing cell with text");
        emit(k, c, flags(i));
      }
      return n;
    }
    case M_INT:
    case M_DEC:
    case M_MASK:
    case M_CLOCK: {
      const std::vector<Exception> exc = get_exceptions(r, n);
      const size_t numeric = n - exc.size();
      uint8_t mode = 0, s0 = 0;
      std::string_view sc;
      std::string tmpl;
      std::vector<uint8_t> digit_pos;
      std::vector<IntStream> streams;
      if (ob.method == M_DEC) {
        mode = r.byte();
        s0 = r.byte();
        if (mode > 1 || s0 > 18) bad("decimal scale");
        if (mode == 1) {
          sc = r.take(numeric);
          for (char c : sc)
            if (static_cast<uint8_t>(c) > s0) bad("decimal scale");
        }
      }
      TemplateHead clock;
      if (ob.method == M_CLOCK) {
        read_clock_head(r, clock);
        streams.push_back(read_int_stream(r, numeric));
        uint64_t total = numeric * clock.tmpl.size() + (n - 1);
        for (const auto& e : exc) total += e.text.size();
        if (total != ob.text_len) bad("text length");
      } else if (ob.method == M_MASK) {
        TemplateHead h;
        read_template_head(r, h);
        tmpl.assign(h.tmpl);
        digit_pos.assign(h.pos, h.pos + h.ndig);
        for (size_t c = 0; c < (digit_pos.size() + 17) / 18; ++c) streams.push_back(read_int_stream(r, numeric));
      } else {
        streams.push_back(read_int_stream(r, numeric));
      }
      if (r.left()) bad("trailing bytes");
      ClockRange clock_range(ob.method == M_CLOCK ? clock.ndig - kClockDigits : 0);
      ExceptionWalk walk{exc};
      for (size_t k = 0; k < count; ++k) {
        const size_t i = rows[k];
        if (const Exception* e = walk.at(i)) {
          if (missing.at(i) && !e->text.empty()) bad("missing cell with text");
          emit(k, e->text, flags(i));
          continue;
        }
        if (missing.at(i)) bad("missing cell with text");
        const size_t v = walk.numeric_index(i);
        scratch.clear();
        if (ob.method == M_INT) {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, streams[0].value(v));
          scratch.append(buf, res.ptr);
        } else if (ob.method == M_DEC) {
          int64_t mant = streams[0].value(v);
          int s = s0;
          if (mode == 1) {
            s = static_cast<uint8_t>(sc[v]);
            const int64_t pw = pow10_i64(s0 - s);
            if (mant % pw) bad("decimal value");
            mant /= pw;
          }
          append_fixed(scratch, mant, s);
        } else if (ob.method == M_CLOCK) {
          scratch.assign(clock.tmpl);
          put_clock_digits(clock_range, clock.pos, clock.ndig - kClockDigits, streams[0].value(v), scratch.data());
        } else {
          scratch = tmpl;
          const size_t ndig = digit_pos.size();
          for (size_t c = 0; c < streams.size(); ++c) {
            int64_t x = streams[c].value(v);
            const size_t lo = c * 18, hi = std::min(lo + 18, ndig);
            if (x < 0 || x >= pow10_i64(static_cast<int>(hi - lo))) bad("template value");
            for (size_t j = hi; j-- > lo;) {
              scratch[digit_pos[j]] = static_cast<char>('0' + x % 10);
              x /= 10;
            }
          }
        }
        emit(k, scratch, flags(i));
      }
      return n;
    }
    case M_WORDS:
      pick_words(r, n, ob.text_len, rows, count, missing, flags, emit);
      return n;
    default: {
      // A transform without its own picking: decoded in full.
      DecodedBlock d;
      d.n = n;
      decode_payload(d, ob.method, ob.payload, ob.text_len);
      for (size_t k = 0; k < count; ++k) {
        const size_t i = rows[k];
        std::string_view c = d.cell_text(i, scratch);
        if ((d.flag(i) & F_MISSING) && !c.empty()) bad("missing cell with text");
        emit(k, c, d.flag(i));
      }
      any_flags = !d.flags.empty();
      return n;
    }
  }
}

}  // namespace columns
