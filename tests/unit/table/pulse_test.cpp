/*
 * Feeds byte strings through pulse::run and checks where the stream is cut into segments, by line
 * count or by elapsed seconds, and what text is reported. Ingest puts the input in a file and
 * passes its descriptor, then segments() decompresses what was stored for a comparison byte by
 * byte. Runs on the same Ingest append to the same table.
 */
#include "table/pulse.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/files.h"
#include "common/sink.h"
#include "vq9/pipeline.h"

namespace {

namespace fs = std::filesystem;

// The table lives under `tmp`, so a table returned by run must not be used after this object is
// gone. The sink collects text across runs until a test clears it.
struct Ingest {
  vq9::TempDir tmp;
  vq9::TextSink sink;

  // Runs pulse over `input` (given as a file descriptor).
  rowstack::AppendableTable run(const std::string& input, int64_t batch_lines, double batch_secs = 3600,
                                bool quiet = false) {
    const fs::path in = tmp.path() / "input";
    std::ofstream(in, std::ios::binary) << input;
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    pulse::RunOptions o;
    o.batch_lines = batch_lines;
    o.batch_secs = batch_secs;
    o.quiet = quiet;
    o.table.vq9_program = VQ9_PROGRAM;
    auto t = pulse::run((tmp.path() / "t").string(), o, fd, sink);
    ::close(fd);
    return t;
  }

  std::vector<std::string> segments(const rowstack::AppendableTable& t) {
    std::vector<std::string> out;
    for (const std::string& p : t.segment_paths()) {
      vq9::TempFile f;
      f.close();
      vq9::NullSink quiet;
      vq9::decompress(p, f.path().string(), quiet);
      out.push_back(vq9::read_file(f.path()));
    }
    return out;
  }
};

TEST(Pulse, BatchesByLineCountKeepingBytesAsRead) {
  // A header counts as a line: "h,v" and two data lines fill a batch of 3. A batch size of 0 acts
  // like 1, and empty input makes no segment.
  const struct {
    std::string input;
    int64_t batch_lines;
    std::vector<std::string> segments;
  } cases[] = {
      {"h,v\n1,2\n3,4\n", 3, {"h,v\n1,2\n3,4\n"}},            // exactly one batch; the final seal finds nothing
      {"h,v\n1,2\n3,4\n5,6", 2, {"h,v\n1,2\n", "3,4\n5,6"}},  // the unterminated last line stays so
      {"1,2\r\n3,4\r\n", 1, {"1,2\r\n", "3,4\r\n"}},          // one segment per line; CR kept
      {"1,2\n3,4\n", 0, {"1,2\n", "3,4\n"}},
      {"", 5, {}},
  };
  for (const auto& c : cases) {
    Ingest in;
    const auto t = in.run(c.input, c.batch_lines);
    EXPECT_EQ(in.segments(t), c.segments) << c.input;
    EXPECT_TRUE(t.verify_chain());
  }
}

TEST(Pulse, ZeroSecondsSealsEveryLine) {
  Ingest in;
  // Three lines cannot reach the limit of 1000, so the cuts come from the time limit.
  const auto t = in.run("1\n2\n3\n", 1000, 0);
  EXPECT_EQ(in.segments(t), (std::vector<std::string>{"1\n", "2\n", "3\n"}));
}

TEST(Pulse, ReportsProgressAndTheEnd) {
  Ingest in;
  // The returned table is dropped at once, which frees its writer lock for the runs below.
  in.run("1,a\n2,b\n3,c\n", 2);
  // Rows and input bytes are running totals: each line has 4 bytes, hence 8 and then 12.
  const std::regex progress(
      "\r  sealed seg 0: 2 rows total, 8 -> [0-9,]+ B \\([0-9]+\\.[0-9]x\\), [0-9,]+ rows/s, queryable NOW\n"
      "\r  sealed seg 1: 3 rows total, 12 -> [0-9,]+ B \\([0-9]+\\.[0-9]x\\), [0-9,]+ rows/s, queryable NOW\n"
      "\n"
      "stream ended: 3 rows in 2 segment\\(s\\); chain verified: True\n");
  EXPECT_TRUE(std::regex_match(in.sink.text, progress)) << in.sink.text;

  // A second run continues the ids and counts every segment at the end.
  in.sink.text.clear();
  in.run("", 2);
  EXPECT_EQ(in.sink.text, "\nstream ended: 0 rows in 2 segment(s); chain verified: True\n");
  in.sink.text.clear();
  const auto t = in.run("4,d\n", 2, 3600, /*quiet=*/true);
  EXPECT_EQ(in.sink.text, "");
  // The first run used ids 0 and 1 and the empty run none, so this segment gets 2.
  EXPECT_EQ(t.manifest["segments"].back()["id"], 2);
}

}  // namespace
