#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <arrow/api.h>

#include "common/errors.h"
#include "lake/arrow_io.h"
#include "common/files.h"
#include "common/hashchain.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "lake/estuary/delta_log.h"
#include "lake/estuary/estuary.h"

namespace fs = std::filesystem;

namespace {

class DeltaLog : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path()) / "t";
    fs::create_directories(root_ / "_delta_log");
  }
  void commit(int version, const std::string& lines) {
    char name[32];
    std::snprintf(name, sizeof name, "%020d.json", version);
    std::ofstream(root_ / "_delta_log" / name) << lines;
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  vq9::TempDir dir_{"estuary-test-"};
  fs::path root_;
  vq9::TextSink sink_;
};

// A checkpoint-shaped Parquet file: one struct column `column` of
// {path, size}, a null row where `paths` holds an empty text.
void write_actions(const fs::path& file, const std::string& column, const std::vector<std::string>& paths) {
  arrow::StringBuilder path;
  arrow::Int64Builder size;
  std::vector<uint8_t> valid;
  for (const auto& p : paths) {
    EXPECT_TRUE(p.empty() ? path.AppendNull().ok() : path.Append(p).ok());
    EXPECT_TRUE(size.Append(static_cast<int64_t>(p.size())).ok());
    valid.push_back(p.empty() ? 0 : 1);
  }
  auto fields = arrow::FieldVector{arrow::field("path", arrow::utf8()), arrow::field("size", arrow::int64())};
  auto arrays = arrow::ArrayVector{path.Finish().ValueOrDie(), size.Finish().ValueOrDie()};
  auto type = arrow::struct_(fields);
  arrow::TypedBufferBuilder<bool> validity;
  EXPECT_TRUE(validity.Append(valid.data(), static_cast<int64_t>(valid.size())).ok());
  auto null_bitmap = validity.Finish().ValueOrDie();
  auto structs = std::make_shared<arrow::StructArray>(type, static_cast<int64_t>(paths.size()), arrays, null_bitmap);
  auto table = arrow::Table::Make(arrow::schema({arrow::field(column, type)}), {structs});
  arrow_io::write_parquet_file(file, *table);
}

std::string add(const std::string& p) { return R"({"add": {"path": ")" + p + R"(", "size": 1}})" "\n"; }
std::string rm(const std::string& p) { return R"({"remove": {"path": ")" + p + R"("}})" "\n"; }

TEST_F(DeltaLog, ReplayKeepsTheOrderOfAddition) {
  commit(0, R"({"protocol": {"minReaderVersion": 1}})" "\n" R"({"metaData": {"id": "x"}})" "\n" + add("a.parquet") +
                add("b.parquet") + "   \n\n" + add("c.parquet"));
  // Removed then added again: after every file present at that moment. A
  // second add keeps the first place; a remove of an unknown file is a no-op;
  // an action holding both keys is an add.
  commit(1, rm("a.parquet") + add("b.parquet") + rm("zz.parquet") + R"({"commitInfo": {}})" "\n");
  commit(2, add("a.parquet") + R"({"add": {"path": "d.parquet"}, "remove": {"path": "c.parquet"}})" "\n");
  const std::vector<std::string> want = {at("b.parquet"), at("c.parquet"), at("a.parquet"), at("d.parquet")};
  EXPECT_EQ(estuary::active_data_files(root_.string(), sink_), want);
  EXPECT_EQ(estuary::active_from_log(root_.string(), sink_), want);
  EXPECT_EQ(sink_.notes, "");
  // A relative root gives the same absolute paths.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_.parent_path());
  EXPECT_EQ(estuary::active_data_files("./t/../t//", sink_), want);
  fs::current_path(cwd);
}

TEST_F(DeltaLog, CheckpointsStandForCleanedCommits) {
  const fs::path log = root_ / "_delta_log";
  // Version 3 as a two-part checkpoint (a null row is not a file), commits 0
  // to 3 cleaned up, then commit 4 on top.
  write_actions(log / "00000000000000000003.checkpoint.0000000001.0000000002.parquet", "add", {"a.parquet", "", "b.parquet"});
  write_actions(log / "00000000000000000003.checkpoint.0000000002.0000000002.parquet", "add", {"p%3D1/c.parquet"});
  // An incomplete newer checkpoint (one part of three) is passed over.
  write_actions(log / "00000000000000000004.checkpoint.0000000001.0000000003.parquet", "add", {"zz.parquet"});
  commit(4, rm("b.parquet") + add("d.parquet"));
  EXPECT_EQ(estuary::active_data_files(root_.string(), sink_),
            (std::vector<std::string>{at("a.parquet"), at("p=1/c.parquet"), at("d.parquet")}));
  const auto logged = estuary::delta_log_files(root_.string());
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].size, std::optional<int64_t>(9));
  EXPECT_EQ(logged[2].size, std::optional<int64_t>(1));

  // A named checkpoint whose files sit in sidecar files.
  write_actions(log / "00000000000000000005.checkpoint.3a0d65cd-4c5e-4ff0-b1a2-90ba1cbde9a6.parquet", "sidecar",
                {"s1.parquet"});
  fs::create_directories(log / "_sidecars");
  write_actions(log / "_sidecars" / "s1.parquet", "add", {"e.parquet", "f.parquet"});
  EXPECT_EQ(estuary::active_data_files(root_.string(), sink_),
            (std::vector<std::string>{at("e.parquet"), at("f.parquet")}));
  write_actions(log / "00000000000000000006.checkpoint.parquet", "sidecar", {"../../x.parquet"});
  EXPECT_THROW(estuary::active_data_files(root_.string(), sink_), std::invalid_argument);
}

