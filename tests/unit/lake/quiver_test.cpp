/*
 * Each test writes a small Arrow table to Parquet, turns it into a container, reads it back
 * through quiver and compares the result with the table still held in memory. The fixture keeps
 * those source tables by name, so a test has to build a container before it looks up the table to
 * compare with. Two tests bypass that path and compress JSON lines or CSV text directly, to cover
 * containers that did not start as Parquet.
 */
#include "lake/quiver.h"

#include <arrow/io/file.h>
#include <arrow/ipc/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sink.h"
#include "lake/arrow_io.h"
#include "lake/plankway.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"

namespace {

namespace fs = std::filesystem;

class Quiver : public ::testing::Test {
 protected:
  // A container of `rows` rows (id int64, name string, v double).
  std::string container(int64_t rows, const std::string& name = "t") {
    // The three columns are pure functions of the row number, so expected results can be worked
    // out by hand: row 5 is id 5, name "n5", v 1.25. Building a second container under the same
    // name replaces both the files and the remembered table.
    arrow::Int64Builder ids;
    arrow::StringBuilder names;
    arrow::DoubleBuilder values;
    for (int64_t i = 0; i < rows; ++i) {
      EXPECT_TRUE(ids.Append(i).ok());
      // Every third name contains a comma, which has to survive the CSV form the rows are decoded
      // from. Row 3 is "a,b", row 4 is "n4" and row 7 is "n0".
      EXPECT_TRUE(names.Append(i % 3 == 0 ? "a,b" : "n" + std::to_string(i % 7)).ok());
      // Quarters are exact in binary, so the values can be compared for equality after a round
      // trip through text.
      EXPECT_TRUE(values.Append(static_cast<double>(i) / 4).ok());
    }
    auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                                 arrow::field("v", arrow::float64())});
    auto t = arrow::Table::Make(schema, {arrow_io::unwrap(ids.Finish(), "ids"), arrow_io::unwrap(names.Finish(), "n"),
                                         arrow_io::unwrap(values.Finish(), "v")});
    const fs::path src = dir_.path() / (name + ".parquet");
    arrow_io::write_parquet_file(src, *t);
    vq9::NullSink quiet;
    plankway::ToVq9Options options;
    // The group size decides the group counts the tests expect: 2500 rows make groups of 1000,
    // 1000 and 500.
    options.row_group = 1000;
    plankway::to_vq9(src.string(), options, quiet);
    tables_[name] = t;
    return (dir_.path() / (name + ".vq9")).string();
  }

  // Drains the reader until next() returns nothing, so a Batches object can be measured only once.
  static std::vector<int64_t> batch_sizes(quiver::Batches& batches) {
    std::vector<int64_t> sizes;
    while (auto b = batches.next()) sizes.push_back(b->num_rows());
    return sizes;
  }

  vq9::TempDir dir_{"quiver-test-"};
  std::map<std::string, std::shared_ptr<arrow::Table>> tables_;
};

TEST_F(Quiver, ToArrowAndProjection) {
  const std::string c = container(2500);
  auto table = quiver::to_arrow(c);
  EXPECT_TRUE(table->Equals(*tables_["t"]));
  auto with = quiver::to_arrow_with_stats(c);
  EXPECT_TRUE(with.table->Equals(*table));
  EXPECT_EQ(with.stats["matched"], 2500);
  EXPECT_EQ(with.stats["total_groups"], 3);

  quiver::ReadOptions options;
  // The result must follow the requested order, not the schema's, where id comes before v.
  options.columns = std::vector<std::string>{"v", "id"};
  EXPECT_EQ(quiver::to_arrow(c, options)->ColumnNames(), (std::vector<std::string>{"v", "id"}));
  // An empty list asks for no columns at all, unlike an unset option, which returns all of them.
  options.columns = std::vector<std::string>{};
  auto none = quiver::to_arrow(c, options);
  EXPECT_EQ(none->num_columns(), 0);
  options.columns = std::vector<std::string>{"nope"};
  EXPECT_THROW(quiver::to_arrow(c, options), lectern::UnknownColumn);
}

