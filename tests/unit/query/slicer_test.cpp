// The byte-range reader: column references, the refusals of files that are
// not queryable containers, damaged directories, and what a scan reads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "common/sink.h"
#include "query/slicer.h"
#include "vq9/pipeline.h"

namespace slicer {
namespace {

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class Slicer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string csv = "city,temp,when\n";
    for (int i = 0; i < 300; ++i)
      csv += std::string(i % 2 ? "oslo" : "rome") + "," + std::to_string(i) + ",1" + std::to_string(i) + ".5\n";
    const std::string src = (dir.path() / "t.csv").string();
    vq9::write_file_atomic(src, csv);
    path = (dir.path() / "t.vq9").string();
    vq9::CompressOptions o;
    o.keep_queryable = true;
    o.preset = 1;
    o.row_group = 50;
    vq9::NullSink quiet;
    vq9::compress("qcolumnar", src, path, o, quiet);
  }
  vq9::TempDir dir;
  std::string path;
};

TEST_F(Slicer, ResolvesNamesIndicesAndCn) {
  RangeReader r(path);
  EXPECT_EQ(r.kind(), "qcolumnar");
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"city", "temp", "when"}));
  const std::vector<std::pair<std::string, int64_t>> known = {{"city", 0}, {"when", 2}, {"1", 1}, {"c2", 2}, {"C0", 0}};
  for (const auto& [ref, idx] : known) EXPECT_EQ(r.resolve(ref), idx) << ref;
  for (const char* ref : {"City", "3", "-1", "c3", "c-1", "99999999999999999999", "", "c"}) {
    try {
      r.resolve(ref);
      ADD_FAILURE() << ref;
    } catch (const UnknownColumn& e) {
      EXPECT_EQ(std::string(e.what()), "unknown column/field '" + std::string(ref) + "'");
    }
  }
  EXPECT_EQ(r.coltype("temp"), vq9::T_INT);
  EXPECT_EQ(r.coltype("when"), vq9::T_DEC);
}

TEST_F(Slicer, ScanReadsOnlyTheTouchedBlocks) {
  RangeReader r(path);
  vq9::QueryResult all = r.scan();
  EXPECT_EQ(all.rows.size(), 300u);
  vq9::QueryResult some =
      r.scan({{"temp", vq9::Predicate::range(int64_t{60}, int64_t{70})}, {"1", vq9::Predicate::range(int64_t{65}, {})}},
             std::vector<std::string>{"when", "city"});
  ASSERT_EQ(some.rows.size(), 6u);  // both conditions on temp apply
  EXPECT_EQ(some.rows[0], (vq9::Row{"165.5", "oslo"}));
  const auto& s = some.stats;
  EXPECT_EQ(s["file_size"].get<uint64_t>(), vq9::read_file(path).size());
  EXPECT_EQ(
      s["file_bytes_read"].get<uint64_t>(),
      s["file_size"].get<uint64_t>() - s["total_block_bytes"].get<uint64_t>() + s["block_bytes_read"].get<uint64_t>());
  EXPECT_LT(s["block_bytes_read"].get<uint64_t>(), s["total_block_bytes"].get<uint64_t>() / 2);
  EXPECT_THROW(r.scan({}, std::vector<std::string>{"nope"}), UnknownColumn);
}

TEST_F(Slicer, RefusesAndReleasesTheFile) {
  const int before = open_fds();
  const std::string other = (dir.path() / "x.bin").string();
  const std::string blob = vq9::read_file(path);
  struct Case {
    std::string bytes;
    std::string message;  // empty: any error but NotQueryable
  };
  const std::vector<Case> cases = {
      {"", "'" + other + "' is not an VQ-9 file"},
      {"hello world", "'" + other + "' is not an VQ-9 file"},
      {blob.substr(0, 4), "'" + other + "' is not a queryable (qcolumnar/qjson) file"},
      {blob.substr(0, 4) + '\x01' + blob.substr(5), "'" + other + "' is not a queryable (qcolumnar/qjson) file"},
      {blob.substr(0, 6), ""},
      {blob.substr(0, 40), ""},
      {blob.substr(0, 5) + std::string(12, '\xff'), ""},
      {blob.substr(0, 5) + "\x01\x05" + "meta\x01\xff\xff\xff\xff\x0f", ""},
  };
  for (const auto& c : cases) {
    vq9::write_file_atomic(other, c.bytes);
    try {
      RangeReader r(other);
      ADD_FAILURE() << c.message;
    } catch (const NotQueryable& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.message, "") << e.what();
    }
  }
  EXPECT_THROW(RangeReader(other + ".absent"), vq9::FileError);
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
}  // namespace slicer
