// The queryable reader's column resolution and the query command's parsing
// of its conditions, read through the sink the query reports on.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"
#include "query/lectern.h"
#include "query/pushdown.h"
#include "vq9/pipeline.h"

namespace vq9 {
namespace {

// Each test gets its own temporary directory with one compressed table, which it reads either
// directly through Lectern or through run(), the wrapper round the query command. run() separates
// the rows from the notes and turns a Refusal into a flag, so tests can compare all three.
class QueryReader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string csv = "city,temp,when\n";
    // Row i has city rome when i is even and oslo when odd, temp i, and when 10:(10+i). Row 37 is
    // therefore oslo,37,10:47. The colon in the last column is what lets the tests check how
    // conditions are split.
    for (int i = 0; i < 40; ++i)
      csv += std::string(i % 2 ? "oslo" : "rome") + "," + std::to_string(i) + ",10:" + std::to_string(10 + i) + "\n";
    const std::string src = (dir.path() / "t.csv").string();
    write_file_atomic(src, csv);
    path = (dir.path() / "t.vq9").string();
    CompressOptions o;
    o.keep_queryable = true;
    o.preset = 1;
    NullSink quiet;
    compress("qcolumnar", src, path, o, quiet);
  }

  // Runs a query; the lines it reported, its notes, and whether it refused.
  struct Outcome {
    std::string text, notes;
    bool refused = false;
  };
  // Queries whatever file `path` names at the moment of the call. Only Refusal is caught; any
  // other exception, such as std::invalid_argument, passes through to the test, and
  // MalformedConditions relies on that.
  Outcome run(const QueryOptions& q) {
    TextSink sink;
    Outcome out;
    try {
      query(path, q, sink);
    } catch (const Refusal& r) {
      out.refused = true;
      EXPECT_EQ(r.status(), STATUS_REFUSED);
    }
    // Copied after the try block so that lines reported before a refusal are kept too.
    out.text = sink.text;
    out.notes = sink.notes;
    return out;
  }

  TempDir dir;
  std::string path;
};

TEST_F(QueryReader, ResolvesIndicesAndNames) {
  lectern::Lectern reader(path);
  EXPECT_EQ(reader.column_names(), (std::vector<std::string>{"city", "temp", "when"}));
  struct Case {
    const char* text;
    // The number as resolve returns it, without a check against the three columns: -1 is not
    // turned into the last column, and 007 gives 7.
    int64_t index;
  } cases[] = {{"0", 0}, {"2", 2}, {"-1", -1}, {"city", 0}, {"when", 2}, {"007", 7}};
  for (const auto& c : cases) EXPECT_EQ(reader.resolve(c.text), c.index) << c.text;

  try {
    reader.resolve("City");  // names match exactly
    FAIL();
  } catch (const lectern::UnknownColumn& e) {
    EXPECT_STREQ(e.what(), "unknown column/field 'City'; available: ['city', 'temp', 'when']");
  }
  // Text that looks like a number but is not accepted as one is an invalid argument, not an
  // unknown name.
  EXPECT_THROW(reader.resolve("--1"), std::invalid_argument);
  // This 19-digit number would still fit an int64_t, yet it is refused.
  EXPECT_THROW(reader.resolve("1234567890123456789"), std::invalid_argument);
  EXPECT_THROW(reader.resolve(""), lectern::UnknownColumn);
}

// The same file is tried both ways: Lectern throws NotQueryable, while the query command reports
// that message as one error line and refuses.
TEST_F(QueryReader, RefusesWhatIsNotQueryable) {
  const std::string plain = (dir.path() / "plain.txt").string();
  write_file_atomic(plain, "not a container at all");
  EXPECT_THROW(lectern::Lectern reader(plain), lectern::NotQueryable);

  QueryOptions q;
  Outcome o;
  // run() reads the fixture's path, so it is swapped for the plain file during one call and then
  // put back.
  std::string saved = path;
  path = plain;
  o = run(q);
  path = saved;
  EXPECT_TRUE(o.refused);
  EXPECT_EQ(o.text, "");
  EXPECT_EQ(o.notes, "error: " + lectern::not_queryable_message(plain) + "\n");
}