TEST_F(Quiver, Filters) {
  const std::string c = container(2500);
  struct Case {
    std::vector<duckpond::Condition> where;
    int64_t first, rows;
  };
  // Bounds are inclusive and a monostate leaves that side open. Ids 1200 to 1299 are 100 rows, and
  // an upper bound of 2.5 on the integer id keeps 0, 1 and 2. Conditions are combined with AND: v
  // from 1.0 to 1.25 matches rows 4 and 5, and id from 5 up leaves row 5. The column "0" in the
  // last case is a position, here id.
  const std::vector<Case> cases = {
      {{{"id", vq9::Predicate::range(int64_t{1200}, int64_t{1299})}}, 1200, 100},
      {{{"id", vq9::Predicate::range(std::string("2490"), std::monostate{})}}, 2490, 10},
      {{{"id", vq9::Predicate::range(std::monostate{}, 2.5)}}, 0, 3},
      {{{"v", vq9::Predicate::range(1.0, 1.25)}, {"id", vq9::Predicate::range(int64_t{5}, std::string(""))}}, 5, 1},
      {{{"name", vq9::Predicate::equal("a,b")}, {"id", vq9::Predicate::range(int64_t{3}, int64_t{3})}}, 3, 1},
      {{{"0", vq9::Predicate::equal("7")}}, 7, 1},
  };
  for (const auto& k : cases) {
    quiver::ReadOptions options;
    options.where = k.where;
    auto result = quiver::to_arrow_with_stats(c, options);
    ASSERT_EQ(result.table->num_rows(), k.rows) << k.first;
    // Each case matches one contiguous run of rows, so a slice of the source table checks values
    // and order as well as the count.
    EXPECT_TRUE(result.table->Equals(*tables_["t"]->Slice(k.first, k.rows))) << k.first;
    EXPECT_EQ(result.stats["matched"], k.rows);
  }
}

TEST_F(Quiver, BatchSizes) {
  const std::string c = container(70000);
  // Batches follow the decoded table's chunks (the CSV reader's blocks) and
  // are cut at the maximum within them.
  auto chunks = quiver::to_arrow(c)->column(0)->chunks();
  // With a single chunk the loop below could not show that a batch stops at a chunk's end.
  EXPECT_GT(chunks.size(), 1u);
  // 100000 exceeds the whole table, so chunks come out whole; 1000 forces cuts inside them.
  for (int64_t max : {int64_t{65536}, int64_t{100000}, int64_t{1000}}) {
    std::vector<int64_t> expected;
    // A chunk's remainder is not joined to the next chunk: 2500 rows at a maximum of 1000 give
    // 1000, 1000 and 500.
    for (const auto& chunk : chunks)
      for (int64_t left = chunk->length(); left > 0; left -= std::min(left, max)) expected.push_back(std::min(left, max));
    quiver::Batches batches(c, max);
    EXPECT_EQ(batch_sizes(batches), expected) << max;
  }
  quiver::Batches by_default(c);
  int64_t total = 0;
  while (auto b = by_default.next()) {
    EXPECT_LE(b->num_rows(), 65536);
    total += b->num_rows();
  }
  EXPECT_EQ(total, 70000);
  // An empty table gives no batches, rather than one batch of zero rows.
  quiver::Batches none(container(0, "empty"));
  EXPECT_EQ(batch_sizes(none), std::vector<int64_t>{});
  EXPECT_THROW(quiver::Batches(c, 0), std::invalid_argument);
  // Nothing is read until the first batch is asked for.
  quiver::Batches missing((dir_.path() / "missing.vq9").string());
  EXPECT_ANY_THROW(missing.next());
}

