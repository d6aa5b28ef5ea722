// The multi-file catalog: file lists, pruning by bounds, and its answers
// compared with the per-file answers of the byte-range reader.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "query/querylet.h"
#include "query/shelfmark.h"
#include "query/slicer.h"
#include "vq9/pipeline.h"

namespace shelfmark {
namespace {

using vq9::Predicate;

// A container of `domain` made from `text` at dir/name.
std::string make(const vq9::TempDir& dir, const std::string& domain, const std::string& name, const std::string& text) {
  // The source text stays beside its container, as segs/seg_9.vq9.src for example, so a folder
  // listing also meets files that are not containers. A name with a directory in it needs that
  // directory to exist already.
  const std::string src = (dir.path() / (name + ".src")).string();
  vq9::write_file_atomic(src, text);
  const std::string out = (dir.path() / name).string();
  vq9::CompressOptions o;
  o.keep_queryable = true;
  o.preset = 1;
  // Small row groups give even these short tables several groups, so a scan within a file has
  // zones to work with as well.
  o.row_group = 20;
  vq9::NullSink quiet;
  vq9::compress(domain, src, out, o, quiet);
  return out;
}

// id, temp (decimal), city; ids from..to-1.
std::string table(int from, int to) {
  // The temp column repeats every 17 rows and runs from -8.25 to 8.25, so its bounds hardly tell
  // the files apart; the id column does that. City is rome for each id divisible by 3.
  std::string csv = "id,temp,city\n";
  for (int i = from; i < to; ++i)
    csv += std::to_string(i) + "," + std::to_string(i % 17 - 8) + ".25," + (i % 3 ? "oslo" : "rome") + "\n";
  return csv;
}

class Catalog : public ::testing::Test {
 protected:
  // The ids run 0 to 59, 60 to 129, 130 to 149 and 200 to 239, one stretch per queryable file with
  // no overlap, so a range of ids decides which files can match. The numbers 9 to 12 in the names
  // make byte order differ from numeric order.
  void SetUp() override {
    folder = (dir.path() / "segs").string();
    std::filesystem::create_directories(folder);
    make(dir, "qcolumnar", "segs/seg_9.vq9", table(0, 60));
    make(dir, "qcolumnar", "segs/seg_10.vq9", table(60, 130));
    make(dir, "qcolumnar", "segs/seg_11.vq9", table(130, 150));
    // Another column order and kind: city and id only.
    std::string jl;
    // Even ids are lima, a city found in no other file, and odd ids are oslo. There is no temp
    // here, and id is column 1 instead of 0, so a column must be looked up by name in each file.
    for (int i = 200; i < 240; ++i)
      jl += "{\"city\": \"" + std::string(i % 2 ? "oslo" : "lima") + "\", \"id\": " + std::to_string(i) + "}\n";
    make(dir, "qjson", "segs/seg_12.vq9", jl);
    vq9::write_file_atomic(folder + "/notes.vq9", "plain text, not a container\n");
    make(dir, "json", "segs/other.vq9", "{\"a\": 1}\n");  // a container of another codec
  }
  vq9::TempDir dir;
  std::string folder;
};

// Keeps the file name after the last slash, so that expectations do not depend on the temporary
// directory.
std::vector<std::string> paths(const Shelfmark& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries()) out.push_back(e.path.substr(e.path.rfind('/') + 1));
  return out;
}

TEST_F(Catalog, FolderPatternAndListForms) {
  // seg_10 comes before seg_9 because the character 1 sorts before 9.
  const std::vector<std::string> sorted = {"seg_10.vq9", "seg_11.vq9", "seg_12.vq9", "seg_9.vq9"};
  EXPECT_EQ(paths(Shelfmark(folder)), sorted);  // byte order; non-queryable files left out
  EXPECT_EQ(paths(Shelfmark(folder + "/")), sorted);
  EXPECT_EQ(paths(Shelfmark(folder + "/seg_1?.vq9")),
            (std::vector<std::string>{"seg_10.vq9", "seg_11.vq9", "seg_12.vq9"}));
  EXPECT_EQ(paths(Shelfmark(folder + "/seg_[9].vq9")), (std::vector<std::string>{"seg_9.vq9"}));

  const std::string a = folder + "/seg_9.vq9", b = folder + "/seg_11.vq9";
  // An explicit list is taken as given, unlike a folder, which is sorted. A file named twice is
  // scanned twice and its rows come out twice.
  Shelfmark listed(std::vector<std::string>{a, b, a});  // order and duplicates kept
  EXPECT_EQ(paths(listed), (std::vector<std::string>{"seg_9.vq9", "seg_11.vq9", "seg_9.vq9"}));
  EXPECT_EQ(listed.scan().stats["files_scanned"], 3);
  auto rows_of = [](const std::string& p) { return slicer::RangeReader(p).scan().rows.size(); };
  EXPECT_EQ(listed.scan().rows.size(), 2 * rows_of(a) + rows_of(b));

  const Shelfmark one(std::vector<std::string>{a});
  const Entry& e = one.entries().at(0);
  EXPECT_EQ(e.kind, "qcolumnar");
  EXPECT_EQ(e.ncols, 3);
  EXPECT_EQ(e.names, (std::vector<std::string>{"id", "temp", "city"}));
  EXPECT_EQ(e.coltypes, (std::vector<int>{vq9::T_INT, vq9::T_DEC, vq9::T_TEXT}));
  // One more than the 60 ids, because the header line is counted as a row here.
  EXPECT_EQ(e.rows, 61);
  EXPECT_EQ(e.size, std::filesystem::file_size(a));
  // Bounds are keyed by column index, so 0 is id and 1 is temp, and column 2 is absent.
  ASSERT_EQ(e.bounds.size(), size_t{2});  // no bounds for the text column
  EXPECT_EQ(e.bounds.at(0).first, vq9::ZoneValue(int64_t{0}));
  EXPECT_EQ(e.bounds.at(0).second, vq9::ZoneValue(int64_t{59}));
  EXPECT_EQ(e.bounds.at(1).first, vq9::ZoneValue(-8.25));

  // The schema gives one layout for the whole catalog, three qcolumnar columns, although seg_12 is
  // qjson with two. The row total adds up all four files, with a header line in each of the three
  // tables and none in the JSON lines: 61 + 71 + 21 + 40 = 193.
  const vq9::Json s = Shelfmark(folder).schema();
  EXPECT_EQ(s.dump(), R"({"files":4,"kind":"qcolumnar","columns":3,"names":["id","temp","city"],"total_rows":)" +
                          std::to_string(61 + 71 + 21 + 40) + "}");
}

// A folder or pattern that matches nothing makes a valid, empty catalog. Scanning it returns no
// rows and zeroed counters, and the condition on id raises no error even though no file has such a
// column.
TEST_F(Catalog, EmptyAndMissing) {
  const std::string empty = (dir.path() / "empty").string();
  std::filesystem::create_directories(empty);
  for (const std::string& files : {empty, folder + "/*.nothing"}) {
    Shelfmark s(files);
    EXPECT_TRUE(s.entries().empty()) << files;
    const vq9::QueryResult r = s.scan({{"id", Predicate::range(int64_t{1}, int64_t{2})}});
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(
        r.stats.dump(),
        R"({"files_total":0,"files_scanned":0,"files_skipped":0,"file_bytes_read":0,"total_size":0,"matched":0})");
    EXPECT_TRUE(s.schema().empty());
  }
  EXPECT_TRUE(Shelfmark(std::vector<std::string>{}).entries().empty());
  // A plain path that names nothing is an error, as text and inside a list.
  EXPECT_THROW(Shelfmark(folder + "/seg_99.vq9"), vq9::FileError);
  // The constructor itself throws, so a missing file is noticed before any scan.
  EXPECT_THROW(Shelfmark(std::vector<std::string>{folder + "/seg_99.vq9"}), vq9::FileError);
}

TEST(CatalogPruning, BoundsAgainstPredicates) {
  // Builds an entry by hand, without a file, since file_can_match needs no more than names, types
  // and bounds. The arguments set the bounds of the integer column n; x always spans 0.5 to 1.5,
  // and s has none.
  auto entry = [](int64_t lo, int64_t hi) {
    Entry e;
    e.ncols = 3;
    e.names = std::vector<std::string>{"n", "x", "s"};
    e.coltypes = {vq9::T_INT, vq9::T_DEC, vq9::T_TEXT};
    e.bounds[0] = {vq9::ZoneValue(lo), vq9::ZoneValue(hi)};
    e.bounds[1] = {vq9::ZoneValue(0.5), vq9::ZoneValue(1.5)};
    return e;
  };
  using B = vq9::Bound;
  const B open{};
  struct Case {
    int64_t lo, hi;
    std::string col;
    Predicate p;
    // False means the file can be skipped without being opened. True promises no match, only that
    // the bounds cannot rule one out.
    bool can_match;
  };
  // A range rules a file out when it lies wholly outside the bounds: 5 to 10 misses 11 to 20 but
  // touches 10 to 20. Bounds given as text are read as numbers. A side that is open or unreadable
  // switches pruning off for the whole range, so "abc" to 3 keeps a file holding 4 to 9 even
  // though 3 lies below it. For equality, quotes, blanks and underscores are stripped: " 1_0 "
  // reads as 10, outside 8 to 9. A column the file lacks cannot match.
  const std::vector<Case> cases = {
      {11, 20, "n", Predicate::range(int64_t{5}, int64_t{10}), false},
      {0, 4, "n", Predicate::range(int64_t{5}, int64_t{10}), false},
      {10, 20, "n", Predicate::range(int64_t{5}, int64_t{10}), true},  // inclusive on both sides
      {0, 5, "0", Predicate::range(int64_t{5}, int64_t{10}), true},
      {0, 5, "c0", Predicate::range(B{std::string("6")}, B{std::string("9")}), false},  // cN like the reader
      {4, 9, "n", Predicate::range(open, int64_t{3}), true},                            // an open side never prunes
      {4, 9, "n", Predicate::range(int64_t{10}, B{std::string("")}), true},
      {4, 9, "n", Predicate::range(B{std::string("abc")}, int64_t{3}), true},
      {8, 9, "n", Predicate::equal("7"), false},
      {8, 9, "n", Predicate::equal("\"7\""), false},
      {8, 9, "n", Predicate::equal(" 1_0 "), false},
      {8, 9, "n", Predicate::equal("9"), true},
      {8, 9, "n", Predicate::equal("0x9"), true},  // not a decimal literal: no pruning
      {8, 9, "n", Predicate::equal("nan"), true},
      {0, 9, "x", Predicate::range(1.6, 3.0), false},  // decimal bounds
      {0, 9, "x", Predicate::range(B{std::string("1.5")}, B{std::string("2")}), true},
      {0, 9, "s", Predicate::equal("7"), true},         // no bounds on text
      {0, 9, "missing", Predicate::equal("7"), false},  // the file lacks the column
      {0, 9, "3", Predicate::equal("7"), false},
      {0, 9, "-1", Predicate::equal("7"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Shelfmark::file_can_match(entry(c.lo, c.hi), {{c.col, c.p}}), c.can_match) << c.col << " " << c.lo;
  // With no conditions there is nothing to rule a file out.
  EXPECT_TRUE(Shelfmark::file_can_match(entry(0, 1), {}));
  // Exact comparison of a large integer bound with a double.
  EXPECT_FALSE(Shelfmark::file_can_match(entry(int64_t{1} << 60, (int64_t{1} << 60) + 1),
                                         {{"n", Predicate::range(0.0, std::ldexp(1.0, 60) - 1024)}}));
  // The literal is 2^60 + 1, which no double can hold; rounded to one it would become 2^60, fall
  // below the file's only value and wrongly skip the file.
  EXPECT_TRUE(Shelfmark::file_can_match(entry((int64_t{1} << 60) + 1, (int64_t{1} << 60) + 1),
                                        {{"n", Predicate::equal("1152921504606846977")}}));
}

// The catalog's rows equal the per-file scans of every file it did not rule
// out, in file order, and a ruled-out file holds no matching row.
TEST_F(Catalog, AnswersEqualTheUnionOfFiles) {
  Shelfmark cat(folder);
  // The fixed seed makes each run draw the same queries with a given standard library, so a
  // failure can be repeated by the query number it prints.
  std::mt19937 rnd(7);
  // Both ends are included, so pick(0, 3) is nonzero three times out of four.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd); };
  for (int q = 0; q < 30; ++q) {
    Where where;
    // About three queries in four limit id. The window starts anywhere from -10 to 250 and is up
    // to 80 wide, so it can fall before the first file, after the last one, inside the gap from
    // 150 to 199, or across two files.
    if (pick(0, 3)) {
      const int a = pick(-10, 250), b = a + pick(0, 80);
      where.emplace_back("id", Predicate::range(int64_t{a}, int64_t{b}));
    }
    if (pick(0, 2) == 0) where.emplace_back("city", Predicate::equal(pick(0, 1) ? "oslo" : "lima"));
    if (pick(0, 3) == 0)
      where.emplace_back("temp", Predicate::range(vq9::Bound{static_cast<double>(pick(-9, 9))}, vq9::Bound{}));
    // An empty Select asks for all columns, which gives rows of three values from the tables and
    // two from the JSON lines.
    const Select select = pick(0, 1) ? Select{} : Select{std::vector<std::string>{"id", "city"}};
    // Every file has id and city; a select of all columns keeps the widths apart.
    vq9::QueryResult got;
    // Reports the text of an unexpected exception and ends the test, since without a result there
    // is nothing to compare.
    try {
      got = cat.scan(where, select);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    std::vector<vq9::Row> want;
    int64_t skipped = 0;
    for (const Entry& e : cat.entries()) {
      // A file without one of the condition's columns counts as skipped. This test comes before
      // the reader is opened, so the per-file scan is not asked about a column its file lacks. A
      // condition on temp drops seg_12 this way.
      bool has_all = true;
      for (const auto& [col, p] : where) has_all = has_all && Shelfmark::idx(e, col).has_value();
      if (!has_all) {
        ++skipped;
        continue;
      }
      slicer::RangeReader r(e.path);
      // The file is scanned even if the catalog would prune it. That is what proves the pruning
      // right: a skipped file must have had no rows to give.
      const auto rows = r.scan(where, select).rows;
      if (!Shelfmark::file_can_match(e, where)) {
        EXPECT_TRUE(rows.empty()) << "pruned file " << e.path << " had matches";
        ++skipped;
        continue;
      }
      // Appending in entry order matters, because the comparison below checks the order of the
      // rows as well as their values.
      want.insert(want.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(got.rows, want) << q;
    EXPECT_EQ(got.stats["files_skipped"], skipped);
    EXPECT_EQ(got.stats["matched"], want.size());
    EXPECT_EQ(got.stats["files_total"], 4);
  }
}

// Each query is run once through the catalog and once per file with run_sql, and the results must
// agree. The range 55 to 65 crosses from seg_9 into seg_10, and id > 225 is met only in seg_12.
// With temp at least 7.5 only the value 8.25 qualifies, which below id 100 means ids 16, 33, 50,
// 67 and 84.
TEST_F(Catalog, SqlOverFilesOfDifferentLayouts) {
  Shelfmark cat(folder);
  const std::vector<std::string> queries = {
      "SELECT id, city WHERE id BETWEEN 55 AND 65", "SELECT city WHERE id > 225",
      "SELECT * WHERE temp >= 7.5 AND id < 100",  // the qjson file has no temp: skipped
      "SELECT id WHERE city = 'lima'", "SELECT id, city"};
  for (const std::string& q : queries) {
    const vq9::QueryResult got = cat.sql(q);
    const querylet::Compiled c = querylet::compile_sql(q);
    std::vector<vq9::Row> want;
    for (const Entry& e : cat.entries()) {
      // Only the columns of the conditions decide whether a file is left out; the selected ones
      // are not looked at.
      bool has_all = true;
      for (const auto& [col, conds] : c.conditions) has_all = has_all && Shelfmark::idx(e, col).has_value();
      if (has_all) {
        const auto rows = querylet::run_sql(e.path, q).result.rows;
        want.insert(want.end(), rows.begin(), rows.end());
      }
    }
    EXPECT_EQ(got.rows, want) << q;
    EXPECT_EQ(got.stats["matched"], want.size()) << q;
  }
  // These are exactly the ids of seg_10. The files beside it end at 59 and begin at 130, so a
  // bound that was off by one in the pruning would show as a second file scanned.
  EXPECT_EQ(cat.sql("SELECT id WHERE id BETWEEN 60 AND 129").stats["files_scanned"], 1);
  EXPECT_THROW(cat.sql("SELECT id WHERE city > 3"), std::invalid_argument);             // range on a text column
  // A selected column missing from one file fails the whole scan, whereas a missing condition
  // column just drops that file: temp exists in three of the four.
  EXPECT_THROW(cat.scan({}, std::vector<std::string>{"temp"}), slicer::UnknownColumn);  // not in every file
}

}  // namespace
}  // namespace shelfmark
