// The queryable columnar codec: lossless round trips, the bounded-memory
// encoder's equality with encode, queries with pruning, and damaged input.
#include "codecs/colgrid/colgrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codecs/colgrid/format.h"
#include "codecs/columns/block.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/thread_pool.h"

namespace colgrid {
namespace {

using vq9::Predicate;
using vq9::PredicateMap;
using vq9::StreamMap;

struct Options {
  std::string delim = ",";
  std::optional<int64_t> rg;
  bool bloom = false;
  bool quote_aware = false;
  std::string backend = "auto";
};

QueryableColumnar make(const Options& o) {
  QueryableColumnar q(o.delim, o.rg, o.bloom, o.quote_aware);
  q.block_backend = o.backend;
  return q;
}

// `n` lowercase letters drawn from `rng`.
std::string random_letters(std::mt19937_64& rng, int n) {
  std::string t;
  for (int k = 0; k < n; ++k) t += "abcdefghijklmnopqrstuvwxyz"[rng() % 26];
  return t;
}

class Files {
 public:
  std::string write(const std::string& data) {
    auto p = (dir_.path() / ("in" + std::to_string(n_++))).string();
    vq9::write_file_atomic(p, data);
    return p;
  }

 private:
  vq9::TempDir dir_;
  int n_ = 0;
};

// Encodes `data`, checks that a fresh default codec decodes it exactly and
// that encode_streaming gives the same streams; returns encode's result.
vq9::EncodeResult round_trip(Files& files, const std::string& data, const Options& o = {}) {
  auto path = files.write(data);
  auto enc = make(o);
  auto r = enc.encode(path);
  EXPECT_EQ(r.data, data);
  QueryableColumnar fresh;
  EXPECT_EQ(fresh.decode(r.streams), data);
  auto s = make(o).encode_streaming(path);
  EXPECT_TRUE(s.streams == r.streams);
  EXPECT_EQ(s.stats["streaming"], true);
  EXPECT_EQ(r.streams.begin()->first, "meta");
  EXPECT_EQ((r.streams.end() - 1)->first, "blocks");
  // Spilling: the blocks come out in order and the rest of the streams are
  // the same; decoding with the blocks read back gives the input in pieces.
  std::string spilled;
  auto sp = make(o).encode_spilling(path, std::nullopt, [&spilled](std::string_view b) { spilled += b; });
  StreamMap small;
  for (const auto& [name, bytes] : r.streams)
    if (name != "blocks") small.set(name, bytes);
  EXPECT_TRUE(sp.streams == small);
  EXPECT_EQ(spilled, r.streams.at("blocks"));
  std::string pieces;
  QueryableColumnar().decode_spilled(
      small, [&spilled](uint64_t off, uint64_t len) { return spilled.substr(off, len); }, spilled.size(),
      [&pieces](std::string_view p) { pieces += p; });
  EXPECT_EQ(pieces, data);
  return r;
}

TEST(Colgrid, EveryShapeOfDelimitedFileDecodesExactly) {
  const std::vector<std::string> inputs = {
      "",
      "\n",
      "\n\n\n",
      "a",
      "a\n",
      "a,b\n1,2\n3,4\n",
      "a,b\n1,2\n3,4",                                         // no final newline
      "a,b\r\n1,2\r\n3,4\r\n",                                 // CR LF
      "a,b\r\n1,2\n3,4\r\n5,6",                                // mixed line ends
      "h1,h2,h3\n1,2,3\n4,5\n6\n7,8,9,10\n,,\n",               // ragged rows
      "name,note\nx,\"a,b\"\ny,\"say \"\"hi\"\"\"\nz,\"\"\n",  // quoting
      "id,text\n1,\"two\nlines\"\n2,plain\n",                  // multi-line quoted field
      "a,\"b\n",                                               // quote never closed
      "\"a\"b,c\n\"x\" ,y\n a\"b,c\n",                         // malformed quoting
      "x\xff\x80,\xe9t\xe9\n1,\x00\x01\n",                     // any bytes
      "h\n\n1\n\n2\n",                                         // empty lines in a one-column file
      "a,b\n\n1,2\n\n",                                        // empty lines among rows
      "only,a,header\n",
      "1,2\n3,4\n\r\n5,6\r",
      "\"\",\"\"\n\"\",\"\"\n",
      "9223372036854775807,-9223372036854775808\n-9223372036854775808,9223372036854775807\n",
      "-0,007,+5,1e5\n-0.0,.5,5.,1_0\n",
  };
  Files files;
  for (const auto& in : inputs) {
    for (bool qa : {false, true}) {
      SCOPED_TRACE(in);
      Options o;
      o.quote_aware = qa;
      round_trip(files, in, o);
    }
  }
}

TEST(Colgrid, OtherDelimitersRowGroupsBloomAndBackEnds) {
  Files files;
  std::string tsv = "a\tb\tc\n";
  for (int i = 0; i < 1000; ++i)
    tsv += std::to_string(i) + "\t" + std::to_string(i * 0.25) + "\tname" + std::to_string(i % 7) + "\n";
  for (const std::string& delim : {std::string("\t"), std::string(";;"), std::string("|")}) {
    std::string data = tsv;
    if (delim != "\t") {
      for (size_t p = data.find('\t'); p != std::string::npos; p = data.find('\t', p + delim.size()))
        data.replace(p, 1, delim);
    }
    for (int64_t rg : {1, 7, 1000, 5000}) {
      Options o;
      o.delim = delim;
      o.rg = rg;
      o.bloom = rg == 7;
      o.backend = rg == 1 ? "zstd" : "auto";
      auto r = round_trip(files, data, o);
      EXPECT_EQ(r.stats["row_group"], rg);
      EXPECT_EQ(r.stats["row_groups"], (1000 + rg - 1) / rg);
      EXPECT_EQ(r.stats["header"], true);
    }
  }
}

// Row groups follow the back-end an earlier group's trial found for their
// column; the choice must not depend on threads or timing, and a column
// whose data changes partway (LZMA2 useless, then far better) still
// decodes exactly.
TEST(Colgrid, BackEndChoiceAcrossGroupsIsTheSameOnAnyPool) {
  std::mt19937_64 rng(11);
  std::string data = "text,n,code\n";
  std::string cur(40, 'a');
  for (int i = 0; i < 64 * 40; ++i) {
    std::string text;
    if (i < 64 * 12) {
      for (int k = 0; k < 30; ++k) text += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
    } else {
      cur[rng() % cur.size()] = static_cast<char>('a' + rng() % 10);
      text = cur;
    }
    // "code" turns from integers to text halfway: another transform.
    const std::string code = i < 64 * 20 ? std::to_string(rng() % 1000) : "c" + std::to_string(rng() % 50);
    data += text + "," + std::to_string(i * 3) + "," + code + "\n";
  }
  Files files;
  Options o;
  o.rg = 64;
  const vq9::EncodeResult r = round_trip(files, data, o);
  ASSERT_EQ(r.stats["row_groups"], 40);
  const std::string path = files.write(data);
  for (size_t threads : {1, 3, 8}) {
    vq9::ThreadPool pool(threads);
    QueryableColumnar q = make(o);
    q.pool = &pool;
    EXPECT_TRUE(q.encode(path).streams == r.streams) << threads << " threads";
    // On a pool thread the blocks are encoded one after another.
    auto inline_run = pool.submit([&] { return make(o).encode(path); });
    EXPECT_TRUE(inline_run.get().streams == r.streams) << threads << " threads, inline";
  }
}

TEST(Colgrid, RandomCsvRoundTrips) {
  std::mt19937_64 rng(42);
  const std::string alphabet = std::string("ab ,;\t\"\r\n0123456789.-e") + "\xe9\xff";
  Files files;
  for (int round = 0; round < 60; ++round) {
    std::string data;
    size_t rows = rng() % 60, cols = 1 + rng() % 5;
    for (size_t r = 0; r < rows; ++r) {
      size_t n = rng() % 8 == 0 ? 1 + rng() % 7 : cols;
      for (size_t c = 0; c < n; ++c) {
        if (c) data += ',';
        std::string cell;
        int kind = static_cast<int>(rng() % 4);
        if (kind == 0)
          cell = std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64));
        else if (kind == 1)
          cell = std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100);
        else
          for (size_t k = rng() % 10; k > 0; --k) cell += alphabet[rng() % alphabet.size()];
        bool quote = cell.find_first_of(",\"\r\n") != std::string::npos || rng() % 9 == 0;
        if (quote) {
          std::string q = "\"";
          for (char ch : cell) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          cell = q + "\"";
        }
        data += cell;
      }
      data += rng() % 5 == 0 ? "\r\n" : "\n";
    }
    if (rng() % 3 == 0 && !data.empty()) data.pop_back();
    Options o;
    o.rg = 1 + static_cast<int64_t>(rng() % 9);
    o.quote_aware = rng() % 2;
    o.bloom = rng() % 2;
    SCOPED_TRACE(round);
    round_trip(files, data, o);
  }
}