TEST_F(Quiver, JsonLinesContainer) {
  const fs::path lines = dir_.path() / "events.jsonl";
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += "{\"id\": " + std::to_string(i) + ", \"kind\": \"" + (i % 2 ? "open" : "close") + "\"}\n";
  vq9::write_file_atomic(lines, text);
  const std::string c = (dir_.path() / "events.vq9").string();
  vq9::CompressOptions options;
  options.keep_queryable = true;
  vq9::NullSink quiet;
  vq9::compress("qjson", lines.string(), c, options, quiet);
  quiver::ReadOptions read;
  // The filter column id is left out of the projection, so it must be read for the condition
  // without appearing in the result.
  read.columns = std::vector<std::string>{"kind"};
  read.where = std::vector<duckpond::Condition>{{"id", vq9::Predicate::range(int64_t{10}, int64_t{12})}};
  auto result = quiver::to_arrow_with_stats(c, read);
  ASSERT_EQ(result.table->num_rows(), 3);
  EXPECT_EQ(result.table->ColumnNames(), std::vector<std::string>{"kind"});
  // Row 10 is the first match, and even rows are "close".
  EXPECT_EQ(result.table->column(0)->GetScalar(0).ValueOrDie()->ToString(), "close");
  EXPECT_EQ(result.stats["matched"], 3);
  EXPECT_EQ(quiver::to_arrow(c)->num_rows(), 300);
}

TEST_F(Quiver, SchemaOf) {
  const std::string c = container(10);
  // For this container "columns" is a list of column descriptions, and index 2 is v; for the plain
  // CSV below it is a count.
  EXPECT_EQ(quiver::schema_of(c)["columns"][2]["type"], "double");
  // A CSV with its header row, stored without sidecar: the reader's schema
  // and the header's names; the decoded table takes its names from there.
  const fs::path csv = dir_.path() / "plain.csv";
  vq9::write_file_atomic(csv, "city,pop\nOslo,709000\nLima,10000000\n");
  const std::string plain = (dir_.path() / "plain.vq9").string();
  vq9::CompressOptions options;
  options.keep_queryable = true;
  vq9::NullSink quiet;
  vq9::compress("qcolumnar", csv.string(), plain, options, quiet);
  auto schema = quiver::schema_of(plain);
  EXPECT_EQ(schema["names"], (std::vector<std::string>{"city", "pop"}));
  EXPECT_EQ(schema["columns"], 2);
  auto table = quiver::to_arrow(plain);
  EXPECT_EQ(table->ColumnNames(), (std::vector<std::string>{"city", "pop"}));
  EXPECT_EQ(table->num_rows(), 2);
}

TEST_F(Quiver, IpcStreamAndFeather) {
  const std::string c = container(3000);
  const std::string ipc = (dir_.path() / "t.arrow").string();
  // An existing file at the target must be replaced entirely; leftover bytes would also break the
  // size check.
  vq9::write_file_atomic(ipc, "old contents");
  uint64_t size = quiver::write_ipc(c, ipc);
  EXPECT_EQ(size, fs::file_size(ipc));
  auto in = arrow_io::unwrap(arrow::io::ReadableFile::Open(ipc), "open");
  auto stream = arrow_io::unwrap(arrow::ipc::RecordBatchStreamReader::Open(in), "stream");
  auto back = arrow_io::unwrap(stream->ToTable(), "table");
  EXPECT_TRUE(back->Equals(*tables_["t"]));
  // Not the IPC file format.
  auto again = arrow_io::unwrap(arrow::io::ReadableFile::Open(ipc), "open");
  // The stream format has no footer, which the file reader needs, so opening it that way has to
  // fail.
  EXPECT_FALSE(arrow::ipc::RecordBatchFileReader::Open(again).ok());

  const std::string feather = (dir_.path() / "t.feather").string();
  size = quiver::write_feather(c, feather);
  EXPECT_EQ(size, fs::file_size(feather));
  auto fin = arrow_io::unwrap(arrow::io::ReadableFile::Open(feather), "open");
  // Feather output is read with the same file reader that refused the stream above.
  auto file = arrow_io::unwrap(arrow::ipc::RecordBatchFileReader::Open(fin), "file");
  EXPECT_TRUE(arrow_io::unwrap(file->ToTable(), "table")->Equals(*tables_["t"]));

  // A failed decode creates no output.
  quiver::ReadOptions bad;
  bad.columns = std::vector<std::string>{"nope"};
  const std::string never = (dir_.path() / "never.arrow").string();
  EXPECT_THROW(quiver::write_ipc(c, never, bad), lectern::UnknownColumn);
  EXPECT_FALSE(fs::exists(never));
  // Not a queryable container.
  EXPECT_THROW(quiver::write_ipc(ipc, never), lectern::NotQueryable);
  EXPECT_FALSE(fs::exists(never));
}

}  // namespace
