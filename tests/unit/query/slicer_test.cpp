// The byte-range reader: column references, the refusals of files that are
// not queryable containers, damaged directories, and what a scan reads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/files.h"
#include "common/sink.h"
#include "query/byte_source.h"
#include "query/slicer.h"
#include "vq9/pipeline.h"

namespace slicer {
namespace {

// Counts the entries of /proc/self/fd, so it works on Linux. The total includes the two dot
// entries and the descriptor that opendir holds while counting. That surplus is the same on each
// call, so compare two results and do not read one as an exact number.
int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// One table of 300 rows serves the tests: row i has city rome or oslo for even or odd i, temp i,
// and when 1 followed by i and .5, so row 65 is oslo,65,165.5.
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
    // Groups of 50 rows split the table into several blocks per column, so a narrow range on temp
    // leaves most of them unread.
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
  // A column can be given by name, by index, or as c and an index in either case.
  const std::vector<std::pair<std::string, int64_t>> known = {{"city", 0}, {"when", 2}, {"1", 1}, {"c2", 2}, {"C0", 0}};
  for (const auto& [ref, idx] : known) EXPECT_EQ(r.resolve(ref), idx) << ref;
  // Names match exactly, and indices are checked against the three columns, so 3 and c3 fail.
  // Negative numbers are refused, and a number too large for int64_t ends as an unknown column,
  // not as an overflow error.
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
  // The two conditions name the same column, once as temp and once as 1. Together they leave 65 to
  // 70, six rows; if the second replaced the first, all rows from 65 up would come back.
  vq9::QueryResult some =
      r.scan({{"temp", vq9::Predicate::range(int64_t{60}, int64_t{70})}, {"1", vq9::Predicate::range(int64_t{65}, {})}},
             std::vector<std::string>{"when", "city"});
  ASSERT_EQ(some.rows.size(), 6u);  // both conditions on temp apply
  EXPECT_EQ(some.rows[0], (vq9::Row{"165.5", "oslo"}));
  const auto& s = some.stats;
  EXPECT_EQ(s["file_size"].get<uint64_t>(), vq9::read_file(path).size());
  // The reader fetches everything outside the data blocks plus the blocks it needs, so the bytes
  // read are the file size less all blocks plus those touched.
  EXPECT_EQ(
      s["file_bytes_read"].get<uint64_t>(),
      s["file_size"].get<uint64_t>() - s["total_block_bytes"].get<uint64_t>() + s["block_bytes_read"].get<uint64_t>());
  EXPECT_LT(s["block_bytes_read"].get<uint64_t>(), s["total_block_bytes"].get<uint64_t>() / 2);
  EXPECT_THROW(r.scan({}, std::vector<std::string>{"nope"}), UnknownColumn);
}

// Each failed constructor must close the file it opened, which the count of descriptors before and
// after shows. Four leading bytes are enough to be taken for a container, so from there on the
// message changes from not being a VQ-9 file to not being queryable. Files cut short or damaged
// further in must fail with some other error.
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
      // Reached only if the constructor accepted the damaged bytes.
      ADD_FAILURE() << c.message;
    } catch (const NotQueryable& e) {
      // Caught ahead of the general handler, so a NotQueryable from a case that expects another
      // error fails here, its text being compared with an empty message.
      EXPECT_EQ(e.what(), c.message);
    } catch (const std::exception& e) {
      EXPECT_EQ(c.message, "") << e.what();
    }
  }
  EXPECT_THROW(RangeReader(other + ".absent"), vq9::FileError);
  EXPECT_EQ(open_fds(), before);
}

// Block reads land in uninitialised buffers: every byte must come from the
// file, and a read that cannot fill its buffer must fail rather than hand
// back bytes nobody wrote.
TEST_F(Slicer, FileSourceBufferReadsAreExactOrRefused) {
  const std::string blob = vq9::read_file(path);
  const std::string other = (dir.path() / "r.bin").string();
  vq9::write_file_atomic(other, blob);
  FileSource src(other);
  const uint64_t size = blob.size();
  struct Case {
    uint64_t offset, length;
  };
  // An empty read at the very end is valid, as is one that stops exactly at the last byte.
  for (const Case& c : std::vector<Case>{{0, 0}, {0, 1}, {0, size}, {7, 100}, {size - 3, 3}, {size, 0}}) {
    const vq9::ByteBuffer b = src.read_buffer(c.offset, c.length);
    EXPECT_EQ(b.view(), std::string_view(blob).substr(c.offset, c.length)) << c.offset << "+" << c.length;
    EXPECT_EQ(src.read(c.offset, c.length), b.view());
  }
  // Starting past the end is refused even for zero bytes. In the last case offset plus length
  // wraps round to 0, so a check that merely added the two would let it through.
  for (const Case& c : std::vector<Case>{{size, 1}, {size - 3, 4}, {size + 1, 0}, {1, UINT64_MAX}})
    EXPECT_THROW(src.read_buffer(c.offset, c.length), vq9::VQ9Error) << c.offset << "+" << c.length;
  // The file loses its end after opening: the buffer cannot be filled.
  ASSERT_EQ(::truncate(other.c_str(), static_cast<off_t>(size / 2)), 0);
  try {
    // The range ends at three quarters of the original size, so it is valid for the size at
    // opening, but the file now stops at one half. The shortfall shows up during the read itself.
    src.read_buffer(size / 4, size / 2);
    ADD_FAILURE() << "read past the shrunk end";
  } catch (const vq9::VQ9Error& e) {
    EXPECT_STREQ(e.what(), "file shrank while being read");
  }
  // The half that remains can still be read through the same source.
  EXPECT_EQ(src.read_buffer(0, size / 2).view(), std::string_view(blob).substr(0, size / 2));
}

// A buffer holds its bytes either as an adopted string or as raw memory from uninitialised(), and
// a move has to work for both.
TEST(ByteBuffer, AdoptsStringsAndMovesEitherKind) {
  vq9::ByteBuffer a(vq9::Bytes("short"));
  vq9::ByteBuffer b(vq9::Bytes(5000, 'x'));
  vq9::ByteBuffer c = vq9::ByteBuffer::uninitialised(3);
  // Memory from uninitialised() has no defined content, so it is filled before view() looks at it.
  std::memcpy(c.data(), "abc", 3);
  EXPECT_EQ(a.view(), "short");
  EXPECT_EQ(b.view(), std::string(5000, 'x'));
  // Moves keep the bytes whichever way they are held (a short string lives
  // inside the object), and leave the source empty.
  vq9::ByteBuffer a2 = std::move(a), b2 = std::move(b), c2 = std::move(c);
  EXPECT_EQ(a2.view(), "short");
  EXPECT_EQ(b2.view(), std::string(5000, 'x'));
  EXPECT_EQ(c2.view(), "abc");
  EXPECT_TRUE(a.empty() && b.empty() && c.empty());  // NOLINT(bugprone-use-after-move)
  // Move assignment across the two kinds: a2 held a string and takes over raw memory, then c2
  // takes over a string.
  a2 = std::move(c2);
  c2 = std::move(b2);
  EXPECT_EQ(a2.view(), "abc");
  EXPECT_EQ(c2.view(), std::string(5000, 'x'));
  EXPECT_TRUE(vq9::ByteBuffer::uninitialised(0).empty());
}

}  // namespace
}  // namespace slicer