TEST(Colgrid, MaxLinesKeepsTheFirstLines) {
  Files files;
  auto path = files.write("a,b\n1,2\n3,4\n");
  struct Case {
    int64_t max;
    std::string raw;
  };
  for (const auto& c : {Case{2, "a,b\n1,2\n"}, Case{0, "\n"}, Case{-1, "a,b\n1,2\n"}, Case{10, "a,b\n1,2\n3,4\n"}}) {
    QueryableColumnar q;
    auto r = q.encode(path, c.max);
    EXPECT_EQ(r.data, c.raw);
    EXPECT_EQ(QueryableColumnar().decode(r.streams), c.raw);
  }
}

TEST(Colgrid, MetaAndIndexDescribeTheTable) {
  Files files;
  std::string data = "id,price,name\n";
  for (int i = 0; i < 10; ++i)
    data += std::to_string(100 + i) + "," + std::to_string(i) + ".5,n" + std::to_string(i) + "\n";
  Options o;
  o.rg = 4;
  auto r = round_trip(files, data, o);
  QueryableColumnar q;
  auto meta = q.parse_meta(r.streams.at("meta"));
  EXPECT_EQ(meta["nlines"], 11);
  EXPECT_EQ(meta["n_struct"], 11);
  EXPECT_EQ(meta["ncols"], 3);
  EXPECT_EQ(meta["coltypes"], vq9::Json::parse("[1, 2, 0]"));
  EXPECT_EQ(meta["nrg"], 3);
  EXPECT_EQ(meta["rg"], 4);
  EXPECT_EQ(meta["delim"], ",");
  EXPECT_EQ(meta["header"], true);
  auto entries = q.parse_index(r.streams.at("index"), meta);
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].offset, 0u);
  uint64_t off = 0;
  for (const auto& e : entries) {
    EXPECT_EQ(e.offset, off);
    off += e.length;
  }
  EXPECT_EQ(off, r.streams.at("blocks").size());
  // Group 1 holds data rows 4..7: ids 104..107, prices 4.5..7.5; text has no zone.
  EXPECT_EQ(entries[3].zmin, vq9::ZoneValue(int64_t{104}));
  EXPECT_EQ(entries[3].zmax, vq9::ZoneValue(int64_t{107}));
  EXPECT_EQ(entries[4].zmin, vq9::ZoneValue(4.5));
  EXPECT_EQ(entries[5].zmin, vq9::ZoneValue());
  // The header's cells come first in group 0's blocks (readers take names from there).
  for (int c = 0; c < 3; ++c) {
    const auto& e = entries[static_cast<size_t>(c)];
    std::string text = q.block_decompress(r.streams.at("blocks").substr(e.offset, e.length));
    EXPECT_EQ(text.substr(0, text.find('\n')),
              std::vector<std::string>({"id", "price", "name"})[static_cast<size_t>(c)]);
  }
}

