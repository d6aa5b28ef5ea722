// The scan side of column blocks: predicates compared on the typed form of a
// block agree with the same predicates read from the cell text, and result
// cells copied from the typed form, or picked from the undecoded block, are
// the cells' text.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/columns/block.h"
#include "codecs/columns/numeric.h"
#include "codecs/columns/predicate.h"
#include "codecs/columns/rows_out.h"
#include "common/errors.h"
#include "common/varint.h"

namespace columns {
namespace {

struct Cell {
  std::string text;
  uint8_t flags = 0;
};

ColumnCells cells_of(const std::vector<Cell>& cells) {
  ColumnCells c;
  for (const auto& x : cells) c.add(x.text, x.flags);
  return c;
}

// Decimal cells: two places (the usual price column), mixed scales,
// mantissas on both sides of 2^53, and cells that are not fixed-point
// numbers (exceptions, NULL-like texts, missing and quoted cells).
std::vector<std::vector<Cell>> decimal_columns() {
  std::vector<std::vector<Cell>> out;
  std::mt19937_64 rng(3);
  std::vector<Cell> prices;
  for (int i = 0; i < 4000; ++i) {
    const int64_t cents = static_cast<int64_t>(rng() % 30000) - 2000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(std::llabs(cents) / 100),
                  static_cast<long long>(std::llabs(cents) % 100));
    prices.push_back({buf});
  }
  // Values on the bounds the table below uses, and their neighbours.
  for (const char* s : {"100.00", "120.00", "99.99", "120.01", "0.10", "0.30", "0.20", "-0.50", "0.00"})
    prices[rng() % prices.size()] = {s};
  out.push_back(prices);
  // Every cell a number, one of them with a mantissa past 2^53.
  std::vector<Cell> wide = prices;
  wide[wide.size() / 2] = {"123456789012.345678"};
  out.push_back(wide);
  std::vector<Cell> odd = prices;
  odd.resize(600);
  const std::vector<Cell> specials = {
      {"1e5"},          {"n/a"},        {"", F_MISSING},         {"NULL"},     {"null"},       {"NaN"},
      {"inf"},          {"-inf"},       {"120", F_QUOTED},       {"100.5"},    {"0.3"},        {"7"},
      {"-0.125"},       {"100.000"},    {"9007199254740.993"},   {"9007199254740.992"},        {"123456789012.345678"},
      {"-99999999999999.9999"},         {" 110.00"},             {"110.00 "},  {"+110.00"},    {"1_10.00"},
      {"110.0000000000000001"},         {"0.1000000000000000055511151231257827"}};
  for (size_t k = 0; k < specials.size(); ++k) odd[7 + k * 19] = specials[k];
  out.push_back(odd);
  std::vector<Cell> scales;
  for (int i = 0; i < 500; ++i) {
    const int s = static_cast<int>(rng() % 7);
    std::string t = std::to_string(rng() % 200000);
    if (s) {
      while (t.size() <= static_cast<size_t>(s)) t.insert(0, "0");
      t.insert(t.size() - static_cast<size_t>(s), ".");
    }
    if (rng() % 5 == 0) t.insert(0, "-");
    scales.push_back({t});
  }
  out.push_back(scales);
  return out;
}

TEST(ColumnsScan, DecimalRangesOnMantissasMatchTheCellText) {
  struct Bounds {
    double lo, hi;
  };
  const std::vector<Bounds> table = {
      {100, 120},
      {0.1, 0.3},  // neither bound is exact in binary
      {0.30000000000000004, 1e300},
      {std::nextafter(100.0, 200.0), std::nextafter(120.0, 0.0)},  // strict bounds as the query language makes them
      {-HUGE_VAL, -0.5},
      {-HUGE_VAL, HUGE_VAL},
      {120, 100},  // empty
      {9007199254740.992, 9007199254740.993},
      {123456789012.3456, 123456789012.3457},
      {-1e-300, 1e-300},
  };
  for (const auto& cells : decimal_columns()) {
    const ColumnCells c = cells_of(cells);
    for (bool zstd_only : {false, true}) {
      BlockOptions opt;
      opt.zstd_only = zstd_only;
      const DecodedBlock typed = decode_block(encode_block(c, opt), false);
      const DecodedBlock text = decode_block(encode_block(c, opt), true);
      for (const Bounds& b : table) {
        NormPredicate p;
        p.tag = NormPredicate::Tag::FRange;
        p.flo = b.lo;
        p.fhi = b.hi;
        // Every other cell already ruled out by an earlier predicate stays out.
        std::vector<uint8_t> mask(c.size());
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 != 3;
        std::vector<uint8_t> want = mask;
        for (size_t i = 0; i < c.size(); ++i) {
          double v = 0;
          want[i] = want[i] && !(c.flags(i) & F_MISSING) && decimal_value(text.cell(i), v) && v >= b.lo && v <= b.hi;
        }
        apply(typed, p, mask);
        ASSERT_EQ(typed.method, M_DEC);
        for (size_t i = 0; i < c.size(); ++i)
          ASSERT_EQ(mask[i], want[i]) << "cell " << i << " '" << text.cell(i) << "' in [" << b.lo << ", " << b.hi
                                      << "]";
      }
    }
  }
}

TEST(ColumnsScan, ChosenRowsCopyTheCellTextOfEveryForm) {
  std::mt19937_64 rng(9);
  std::vector<std::vector<Cell>> columns(7);
  for (int i = 0; i < 3000; ++i) {
    columns[0].push_back({std::to_string(1000000 + i * 3)});
    columns[1].push_back({std::to_string(rng() % 100000 / 100) + "." + std::to_string(10 + rng() % 90)});
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-03-01T%02d:%02d:%02d.%03dZ", i / 3600 % 24, i / 60 % 60, i % 60,
                  static_cast<int>(rng() % 1000));
    columns[2].push_back({ts});
    columns[3].push_back({std::vector<std::string>{"books", "toys", "garden"}[rng() % 3]});
    columns[4].push_back({"w" + std::to_string(rng())});
    char code[16];
    std::snprintf(code, sizeof code, "AB-%05d", static_cast<int>(rng() % 100000));
    columns[5].push_back({code});
    std::string words;
    for (int k = 0; k < 6; ++k) words += (k ? " w" : "w") + std::to_string(rng() % 50);
    columns[6].push_back({words});
  }
  // Exceptions to the typed forms, missing, quoted and NULL-like cells.
  for (auto& col : columns) {
    col[5] = {"", F_MISSING};
    col[17] = {"NULL"};
    col[18] = {"a,b", F_QUOTED};
    col[29] = {""};
    col[2999] = {"", F_MISSING};
  }
  // Forms the picking path reads differently: integers as deltas of two
  // bytes and as a frame of reference, decimals of mixed scales, templates
  // of more than 18 digits, dictionaries of two-byte codes, text cells longer
  // than the 64 bytes line feeds are counted by, a column with no flags,
  // dictionary entries longer than the slots short ones are copied from, and
  // templates without exceptions, integers of one width that climb by
  // small steps (with carries), repeat and drop back, integers that pass
  // from four digits to five, and a walk up and down by one-byte deltas.
  const std::vector<int> methods = {M_INT, M_DEC,  M_CLOCK, M_DICT, M_TEXT, M_MASK, M_WORDS, M_INT, M_INT, M_DEC,
                                    M_MASK, M_DICT, M_TEXT, M_DICT, M_MASK, M_MASK, M_INT, M_INT, M_INT};
  int64_t walk = 50000;
  columns.resize(methods.size());
  for (int i = 0; i < 3000; ++i) {
    columns[7].push_back({std::to_string(1000000 + i * 300 + static_cast<int>(rng() % 200))});
    columns[8].push_back({std::to_string(static_cast<int64_t>(rng() % 5000000000) - 2500000000)});
    const int sc = static_cast<int>(rng() % 4);
    std::string d = std::to_string(rng() % 100000);
    if (sc) {
      while (d.size() <= static_cast<size_t>(sc)) d.insert(0, "0");
      d.insert(d.size() - static_cast<size_t>(sc), ".");
    }
    columns[9].push_back({d});
    columns[10].push_back({"ID-" + std::to_string(100000000000 + rng() % 900000000000) + "-" +
                           std::to_string(100000000000 + rng() % 900000000000)});
    columns[11].push_back({"v" + std::to_string(rng() % 600)});
    columns[12].push_back({std::string(rng() % 150, static_cast<char>('a' + i % 26))});
    columns[13].push_back({"a longer dictionary entry " + std::string(1, static_cast<char>('a' + rng() % 9))});
    // Templates without exceptions: 19 digits (a chunk of 18 and one of 1)
    // and 7.
    columns[14].push_back({std::to_string(100000000 + rng() % 900000000) + ":" +
                           std::to_string(1000000000 + rng() % 9000000000)});
    char code[16];
    std::snprintf(code, sizeof code, "X%07d", static_cast<int>(rng() % 10000000));
    columns[15].push_back({code});
    columns[16].push_back({std::to_string(10000 + (i / 2 * 37 + static_cast<int>(rng() % 3)) % 89990)});
    columns[17].push_back({std::to_string(9000 + i * 3)});
    walk += static_cast<int64_t>(rng() % 121) - 60;
    columns[18].push_back({std::to_string(walk)});
  }
  columns[8][40] = {"n/a"};
  columns[9][41] = {"NULL"};
  columns[10][42] = {"?"};
  for (size_t k = 0; k < columns.size(); ++k) {
    const ColumnCells c = cells_of(columns[k]);
    const std::string block = encode_block(c, BlockOptions());
    const DecodedBlock typed = decode_block(block, false);
    const DecodedBlock text = decode_block(block, true);
    ASSERT_EQ(typed.method, methods[k]);
    for (int density : {0, 1, 20, 100}) {
      std::vector<uint8_t> mask(c.size());
      for (auto& m : mask) m = static_cast<uint8_t>(static_cast<int>(rng() % 100) < density);
      if (k < 7) mask[5] = mask[18] = mask[2999] = 1;
      if (density == 0) mask[0] = 1;  // the first cell alone
      std::vector<uint32_t> rows;
      mask_rows(mask, 0, rows);
      std::vector<uint32_t> want_rows;
      for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) want_rows.push_back(static_cast<uint32_t>(i));
      ASSERT_EQ(rows, want_rows);
      for (bool mark_missing : {true, false}) {
        const size_t lo = rows.size() / 3, hi = rows.size();
        vq9::ResultColumn::Chunk chunk;
        chunk.text = "left over";
        fill_chunk(typed, rows, lo, hi, chunk, mark_missing);
        ASSERT_EQ(chunk.size(), hi - lo);
        for (size_t j = lo; j < hi; ++j) {
          const uint32_t r = rows[j];
          EXPECT_EQ(chunk.text_at(j - lo), text.cell(r)) << "method " << methods[k] << " row " << r;
          EXPECT_EQ(chunk.missing_at(j - lo), mark_missing && (c.flags(r) & F_MISSING) != 0) << "row " << r;
        }
        // The same cells picked from the undecoded block, in parts of 7.
        std::vector<vq9::ResultColumn::Chunk> parts(2);
        parts[0].text = "left over";
        ASSERT_EQ(pick_chunks(block, true, rows, 7, parts, mark_missing), c.size());
        ASSERT_EQ(parts.size(), (rows.size() + 6) / 7);
        for (size_t j = 0; j < rows.size(); ++j) {
          const vq9::ResultColumn::Chunk& part = parts[j / 7];
          ASSERT_EQ(part.size(), std::min<size_t>(7, rows.size() - j / 7 * 7));
          EXPECT_EQ(part.text_at(j % 7), text.cell(rows[j])) << "method " << methods[k] << " row " << rows[j];
          EXPECT_EQ(part.missing_at(j % 7), mark_missing && (c.flags(rows[j]) & F_MISSING) != 0);
          EXPECT_EQ(part.missing.empty(), !mark_missing || typed.flags.empty());
        }
      }
    }
  }
}