// Ranges include both ends, so temp:3:5 gives 3, 4 and 5, and a missing end leaves that side open.
// Columns come out in the order selected: "1,0" puts temp before city. Conditions from `where` and
// `eq` must hold together: temp 10 to 12 with city rome leaves rows 10 and 12, whose times are
// 10:20 and 10:22.
TEST_F(QueryReader, ParsesConditionsAndSelection) {
  struct Case {
    std::vector<std::string> where, eq;
    std::optional<std::string> select;
    std::string text;  // the rows reported
  } cases[] = {
      {{"temp:3:5"}, {}, "city,temp", "oslo,3\nrome,4\noslo,5\n"},
      {{"temp::2"}, {}, "temp", "0\n1\n2\n"},
      {{"temp:38:"}, {}, "1,0", "38,rome\n39,oslo\n"},
      {{"1:10:12"}, {"city:rome"}, "2", "10:20\n10:22\n"},
      // The value of an equality keeps its own colons.
      {{}, {"when:10:47"}, std::nullopt, "oslo,37,10:47\n"},
      {{}, {"city:paris"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    QueryOptions q;
    q.where = c.where;
    q.eq = c.eq;
    q.select = c.select;
    Outcome o = run(q);
    EXPECT_FALSE(o.refused);
    EXPECT_EQ(o.text, c.text) << testing::PrintToString(c.where) << testing::PrintToString(c.eq);
    // The summary line is written even when nothing matched, as for city:paris.
    EXPECT_TRUE(o.notes.starts_with("# matched ")) << o.notes;
  }
}

// A `where` text must split into exactly three parts at its colons and an `eq` text into at least
// two. A wrong count leaves query as std::invalid_argument, whereas an unknown column comes back
// as a refusal with a message.
TEST_F(QueryReader, MalformedConditions) {
  struct Case {
    std::vector<std::string> where, eq;
    std::optional<std::string> select;
    std::string message;
  } cases[] = {
      {{"temp:3"}, {}, std::nullopt, "not enough values to unpack (expected 3, got 2)"},
      {{"temp:1:2:3"}, {}, std::nullopt, "too many values to unpack (expected 3, got 4)"},
      {{}, {"city"}, std::nullopt, "not enough values to unpack (expected 2, got 1)"},
  };
  for (const auto& c : cases) {
    QueryOptions q;
    q.where = c.where;
    q.eq = c.eq;
    try {
      run(q);
      ADD_FAILURE() << c.message << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
  // An unknown column, in a condition or the selection, is reported and refused.
  QueryOptions in_where, in_eq, in_select;
  in_where.where = {"tmp:1:2"};
  in_eq.eq = {"tmp:1"};
  in_select.select = "city,tmp";
  // The error line is the same wherever the unknown name was used, and no rows are written before
  // it is found.
  for (const auto& q : {in_where, in_eq, in_select}) {
    Outcome o = run(q);
    EXPECT_TRUE(o.refused);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.notes, "error: \"unknown column/field 'tmp'; available: ['city', 'temp', 'when']\"\n");
  }
}

// The limit cuts the rows shown, not the count: 20 of the 40 rows are oslo, temps 1 and 3 are
// printed, and both the closing line and the note still give 20.
TEST_F(QueryReader, LimitShowsTheFirstRowsAndTheTotal) {
  QueryOptions q;
  q.eq = {"city:oslo"};
  q.select = "temp";
  q.limit = 2;
  Outcome o = run(q);
  EXPECT_EQ(o.text, "1\n3\n... (20 rows total; showing 2)\n");
  EXPECT_TRUE(o.notes.starts_with("# matched 20 rows | scanned ")) << o.notes;
}

}  // namespace
}  // namespace vq9