// A sorted table of 100 rows in groups of 10 for the query tests.
struct Table {
  Files files;
  StreamMap streams;
  std::vector<std::vector<std::string>> rows;  // data rows as cells
  Table(bool bloom = false) {
    std::string data = "id,price,cat,ts,note\n";
    for (int i = 0; i < 100; ++i) {
      std::vector<std::string> r = {std::to_string(i * 10 - 500),
                                    std::to_string(i % 13) + "." + std::to_string(i % 4) + "5",
                                    std::vector<std::string>{"red", "green", "blue"}[static_cast<size_t>(i / 34)],
                                    "2024-01-" + std::string(i < 90 ? "0" : "1") + std::to_string(i % 10) + "T00:00",
                                    i % 5 ? "x" + std::to_string(i) : std::string()};
      if (i == 50) r[0] = "9223372036854775807";
      if (i == 51) r[0] = "-9223372036854775808";
      rows.push_back(r);
      for (size_t c = 0; c < r.size(); ++c) data += (c ? "," : "") + r[c];
      data += "\n";
    }
    Options o;
    o.rg = 10;
    o.bloom = bloom;
    auto path = files.write(data);
    streams = make(o).encode(path).streams;
  }
  std::vector<vq9::Row> expect(const std::function<bool(const std::vector<std::string>&)>& pred,
                               const std::vector<size_t>& proj) const {
    std::vector<vq9::Row> out;
    for (const auto& r : rows) {
      if (!pred(r)) continue;
      vq9::Row row;
      for (size_t c : proj) row.emplace_back(r[c]);
      out.push_back(row);
    }
    return out;
  }
};

int64_t num(const std::string& s) { return std::stoll(s); }

