#include "codecs/columns/rows_out.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/errors.h"

namespace columns {

namespace {

[[noreturn]] void too_large() { throw vq9::VQ9Error("qcolumnar: result chunk too large"); }

// "00" to "99", two characters each.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal digits of v (1 for 0).
int digit_count(uint64_t v) {
  int d = 1;
  for (; v >= 10; v /= 10) ++d;
  return d;
}

// The `width` decimal digits of v (which has no more) written at p, two at a time.
inline void put_digits(char* p, int width, uint64_t v) {
  int j = width;
  for (; j >= 2; j -= 2, v /= 100) std::memcpy(p + j - 2, kPairs + (v % 100) * 2, 2);
  if (j) p[0] = static_cast<char>('0' + v);
}

// Copies the views cell(rows[lo..hi)) back to back into `out`.
template <class CellOf>
void copy_cells(const std::vector<uint32_t>& rows, size_t lo, size_t hi, vq9::ResultColumn::Chunk& out,
                CellOf cell_of) {
  uint64_t bytes = 0;
  for (size_t k = lo; k < hi; ++k) bytes += cell_of(rows[k]).size();
  if (bytes > UINT32_MAX) too_large();
  out.text.resize(static_cast<size_t>(bytes));
  out.ends.resize(hi - lo);
  char* dst = out.text.data();
  uint32_t at = 0;
  for (size_t k = lo; k < hi; ++k) {
    const std::string_view c = cell_of(rows[k]);
    std::memcpy(dst + at, c.data(), c.size());
    at += static_cast<uint32_t>(c.size());
    out.ends[k - lo] = at;
  }
}

// Dictionary cells when every entry is at most kSlot bytes: each entry is
// put in a slot of its own, and every cell is one copy of a whole slot
// (the bytes past the entry are overwritten by the next cell, or cut off).
// False when an entry is longer.
bool copy_short_entries(const DecodedBlock& b, const std::vector<uint32_t>& rows, size_t lo, size_t hi,
                        vq9::ResultColumn::Chunk& out) {
  constexpr size_t kSlot = 16;
  const size_t nd = b.dict.size();
  std::vector<char> slots(nd * kSlot);
  std::vector<uint8_t> lens(nd);
  for (size_t k = 0; k < nd; ++k) {
    const std::string_view e = b.dict_entry(k);
    if (e.size() > kSlot) return false;
    std::memcpy(slots.data() + k * kSlot, e.data(), e.size());
    lens[k] = static_cast<uint8_t>(e.size());
  }
  uint64_t bytes = 0;
  for (size_t k = lo; k < hi; ++k) bytes += lens[b.codes[rows[k]]];
  if (bytes > UINT32_MAX) too_large();
  out.text.resize(static_cast<size_t>(bytes) + kSlot);
  out.ends.resize(hi - lo);
  char* dst = out.text.data();
  uint32_t at = 0;
  for (size_t k = lo; k < hi; ++k) {
    const uint32_t code = b.codes[rows[k]];
    std::memcpy(dst + at, slots.data() + size_t{code} * kSlot, kSlot);
    at += lens[code];
    out.ends[k - lo] = at;
  }
  out.text.resize(static_cast<size_t>(bytes));
  return true;
}

// Integer cells rows[lo..hi) when all are non-negative and of one number
// of digits: every cell is `width` bytes. Cells whose value shares all but
// the last four digits with the cell before (neighbours in a sorted column)
// are those leading digits, copied whole from a buffer that only changes
// when they do, and four digits written as one word.
bool copy_same_width_ints(const DecodedBlock& b, const std::vector<uint32_t>& rows, size_t lo, size_t hi,
                          vq9::ResultColumn::Chunk& out) {
  if (hi == lo) return false;
  int64_t mn = INT64_MAX, mx = INT64_MIN;
  for (size_t k = lo; k < hi; ++k) {
    const int64_t v = b.ivals[rows[k]];
    mn = std::min(mn, v);
    mx = std::max(mx, v);
  }
  if (mn < 0) return false;
  const int width = digit_count(static_cast<uint64_t>(mx));
  if (digit_count(static_cast<uint64_t>(mn)) != width) return false;
  const size_t w = static_cast<size_t>(width);
  if ((hi - lo) * w > UINT32_MAX) too_large();
  // Room to spare behind the last cell for whole-buffer copies (cut off at the end).
  constexpr size_t kHead = 24;
  out.text.resize((hi - lo) * w + kHead);
  out.ends.resize(hi - lo);
  char* p = out.text.data();
  if (width < 5) {
    for (size_t k = lo; k < hi; ++k, p += w) {
      put_digits(p, width, static_cast<uint64_t>(b.ivals[rows[k]]));
      out.ends[k - lo] = static_cast<uint32_t>((k - lo + 1) * w);
    }
  } else {
    char head[kHead] = {};  // the leading width - 4 digits of the cell before
    uint64_t head_value = UINT64_MAX;
    for (size_t k = lo; k < hi; ++k, p += w) {
      const uint64_t v = static_cast<uint64_t>(b.ivals[rows[k]]);
      const uint64_t top = v / 10000, low = v % 10000;
      if (top == head_value) {
        std::memcpy(p, head, kHead);
        // Straight into the cell: a word put together on the stack first
        // would wait for its halves to be stored before it could be read.
        std::memcpy(p + w - 4, kPairs + low / 100 * 2, 2);
        std::memcpy(p + w - 2, kPairs + low % 100 * 2, 2);
      } else {
        put_digits(p, width, v);
        put_digits(head, width - 4, top);
        head_value = top;
      }
      out.ends[k - lo] = static_cast<uint32_t>((k - lo + 1) * w);
    }
  }
  out.text.resize((hi - lo) * w);
  return true;
}

}  // namespace

void fill_chunk(const DecodedBlock& b, const std::vector<uint32_t>& rows, size_t lo, size_t hi,
                vq9::ResultColumn::Chunk& out, bool mark_missing) {
  out.text.clear();
  out.ends.clear();
  out.missing.clear();
  if (mark_missing && !b.flags.empty()) {
    out.missing.resize(hi - lo);
    for (size_t k = lo; k < hi; ++k) out.missing[k - lo] = (b.flag(rows[k]) & F_MISSING) ? 1 : 0;
  }
  if (b.has_text) {
    copy_cells(rows, lo, hi, out, [&b](uint32_t r) { return b.cell(r); });
    return;
  }
  if (b.method == M_DICT) {
    if (copy_short_entries(b, rows, lo, hi, out)) return;
    copy_cells(rows, lo, hi, out, [&b](uint32_t r) { return b.dict_entry(b.codes[r]); });
    return;
  }
  out.ends.resize(hi - lo);
  if (b.method == M_INT && b.num.empty()) {
    if (copy_same_width_ints(b, rows, lo, hi, out)) return;
    // Every cell is an integer: its decimal text, written in place.
    constexpr size_t kMaxDigits = 20;  // "-9223372036854775808"
    out.text.resize((hi - lo) * kMaxDigits);
    char* const base = out.text.data();
    char* p = base;
    for (size_t k = lo; k < hi; ++k) {
      p = std::to_chars(p, p + kMaxDigits, b.ivals[rows[k]]).ptr;
      out.ends[k - lo] = static_cast<uint32_t>(p - base);
    }
    out.text.resize(static_cast<size_t>(p - base));
    return;
  }
  if (b.method == M_MASK && b.num.empty() && !b.tmpl.empty()) {
    // Every cell is the template with its digits filled in: all of one
    // length, written in place two digits at a time.
    const size_t len = b.tmpl.size(), ndig = b.digit_pos.size();
    if ((hi - lo) * len > UINT32_MAX) too_large();
    out.text.resize((hi - lo) * len);
    char* p = out.text.data();
    for (size_t k = lo; k < hi; ++k, p += len) {
      std::memcpy(p, b.tmpl.data(), len);
      const size_t slot = rows[k];
      for (size_t c = 0; c < b.chunks.size(); ++c) {
        uint64_t v = static_cast<uint64_t>(b.chunks[c][slot]);
        const size_t first = c * 18;
        size_t j = std::min(first + 18, ndig);
        for (; j >= first + 2; j -= 2, v /= 100) {
          const char* d = kPairs + (v % 100) * 2;
          p[b.digit_pos[j - 1]] = d[1];
          p[b.digit_pos[j - 2]] = d[0];
        }
        if (j > first) p[b.digit_pos[first]] = static_cast<char>('0' + v % 10);
      }
      out.ends[k - lo] = static_cast<uint32_t>((k - lo + 1) * len);
    }
    return;
  }
  for (size_t k = lo; k < hi; ++k) {
    b.append_cell(rows[k], out.text);
    if (out.text.size() > UINT32_MAX) too_large();
    out.ends[k - lo] = static_cast<uint32_t>(out.text.size());
  }
}

uint64_t pick_chunks(std::string_view block, bool sealed, const std::vector<uint32_t>& rows, size_t part_rows,
                     std::vector<vq9::ResultColumn::Chunk>& parts, bool mark_missing) {
  part_rows = std::max<size_t>(part_rows, 1);
  parts.resize((rows.size() + part_rows - 1) / part_rows);
  for (size_t q = 0; q < parts.size(); ++q) {
    auto& c = parts[q];
    c.text.clear();
    c.ends.clear();
    c.missing.clear();
    const size_t cells = std::min(part_rows, rows.size() - q * part_rows);
    c.ends.reserve(cells);
    if (mark_missing) c.missing.reserve(cells);
  }
  bool any_flags = false;
  const uint64_t n = pick_cells(block, sealed, rows.data(), rows.size(), any_flags,
                                [&](size_t k, std::string_view text, uint8_t flags) {
                                  auto& c = parts[k / part_rows];
                                  if (text.size() > UINT32_MAX - c.text.size()) too_large();
                                  c.text.append(text);
                                  c.ends.push_back(static_cast<uint32_t>(c.text.size()));
                                  if (mark_missing) c.missing.push_back((flags & F_MISSING) ? 1 : 0);
                                });
  if (!mark_missing || !any_flags)
    for (auto& c : parts) c.missing.clear();
  return n;
}

void mask_rows(const std::vector<uint8_t>& mask, size_t from, std::vector<uint32_t>& rows) {
  const size_t n = mask.size();
  size_t i = from;
  // Eight mask bytes at a time: most words of a selective scan are all zero.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, mask.data() + i, 8);
    if (w == 0) continue;
    for (size_t k = 0; k < 8; ++k)
      if (mask[i + k]) rows.push_back(static_cast<uint32_t>(i + k));
  }
  for (; i < n; ++i)
    if (mask[i]) rows.push_back(static_cast<uint32_t>(i));
}