// Picking refuses what a full decode refuses, and indices it cannot take.
TEST(ColumnsScan, PickingRefusesBadBlocksAndIndices) {
  ColumnCells c;
  for (int i = 0; i < 100; ++i) c.add("cell " + std::to_string(i));
  const std::string block = encode_block(c, BlockOptions());
  std::vector<vq9::ResultColumn::Chunk> parts;
  const std::vector<std::vector<uint32_t>> bad_rows = {{100}, {3, 3}, {5, 4}};
  for (const auto& rows : bad_rows) EXPECT_THROW(pick_chunks(block, true, rows, 8, parts), std::out_of_range);
  std::string damaged = block;
  damaged[damaged.size() / 2] ^= 0x20;
  EXPECT_THROW(pick_chunks(damaged, true, {1, 2}, 8, parts), vq9::VQ9Error);
  // Unsealed with one line feed too many: the cell count does not hold.
  std::string payload(2, '\0');
  std::string text;
  for (int i = 0; i < 100; ++i) text += (i ? "\n" : "") + std::string(70, 'x');
  payload += text + "\n";
  std::string raw(1, static_cast<char>(M_TEXT << 4));
  for (uint64_t v : {uint64_t{100}, uint64_t{text.size() + 1}, uint64_t{payload.size()}}) vq9::append_varint(raw, v);
  raw += payload;
  EXPECT_THROW(decode_block(raw, false), vq9::VQ9Error);
  EXPECT_THROW(pick_chunks(raw, false, {0}, 8, parts), vq9::VQ9Error);
  EXPECT_THROW(pick_chunks(raw, false, {99}, 8, parts), vq9::VQ9Error);
}

}  // namespace
}  // namespace columns