TEST(ColgridQuery, RangesEqualitiesAndProjections) {
  Table t;
  QueryableColumnar q;
  struct Case {
    std::string name;
    PredicateMap where;
    std::vector<int64_t> select;
    std::function<bool(const std::vector<std::string>&)> pred;
  };
  const std::vector<Case> cases = {
      {"int range",
       {{0, Predicate::range("-100", "100")}},
       {0, 2},
       [](auto& r) { return num(r[0]) >= -100 && num(r[0]) <= 100; }},
      {"int open low", {{0, Predicate::range("", "-450")}}, {0}, [](auto& r) { return num(r[0]) <= -450; }},
      {"int max extreme",
       {{0, Predicate::range("9223372036854775807", "")}},
       {0, 4},
       [](auto& r) { return r[0] == "9223372036854775807"; }},
      {"int min extreme",
       {{0, Predicate::range("", "-9223372036854775808")}},
       {0},
       [](auto& r) { return r[0] == "-9223372036854775808"; }},
      {"int beyond", {{0, Predicate::range("1e30", "")}}, {0}, [](auto&) { return false; }},
      {"int fractional",
       {{0, Predicate::range("-95.5", "10.5")}},
       {0},
       [](auto& r) { return num(r[0]) >= -90 && num(r[0]) <= 10; }},
      {"int typed bounds",
       {{0, Predicate::range(int64_t{0}, 2.5)}},
       {0},
       [](auto& r) { return num(r[0]) >= 0 && num(r[0]) <= 2; }},
      {"dec range",
       {{1, Predicate::range("3.05", "4.25")}},
       {1},
       [](auto& r) { return std::stod(r[1]) >= 3.05 && std::stod(r[1]) <= 4.25; }},
      {"text range",
       {{3, Predicate::range("2024-01-03", "2024-01-05T00:00")}},
       {3},
       [](auto& r) { return r[3] >= "2024-01-03" && r[3] <= "2024-01-05T00:00"; }},
      {"equality", {{2, Predicate::equal("green")}}, {2, 0, 2}, [](auto& r) { return r[2] == "green"; }},
      {"equality on int column", {{0, Predicate::equal("-200")}}, {0}, [](auto& r) { return r[0] == "-200"; }},
      {"equality on empty cells", {{4, Predicate::equal("")}}, {0, 4}, [](auto& r) { return r[4].empty(); }},
      {"two predicates",
       {{2, Predicate::equal("blue")}, {0, Predicate::range("100", "300")}},
       {0, 2},
       [](auto& r) { return r[2] == "blue" && num(r[0]) >= 100 && num(r[0]) <= 300; }},
      {"no match", {{2, Predicate::equal("purple")}}, {0}, [](auto&) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = q.query(t.streams, c.where, c.select);
    std::vector<size_t> proj(c.select.begin(), c.select.end());
    EXPECT_EQ(res.rows, t.expect(c.pred, proj));
    EXPECT_EQ(res.stats["matched"], res.rows.size());
    EXPECT_EQ(res.stats["total_groups"], 10);
    EXPECT_EQ(res.stats["total_block_bytes"], t.streams.at("blocks").size());
  }
  // No predicate, no projection: every data row, header left out.
  auto all = q.query(t.streams);
  EXPECT_EQ(all.rows.size(), 100u);
  EXPECT_EQ(all.rows[0][0], "-500");
  // An empty projection still counts the matching rows.
  auto count = q.query(t.streams, {{2, Predicate::equal("red")}}, std::vector<int64_t>{});
  EXPECT_EQ(count.rows.size(), 34u);
  EXPECT_TRUE(count.rows[0].empty());
}

TEST(ColgridQuery, ZoneMapsSkipGroupsAndOnlyNeededBlocksAreRead) {
  Table t;
  QueryableColumnar q;
  // ids are sorted in groups of 10: -500..-410, -400..-310, ...; rows 50 and 51 hold the extremes.
  auto res = q.query(t.streams, {{0, Predicate::range("-400", "-310")}}, std::vector<int64_t>{0, 2});
  EXPECT_EQ(res.rows.size(), 10u);
  EXPECT_EQ(res.stats["groups_scanned"], 2);  // group 1, plus group 5 whose zone holds both extremes
  EXPECT_EQ(res.stats["groups_skipped"], 8);

  std::vector<std::pair<uint64_t, uint64_t>> calls;
  const auto& blocks = t.streams.at("blocks");
  StreamMap no_blocks = t.streams;
  no_blocks.set("blocks", "");
  auto via_reader = q.query(no_blocks, {{0, Predicate::range("-400", "-310")}}, std::vector<int64_t>{0, 2},
                            [&](uint64_t off, uint64_t len) {
                              calls.emplace_back(off, len);
                              return blocks.substr(off, len);
                            });
  EXPECT_EQ(via_reader.rows, res.rows);
  EXPECT_EQ(via_reader.stats["total_block_bytes"], 0);
  EXPECT_EQ(via_reader.stats["bytes_read"], res.stats["bytes_read"]);
  uint64_t sum = 0;
  for (auto [o, l] : calls) sum += l;
  EXPECT_EQ(sum, res.stats["bytes_read"].get<uint64_t>());
  // Group 5 matches nothing, so its column-2 block is never read: 2 + 1 blocks.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(res.stats["blocks_read"], 3);

  // Everything excluded by the zones: nothing read at all.
  calls.clear();
  auto none = q.query(no_blocks, {{1, Predicate::range("100", "")}}, std::nullopt, [&](uint64_t off, uint64_t len) {
    calls.emplace_back(off, len);
    return blocks.substr(off, len);
  });
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(none.stats["groups_scanned"], 0);

  // The other columns of a matching group come in one read, taking along
  // the small block between them that the query does not need.
  calls.clear();
  const PredicateMap range{{0, Predicate::range("-400", "-310")}};
  const std::vector<int64_t> wide_cols{0, 1, 2, 4};
  auto wide = q.query(no_blocks, range, wide_cols, [&](uint64_t off, uint64_t len) {
    calls.emplace_back(off, len);
    return blocks.substr(off, len);
  });
  EXPECT_EQ(wide.rows, q.query(t.streams, range, wide_cols).rows);
  EXPECT_EQ(wide.rows.size(), 10u);
  EXPECT_EQ(calls.size(), 3u);  // column 0 of groups 1 and 5, then columns 1 to 4 of group 1

  // Text zones prune text ranges and equalities too.
  auto ts = q.query(t.streams, {{3, Predicate::equal("2024-01-15T00:00")}}, std::vector<int64_t>{0});
  EXPECT_EQ(ts.rows.size(), 1u);
  EXPECT_EQ(ts.stats["groups_scanned"], 1);
}

// At default settings a table of 8 to 64 MiB of row text has at least 128
// row groups, so a query of a narrow range of a sorted column reads a small
// share of it; smaller tables keep groups of about 1 MiB (a table under
// 1 MiB stays one group), except that from 20,000 rows they take at least 32
// groups where those make the container at most a few percent larger: not
// where the rows repeat texts from far apart, which small blocks would each
// store again.
TEST(ColgridQuery, DefaultRowGroupsKeepNarrowRangesCheap) {
  Files files;
  // The note column: a pattern of the row number (a few bytes a row once
  // compressed), random letters, or one of 3000 random texts of that width.
  enum Note { kPattern, kRandom, kPooled };
  const struct {
    int rows, width;
    Note note;
    uint64_t groups;
  } cases[] = {{4200, 1000, kPattern, 5}, {3000, 20, kPattern, 1}, {9000, 1000, kPattern, 141},
               // Many short rows: 32 groups or more once each holds 2048 rows.
               {70000, 10, kPattern, 35},
               // From 20,000 rows (the header counts) groups of the largest
               // power of two that leaves 32 of them, where that costs little.
               {65534, 30, kRandom, 64}, {32767, 30, kRandom, 32},
               {32766, 30, kRandom, 64}, {19999, 30, kRandom, 40}, {19998, 30, kRandom, 2},
               {19999, 100, kRandom, 40},
               // Not where the smaller blocks would cost far more: a table of
               // a few KiB once compressed, and notes repeated from far apart,
               // which every small block would store again.
               {20000, 10, kPattern, 1}, {30000, 30, kPooled, 2}, {60000, 10, kPattern, 59}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows of width " << c.width);
    std::mt19937_64 rng(7);
    auto letters = [&rng](int n) { return random_letters(rng, n); };
    std::vector<std::string> pool;
    for (int k = 0; c.note == kPooled && k < 3000; ++k) pool.push_back(letters(c.width));
    std::string csv = "id,note\n";
    for (int i = 0; i < c.rows; ++i) {
      std::string note;
      if (c.note == kPattern) {
        note = "row " + std::to_string(i) + " ";
        while (note.size() < static_cast<size_t>(c.width)) note += "abcdefghij"[(note.size() * 7 + i) % 10];
      } else {
        note = c.note == kRandom ? letters(c.width) : pool[rng() % pool.size()];
      }
      csv += std::to_string(i) + "," + note + "\n";
    }
    QueryableColumnar fast;
    fast.block_backend = "zstd";  // quicker; the choice of groups weighs what this back-end makes
    auto r = fast.encode(files.write(csv));
    EXPECT_EQ(r.stats["row_groups"], c.groups);
    const int lo = c.rows / 2, hi = lo + c.rows / 100 - 1;  // 1% of the rows
    auto res = QueryableColumnar().query(r.streams, {{0, Predicate::range(std::to_string(lo), std::to_string(hi))}});
    EXPECT_EQ(res.rows.size(), static_cast<size_t>(c.rows / 100));
    const uint64_t read = res.stats["bytes_read"], total = res.stats["total_block_bytes"];
    if (c.groups >= 128) {
      EXPECT_LT(read * 40, total);
    } else if (c.groups >= 32) {
      EXPECT_LT(read * 12, total);
    } else if (c.groups > 2) {
      EXPECT_LT(read * 3, total);
    } else if (c.groups == 2) {
      EXPECT_LT(read, total);
    } else {
      EXPECT_EQ(read, total);
    }
  }
}

// Whether a table takes the smaller groups is decided by compressing its
// first rows both ways: the same choice and bytes on any number of threads,
// and the container decodes exactly.
TEST(ColgridQuery, SmallerGroupsAreChosenTheSameOnAnyPool) {
  std::mt19937_64 rng(3);
  std::string data = "id,qty,price,cat,note\n";
  for (int i = 0; i < 20000; ++i) {
    const std::string note = random_letters(rng, 24);
    data += std::to_string(i) + "," + std::to_string(static_cast<int>(rng() % 1999) - 999) + "," +
            std::to_string(rng() % 500000 / 100) + "." + std::to_string(10 + rng() % 90) + "," +
            "abcdef"[rng() % 6] + "," + note + "\n";
  }
  Files files;
  const std::string path = files.write(data);
  vq9::ThreadPool one(1), four(4);
  QueryableColumnar q;
  q.pool = &one;
  const vq9::EncodeResult r = q.encode(path);
  ASSERT_EQ(r.stats["row_group"], 512);
  EXPECT_EQ(QueryableColumnar().decode(r.streams), data);
  q.pool = &four;
  EXPECT_TRUE(q.encode(path).streams == r.streams);
}

// The trial of smaller groups writes the table's first rows both ways, and
// the writer it takes goes on with the rest: the container is the one a
// writer of that group size alone would make, whether the rows come from
// memory, a file, or go to a sink, with a header or without, with lines
// kept verbatim among the rows, and where the whole table is in the trial.
TEST(ColgridQuery, TheTrialsWriterGoesOnWithTheTable) {
  Files files;
  const struct {
    const char* name;
    int rows;
    bool header, verbatim, bloom;
    const char* backend;
    int64_t usual;  // the group size taken (0: the smaller groups are)
  } cases[] = {
      {"repeated notes, header", 30000, true, false, false, "zstd", 16384},
      {"repeated notes, verbatim lines", 30000, false, true, false, "zstd", 16384},
      {"repeated notes, blooms, auto back-end", 30000, true, false, true, "auto", 16384},
      {"all in the trial", 20000, true, false, false, "zstd", 0},
      {"smaller groups taken", 24000, true, true, false, "zstd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(11);
    auto letters = [&rng](int n) { return random_letters(rng, n); };
    std::vector<std::string> notes;
    for (int k = 0; k < 3000; ++k) notes.push_back(letters(30));
    std::string csv = c.header ? "id,note\n" : "";
    for (int i = 0; i < c.rows; ++i) {
      if (c.verbatim && i % 997 == 5) csv += "# checkpoint " + std::to_string(i) + "\n";
      std::string note;
      if (c.usual) {
        note = notes[rng() % notes.size()];
      } else if (c.rows == 20000) {
        note = "r" + std::to_string(i % 10);  // a table shorter than one usual group
      } else {
        note = letters(30);
      }
      csv += std::to_string(i) + "," + note + "\n";
    }
    Options o;
    o.bloom = c.bloom;
    o.backend = c.backend;
    const vq9::EncodeResult r = round_trip(files, csv, o);
    const int64_t rg = r.stats["row_group"];
    if (c.usual) {
      EXPECT_EQ(rg, c.usual);
      o.rg = rg;
      EXPECT_TRUE(make(o).encode(files.write(csv)).streams == r.streams);
    } else if (c.rows == 20000) {
      EXPECT_EQ(r.stats["row_groups"], 1);
    } else {
      EXPECT_EQ(rg, 512);
    }
  }
}

TEST(ColgridQuery, BloomFiltersSkipGroupsForEquality) {
  Table plain, bloomy(true);
  QueryableColumnar q;
  PredicateMap where{{4, Predicate::equal("x77")}};
  auto a = q.query(plain.streams, where, std::vector<int64_t>{0, 4});
  auto b = q.query(bloomy.streams, where, std::vector<int64_t>{0, 4});
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows, b.rows);
  // Text zones already prune some groups; the bloom filters prune the rest.
  EXPECT_GT(a.stats["groups_scanned"].get<int>(), b.stats["groups_scanned"].get<int>());
  EXPECT_LE(b.stats["groups_scanned"].get<int>(), 2);
  EXPECT_EQ(QueryableColumnar().decode(bloomy.streams).size(), QueryableColumnar().decode(plain.streams).size());
}

TEST(ColgridQuery, MissingCellsBadColumnsAndBadBounds) {
  Files files;
  auto path = files.write("a,b,c\n1,2,3\n4,5\n6,7,8\n");
  auto r = QueryableColumnar().encode(path);
  QueryableColumnar q;
  auto res = q.query(r.streams, {}, std::vector<int64_t>{2, 0});
  ASSERT_EQ(res.rows.size(), 3u);
  EXPECT_EQ(res.rows[1][0], std::nullopt);
  EXPECT_EQ(res.rows[1][1], "4");
  EXPECT_THROW(q.query(r.streams, {}, std::vector<int64_t>{3}), std::out_of_range);
  EXPECT_THROW(q.query(r.streams, {{-1, Predicate::equal("x")}}), std::out_of_range);
  EXPECT_THROW(q.query(r.streams, {{0, Predicate::range("abc", "")}}), std::invalid_argument);
  EXPECT_EQ(q.query(r.streams, {{0, Predicate::range(" 4 ", "+6")}}).rows.size(), 2u);
}

TEST(ColgridQuery, NormalisedPredicates) {
  using T = NormPredicate::Tag;
  auto n = QueryableColumnar::norm_predicates({{0, Predicate::range("", "")},
                                               {1, Predicate::range("1.5", "")},
                                               {2, Predicate::range("a", "")},
                                               {0, Predicate::range("-3", "99999999999999999999")},
                                               {3, Predicate::equal("v")}},
                                              {T_INT, T_DEC, T_TEXT, T_TEXT});
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0].second.tag, T::Range);  // the later range on column 0 replaced the first in place
  EXPECT_EQ(n[0].second.ilo, -3);
  EXPECT_EQ(n[0].second.ihi, INT64_MAX);
  EXPECT_EQ(n[1].second.tag, T::FRange);
  EXPECT_EQ(n[1].second.flo, 1.5);
  EXPECT_EQ(n[1].second.fhi, HUGE_VAL);
  EXPECT_EQ(n[2].second.tag, T::TRange);
  EXPECT_EQ(n[2].second.tlo, "a");
  EXPECT_EQ(n[2].second.thi, std::nullopt);
  EXPECT_EQ(n[3].second.tag, T::Equal);
  EXPECT_TRUE(QueryableColumnar::norm_predicates({}, {}).empty());
}