TEST_F(DeltaLog, EmptyAndMissingLogs) {
  EXPECT_TRUE(estuary::active_data_files(root_.string(), sink_).empty());
  EXPECT_TRUE(estuary::active_from_log(root_.string(), sink_).empty());
  EXPECT_EQ(sink_.notes, "");
  const std::string plain = (fs::path(dir_.path()) / "plain").string();
  fs::create_directories(plain);
  try {
    estuary::active_data_files(plain, sink_);
    FAIL() << "no error";
  } catch (const vq9::FileError& e) {
    EXPECT_EQ(std::string(e.what()), "not a Delta table (no _delta_log): " + plain);
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }
}

TEST_F(DeltaLog, BadLogsFailWhole) {
  commit(0, add("a.parquet") + "{not json\n");
  EXPECT_THROW(estuary::active_data_files(root_.string(), sink_), std::invalid_argument);
  commit(0, R"({"add": {"size": 3}})" "\n");
  EXPECT_THROW(estuary::active_data_files(root_.string(), sink_), vq9::KeyError);
  // A gap in the commits, or a log whose early commits are gone with no
  // checkpoint to stand for them, would list too few files.
  commit(0, add("a.parquet"));
  commit(2, add("b.parquet"));
  EXPECT_THROW(estuary::active_data_files(root_.string(), sink_), std::runtime_error);
  fs::remove(root_ / "_delta_log" / "00000000000000000000.json");
  commit(1, add("c.parquet"));
  EXPECT_THROW(estuary::active_data_files(root_.string(), sink_), std::runtime_error);
  // The JSON-only replay takes what is there, and warns once about a checkpoint.
  std::ofstream(root_ / "_delta_log" / "00000000000000000001.checkpoint.parquet") << "x";
  EXPECT_EQ(estuary::active_from_log(root_.string(), sink_), (std::vector<std::string>{at("c.parquet"), at("b.parquet")}));
  EXPECT_EQ(sink_.notes,
            "warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set (the "
            "JSON-only fallback may under-count).\n");
}

TEST_F(DeltaLog, PathsAreDecodedAndConfinedToTheTable) {
  const std::string outside = (fs::path(dir_.path()) / "outside.parquet").string();
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(dir_.path(), root_ / "link");
  commit(0, add("p=a%2520b/x%3D1.parquet") + add("file://" + at("abs.parquet")) + add(at("sub/abs2.parquet")) +
                add(outside) + add("../outside.parquet") + add("sub/../../outside.parquet") +
                add("_delta_log/00000000000000000000.json") + add(".vq9_delta_ledger.jsonl") +
                add("s3://bucket/k.parquet") + add("link/outside.parquet") + add("real/ok.parquet") +
                add("p=a%2520b/x%3d1.parquet"));
  const std::vector<std::string> want = {at("p=a%20b/x=1.parquet"), at("abs.parquet"), at("sub/abs2.parquet"),
                                         at("real/ok.parquet")};
  EXPECT_EQ(estuary::active_data_files(root_.string(), sink_), want);
  for (const char* skipped : {"../outside.parquet", "_delta_log/", ".vq9_delta_ledger.jsonl", "s3://bucket/k.parquet",
                              "link/outside.parquet"})
    EXPECT_NE(sink_.notes.find(skipped), std::string::npos) << skipped;
  EXPECT_NE(sink_.notes.find("warning: skipping data file outside the table root: " + outside), std::string::npos);
  EXPECT_EQ(estuary::percent_decode("%41%zz%4"), "A%zz%4");
}

TEST_F(DeltaLog, LedgerAppendsChainAcrossRuns) {
  const std::string ledger = estuary::ledger_path(root_.string());
  EXPECT_EQ(ledger, at(".vq9_delta_ledger.jsonl"));
  std::ofstream(ledger) << "\n  \n";  // only blank lines: the chain starts from the empty text
  const estuary::Json r1 = {{"path", "a"}, {"action", "tiered"}, {"ratio", 2.5}};
  const estuary::Json r2 = {{"path", "b"}, {"action", "tiered"}, {"ratio", 3.0}};
  estuary::append_ledger(root_.string(), {r1});
  // A last line that lost its line feed gets one before the next line.
  std::string text = vq9::read_file(ledger);
  text.pop_back();
  vq9::write_file_atomic(ledger, text);
  estuary::append_ledger(root_.string(), {r2});
  const auto lines = vq9::ledger_file_lines(ledger);
  ASSERT_EQ(lines.size(), 4u);
  const std::string c1 = vq9::ledger_chain("", r1);
  EXPECT_EQ(lines[2], R"({"path": "a", "action": "tiered", "ratio": 2.5, "chain": ")" + c1 + "\"}");
  EXPECT_EQ(lines[3], R"({"path": "b", "action": "tiered", "ratio": 3.0, "chain": ")" + vq9::ledger_chain(c1, r2) + "\"}");
  // A last line the next record cannot chain to fails before anything is written.
  std::ofstream(ledger, std::ios::app) << "garbage\n";
  const std::string before = vq9::read_file(ledger);
  EXPECT_ANY_THROW(estuary::append_ledger(root_.string(), {r1}));
  EXPECT_EQ(vq9::read_file(ledger), before);
}

}  // namespace