ScanColumns scan_columns(const vq9::Projection& select, uint64_t ncols, const NormPredicates& preds,
                         std::string_view codec) {
  ScanColumns sc;
  if (select) {
    for (int64_t c : *select) {
      if (c < 0 || static_cast<uint64_t>(c) >= ncols)
        throw std::out_of_range(std::string(codec) + ": column index " + std::to_string(c) + " out of range (" +
                                std::to_string(ncols) + " columns)");
      sc.proj.push_back(static_cast<size_t>(c));
    }
  } else {
    for (uint64_t c = 0; c < ncols; ++c) sc.proj.push_back(static_cast<size_t>(c));
  }
  for (const auto& pr : preds) sc.first.push_back(static_cast<size_t>(pr.first));
  std::sort(sc.first.begin(), sc.first.end());
  sc.first.erase(std::unique(sc.first.begin(), sc.first.end()), sc.first.end());
  for (size_t c : sc.proj)
    if (!std::binary_search(sc.first.begin(), sc.first.end(), c)) sc.later.push_back(c);
  std::sort(sc.later.begin(), sc.later.end());
  sc.later.erase(std::unique(sc.later.begin(), sc.later.end()), sc.later.end());
  sc.last_use.assign(sc.proj.size(), 1);
  for (size_t k = 0; k < sc.proj.size(); ++k)
    for (size_t j = k + 1; j < sc.proj.size(); ++j)
      if (sc.proj[j] == sc.proj[k]) sc.last_use[k] = 0;
  return sc;
}

size_t ScanColumns::position(size_t c) const {
  auto it = std::lower_bound(first.begin(), first.end(), c);
  if (it != first.end() && *it == c) return static_cast<size_t>(it - first.begin());
  return first.size() + static_cast<size_t>(std::lower_bound(later.begin(), later.end(), c) - later.begin());
}

}  // namespace columns