TEST(Colgrid, DamagedStreamsFailCleanly) {
  Files files;
  std::string data = "id,v,t\n";
  for (int i = 0; i < 300; ++i)
    data += std::to_string(i) + "," + std::to_string(i * 3) + ".25,w" + std::to_string(i % 9) + "\n";
  data += "odd,line\nx\n";
  Options o;
  o.rg = 64;
  o.bloom = true;
  auto r = round_trip(files, data, o);
  std::mt19937_64 rng(9);
  for (const auto& [name, bytes] : r.streams) {
    SCOPED_TRACE(name);
    for (int k = 0; k < 300; ++k) {
      StreamMap s = r.streams;
      std::string b = bytes;
      if (b.empty()) continue;
      if (k % 3 == 0)
        b.resize(rng() % b.size());
      else
        b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
      s.set(name, b);
      // Refused, or the same answer from a fresh codec: never an answer that
      // depends on what a codec held from an earlier call.
      auto decoded = [&]() -> std::optional<vq9::Bytes> {
        try {
          return QueryableColumnar().decode(s);
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
        return std::nullopt;
      };
      auto queried = [&]() -> std::optional<std::vector<vq9::Row>> {
        try {
          return QueryableColumnar().query(s, {{0, Predicate::range("5", "200")}, {2, Predicate::equal("w3")}}).rows;
        } catch (const std::invalid_argument&) {
        } catch (const std::out_of_range&) {
        }
        return std::nullopt;
      };
      if (auto first = decoded()) {
        EXPECT_EQ(decoded(), first) << "damage " << k;
      }
      if (auto first = queried()) {
        EXPECT_EQ(queried(), first) << "damage " << k;
      }
    }
  }
  StreamMap missing = r.streams;
  StreamMap only;
  only.set("index", r.streams.at("index"));
  EXPECT_THROW(QueryableColumnar().decode(only), std::out_of_range);
}

// Every stream of a container carries a checksum: one damaged byte anywhere
// makes decode fail, and a query either fails or, when it never reads the
// damaged bytes, gives the undamaged answer. Damage inside the blocks stream
// is reported with the column and row group it hit.
TEST(Colgrid, SpilledBlocksThatDoNotMatchAreRefused) {
  Files files;
  std::string data = "a,b\n";
  for (int i = 0; i < 200; ++i) data += std::to_string(i) + ",x" + std::to_string(i % 5) + "\n";
  std::string spilled;
  Options o;
  o.rg = 50;
  auto sp = make(o).encode_spilling(files.write(data), std::nullopt, [&](std::string_view b) { spilled += b; });
  auto ignore = [](std::string_view) {};
  const struct {
    const char* name;
    uint64_t size;
    std::function<vq9::Bytes(uint64_t, uint64_t)> read;
  } cases[] = {
      {"short read", spilled.size(), [&](uint64_t off, uint64_t len) { return spilled.substr(off, len / 2); }},
      {"size off by one", spilled.size() + 1, [&](uint64_t off, uint64_t len) { return spilled.substr(off, len); }},
      {"bytes changed", spilled.size(),
       [&](uint64_t off, uint64_t len) {
         std::string b = spilled.substr(off, len);
         b[b.size() / 2] ^= 0x20;
         return b;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(QueryableColumnar().decode_spilled(sp.streams, c.read, c.size, ignore), vq9::VQ9Error);
  }
}

TEST(Colgrid, DamageIsAnErrorNeverAWrongAnswer) {
  Files files;
  std::string data = "id,v,t\n";
  for (int i = 0; i < 200; ++i)
    data += std::to_string(i) + "," + std::to_string(i * 3) + ".25,w" + std::to_string(i % 9) + (i % 7 ? "\n" : "\r\n");
  data += "odd line\n";
  Options o;
  o.rg = 32;
  o.bloom = true;
  auto r = round_trip(files, data, o);
  for (const char* name : {"meta", "index", "rows", "verbatim", "blocks"}) ASSERT_TRUE(r.streams.find(name)) << name;
  const PredicateMap where{{0, Predicate::range("5", "150")}, {2, Predicate::equal("w3")}};
  const auto want = QueryableColumnar().query(r.streams, where).rows;
  ASSERT_FALSE(want.empty());
  for (const auto& [name, bytes] : r.streams) {
    const size_t step = name == "blocks" ? 97 : 1;
    for (size_t pos = 0; pos < bytes.size(); pos += step) {
      for (int bit : {0, 7}) {
        SCOPED_TRACE(name + " byte " + std::to_string(pos) + " bit " + std::to_string(bit));
        StreamMap s = r.streams;
        std::string b = bytes;
        b[pos] = static_cast<char>(b[pos] ^ (1 << bit));
        s.set(name, b);
        try {
          QueryableColumnar().decode(s);
          ADD_FAILURE() << "decoded a damaged container";
        } catch (const vq9::VQ9Error& e) {
          if (name == "blocks") {
            EXPECT_NE(std::string(e.what()).find("column "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("row group "), std::string::npos) << e.what();
          }
        }
        try {
          EXPECT_EQ(QueryableColumnar().query(s, where).rows, want);
        } catch (const vq9::VQ9Error&) {
        }
      }
    }
  }
  // A missing optional stream is damage too, not a file without such lines.
  for (const char* name : {"rows", "verbatim"}) {
    StreamMap s;
    for (const auto& [n, b] : r.streams)
      if (n != name) s.set(n, b);
    EXPECT_THROW(QueryableColumnar().decode(s), vq9::VQ9Error) << name;
  }
}

// Containers written before blocks and streams carried checksums (meta
// version 1) still decode and answer queries: the layout's worked example,
// its last block stored instead of LZMA2-compressed.
TEST(Colgrid, UncheckedVersionOneContainersStillRead) {
  auto hex = [](const char* h) {
    std::string out;
    for (const char* p = h; *p;) {
      if (*p == ' ') {
        ++p;
        continue;
      }
      out += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
      p += 2;
    }
    return out;
  };
  const std::string names = "name\nred\nred\nblue, dark\nred\nblue, dark\nred\nred\nblue";
  StreamMap s;
  s.set("meta", hex("01 09 01 03 E8 07 09 01 01 00 01 2C 01 02 00"));
  s.set("index",
        hex("16 02 10 24 00 00 00 00 00 00 E8 3F 00 00 00 00 00 00 24 40 3B 01 04") + "blue" + hex("03") + "red");
  s.set("blocks", hex("20 09 12 12 00 00 01 00 02 69 64 00 02 01 00 01 02 03 04 05 06 07") +
                      hex("30 09 2E 20 00 00 01 00 05 70 72 69 63 65 00 02 00 96 01 02 4B 96 00 9D 4B E1 AF 5E 00 "
                          "00 00 03 00 00 00 01") +
                      hex("00 09 33 37 02 28 00 00") + names);
  QueryableColumnar q;
  EXPECT_EQ(q.decode(s),
            "id,price,name\n1,1.50,red\n2,2.25,red\n3,0.75,\"blue, dark\"\n4,10.00,red\n5,1.50,\"blue, dark\"\n"
            "6,3.00,red\n7,2.50,red\n8,4.25,blue\n");
  auto res = q.query(s, {{1, Predicate::range("1", "2.3")}}, std::vector<int64_t>{0, 2});
  std::vector<vq9::Row> want = {{"1", "red"}, {"2", "red"}, {"5", "blue, dark"}};
  EXPECT_EQ(res.rows, want);
  EXPECT_EQ(q.parse_meta(s.at("meta"))["version"], 1);
  // Blocks are sealed now; a reader of a checked container refuses one whose
  // seal was stripped, which an unchecked reader would take.
  ColumnCells cells;
  for (const char* c : {"x", "y", "x"}) cells.add(c);
  std::string block = encode_block(cells, BlockOptions{});
  ASSERT_TRUE(static_cast<uint8_t>(block[0]) & TAG_SEALED);
  std::string stripped = block.substr(0, block.size() - 8);
  stripped[0] = static_cast<char>(stripped[0] & ~TAG_SEALED);
  EXPECT_EQ(decode_block(stripped).text, "x\ny\nx");
  EXPECT_EQ(decode_block(block, true, true).text, "x\ny\nx");
  EXPECT_THROW(decode_block(stripped, true, true), vq9::VQ9Error);
}

// The column-wise result of a scan against rows computed from the source
// cells, and against its own row-wise forms: cells rendered from every block
// transform (integers with and without exceptions, decimals, dictionary,
// digit templates, plain text), missing cells of short rows, and selective,
// empty and projection-only scans over many row groups and both back-ends.
TEST(ColgridQuery, ColumnWiseResultEqualsRowWise) {
  std::vector<std::vector<vq9::Cell>> rows;  // data rows; a short row lacks its last cells
  std::string data = "id,code,price,cat,ts,note\n";
  for (int i = 0; i < 150; ++i) {
    std::vector<vq9::Cell> r = {
        std::to_string(i * 7 - 300),
        i % 17 == 3 ? "00" + std::to_string(i) : std::to_string(i * 1000003),
        std::to_string(i % 41) + "." + std::to_string(i % 10) + std::to_string(i % 3),
        std::vector<std::string>{"red", "green", "blue", ""}[static_cast<size_t>(i % 4)],
        "2024-02-" + std::to_string(10 + i % 19) + "T0" + std::to_string(i % 10) + ":15",
        i % 6 ? "note " + std::to_string(i * i) + std::string(static_cast<size_t>(i % 9), 'z') : std::string()};
    if (i % 11 == 5) r.resize(5);  // short rows: the note is missing
    if (i % 23 == 7) r.resize(4);
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) line += (c ? "," : "") + *r[c];
    data += line + "\n";
    r.resize(6);
    rows.push_back(r);
  }
  auto num = [](const vq9::Cell& c) { return std::stod(*c); };
  struct Case {
    std::string name;
    PredicateMap where;
    vq9::Projection select;
    std::function<bool(const std::vector<vq9::Cell>&)> pred;
  };
  const std::vector<Case> cases = {
      {"every row and column", {}, std::nullopt, [](auto&) { return true; }},
      {"projection with repeats", {}, std::vector<int64_t>{5, 1, 5, 4}, [](auto&) { return true; }},
      {"int range",
       {{0, Predicate::range("-20", "200")}},
       std::vector<int64_t>{1, 3, 5},
       [&](auto& r) { return num(r[0]) >= -20 && num(r[0]) <= 200; }},
      {"decimal range",
       {{2, Predicate::range("3.5", "9.01")}},
       std::vector<int64_t>{2, 4, 0},
       [&](auto& r) { return num(r[2]) >= 3.5 && num(r[2]) <= 9.01; }},
      {"text equality", {{3, Predicate::equal("blue")}}, std::nullopt, [](auto& r) { return r[3] == "blue"; }},
      {"equality with empty cells",
       {{3, Predicate::equal("")}},
       std::vector<int64_t>{5, 0},
       [](auto& r) { return r[3] == ""; }},
      {"text range and int range",
       {{4, Predicate::range("2024-02-15", "2024-02-2")}, {0, Predicate::range("", "500")}},
       std::vector<int64_t>{4, 5},
       [&](auto& r) {
         const std::string ts = r[4].value_or("");
         return ts >= "2024-02-15" && ts <= "2024-02-2" && num(r[0]) <= 500;
       }},
      {"one row", {{0, Predicate::range("400", "400")}}, std::nullopt, [&](auto& r) { return num(r[0]) == 400; }},
      {"few rows, projection with repeats",
       {{0, Predicate::range("-300", "-280")}, {2, Predicate::range("", "40")}},
       std::vector<int64_t>{5, 1, 5, 2, 4},
       [&](auto& r) { return num(r[0]) <= -280 && num(r[2]) <= 40; }},
      {"no match", {{3, Predicate::equal("purple")}}, std::vector<int64_t>{0, 5}, [](auto&) { return false; }},
      {"no column", {{3, Predicate::equal("red")}}, std::vector<int64_t>{}, [](auto& r) { return r[3] == "red"; }},
  };
  Files files;
  const std::string path = files.write(data);
  for (const std::string backend : {"auto", "zstd"}) {
    Options o;
    o.rg = 16;
    o.backend = backend;
    const StreamMap streams = make(o).encode(path).streams;
    for (const auto& c : cases) {
      SCOPED_TRACE(backend + ": " + c.name);
      std::vector<size_t> proj;
      if (c.select)
        proj.assign(c.select->begin(), c.select->end());
      else
        proj = {0, 1, 2, 3, 4, 5};
      std::vector<vq9::Row> want;
      for (const auto& r : rows) {
        if (!c.pred(r)) continue;
        vq9::Row row;
        for (size_t k : proj) row.push_back(r[k]);
        want.push_back(row);
      }
      const vq9::QueryResult res = QueryableColumnar().query(streams, c.where, c.select);
      ASSERT_EQ(res.rows.size(), want.size());
      EXPECT_EQ(res.stats["matched"], want.size());
      // Column-wise form as the scan made it.
      const auto& cols = res.rows.columns();
      ASSERT_EQ(cols.size(), proj.size());
      for (size_t k = 0; k < cols.size(); ++k) {
        ASSERT_EQ(cols[k].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(cols[k].cell(i), want[i][k]) << "row " << i << " column " << k;
          EXPECT_EQ(cols[k].missing(i), !want[i][k].has_value());
        }
      }
      // Single rows (what printers take), then the whole row-wise form.
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(res.rows.row(i), want[i]);
      EXPECT_EQ(res.rows, want);
      // A row-wise result turned column-wise gives the same columns.
      if (!want.empty()) {
        EXPECT_EQ(vq9::ResultRows(want).columns(), cols);
      }
    }
  }
}

// Row-wise changes to a column-wise result: the columns follow the rows.
TEST(ColgridQuery, ResultRowsChangedRowWise) {
  std::vector<vq9::ResultColumn> cols(2);
  cols[0].add(vq9::Cell("a"));
  cols[0].add(std::nullopt);
  cols[1].add(vq9::Cell(""));
  cols[1].add(vq9::Cell("bb"));
  vq9::ResultRows r(std::move(cols), 2);
  EXPECT_EQ(r.width(), 2u);
  EXPECT_EQ(r.row(1), (vq9::Row{std::nullopt, "bb"}));
  r.push_back(vq9::Row{"c", std::nullopt});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r, (std::vector<vq9::Row>{{"a", ""}, {std::nullopt, "bb"}, {"c", std::nullopt}}));
  ASSERT_EQ(r.columns().size(), 2u);
  EXPECT_EQ(r.columns()[0].cell(2), "c");
  EXPECT_TRUE(r.columns()[1].missing(2));
  EXPECT_EQ(r.columns()[1].text(1), "bb");
  EXPECT_EQ(vq9::ResultRows(std::vector<vq9::ResultColumn>{}, 4).row(3), vq9::Row{});
  EXPECT_THROW(r.row(3), std::out_of_range);
}

}  // namespace
}  // namespace colgrid
