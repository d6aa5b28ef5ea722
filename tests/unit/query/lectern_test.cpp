// The in-memory reader's zone-map answers (bounds, monotonic columns), its
// time windows and its field names, on small containers whose row groups
// give known zones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"

namespace lectern {
namespace {

class LecternZones : public ::testing::Test {
 protected:
  // A headerless table of an integer, a decimal and a text column whose
  // integer column holds `ints`, two rows per row group.
  std::string container(const std::string& name, const std::vector<int64_t>& ints) {
    std::string csv;
    for (size_t i = 0; i < ints.size(); ++i) csv += std::to_string(ints[i]) + "," + std::to_string(i) + ".5,x\n";
    return compress(name, "qcolumnar", csv);
  }
  std::string compress(const std::string& name, const std::string& domain, const std::string& text) {
    const std::string src = (dir.path() / (name + ".in")).string();
    vq9::write_file_atomic(src, text);
    const std::string out = (dir.path() / (name + ".vq9")).string();
    vq9::CompressOptions o;
    o.keep_queryable = true;
    o.preset = 1;
    o.row_group = 2;
    vq9::NullSink quiet;
    vq9::compress(domain, src, out, o, quiet);
    return out;
  }
  vq9::TempDir dir;
};

TEST_F(LecternZones, BoundsAndMonotonicFromTheZones) {
  using Bounds = std::optional<std::pair<int64_t, int64_t>>;
  struct Case {
    std::vector<int64_t> ints;  // zones are consecutive pairs
    Bounds bounds;
    bool monotonic;
  } cases[] = {
      {{1, 5, 3, 9, 2, 4}, Bounds({1, 9}), false},  // zones [1,5] [3,9] [2,4]
      {{1, 5, 5, 9}, Bounds({1, 9}), true},         // a group may start at the last maximum
      {{1, 5, 4, 9}, Bounds({1, 9}), false},
      {{7, 3}, Bounds({3, 7}), true},  // one row group
      {{9, 8, 7, 6}, Bounds({6, 9}), false},
      {{-5, -1, 0, 3, 3}, Bounds({-5, 3}), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    Lectern r(container("t" + std::to_string(n++), c.ints));
    ASSERT_EQ(r.meta()["coltypes"], (Json{vq9::T_INT, vq9::T_DEC, vq9::T_TEXT}));
    EXPECT_EQ(r.column_bounds(0), c.bounds) << n;
    EXPECT_EQ(r.is_monotonic(0), c.monotonic) << n;
    // Decimal and text columns have neither.
    for (int64_t col : {1, 2}) {
      EXPECT_EQ(r.column_bounds(col), std::nullopt);
      EXPECT_FALSE(r.is_monotonic(col));
    }
    for (int64_t col : {3, -1, 1000}) {
      EXPECT_THROW(r.column_bounds(col), std::out_of_range) << col;
      EXPECT_THROW(r.is_monotonic(col), std::out_of_range) << col;
    }
  }
}

TEST_F(LecternZones, TimeRangeIsTheScanPlusMonotonic) {
  Lectern r(container("w", {10, 11, 12, 13, 14, 15, 16, 17}));
  vq9::QueryResult scan = r.scan({{0, vq9::Predicate::range(int64_t{12}, int64_t{14})}}, std::vector<int64_t>{2, 0});
  vq9::QueryResult win = r.time_range(0, int64_t{12}, int64_t{14}, std::vector<int64_t>{2, 0});
  ASSERT_EQ(win.rows.size(), 3u);
  EXPECT_EQ(win.rows[0], (vq9::Row{"x", "12"}));
  EXPECT_EQ(win.rows.size(), scan.rows.size());
  for (size_t i = 0; i < win.rows.size(); ++i) EXPECT_EQ(win.rows[i], scan.rows[i]);
  Json expected = scan.stats;
  expected["monotonic"] = true;
  EXPECT_EQ(win.stats, expected);
  EXPECT_EQ(win.stats.items().begin().key(), scan.stats.items().begin().key());
  EXPECT_EQ(std::prev(win.stats.end()).key(), "monotonic");
  // Open sides and a window over a column that is not monotonic.
  Lectern shuffled(container("s", {5, 1, 9, 3}));
  vq9::QueryResult open = shuffled.time_range(0, std::monostate{}, int64_t{4});
  EXPECT_EQ(open.rows.size(), 2u);
  EXPECT_EQ(open.stats["monotonic"], false);
}

TEST_F(LecternZones, FieldsOfJsonLinesOnly) {
  Lectern json(compress("j", "qjson", "{\"ts\": 1, \"msg\": \"a\"}\n{\"ts\": 2, \"msg\": \"b\"}\n{\"ts\": 3, \"msg\": \"c\"}\n"));
  EXPECT_EQ(json.fields(), (std::vector<std::string>{"ts", "msg"}));
  EXPECT_EQ(json.fields(), json.column_names());
  EXPECT_EQ(json.schema()["fields"], Json(*json.fields()));
  EXPECT_EQ(json.column_bounds(0), (std::optional<std::pair<int64_t, int64_t>>({1, 3})));
  EXPECT_TRUE(json.is_monotonic(0));
  Lectern table(container("c", {1, 2}));
  EXPECT_EQ(table.fields(), std::nullopt);
}

}  // namespace
}  // namespace lectern
