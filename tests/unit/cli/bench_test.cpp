// The benchmark table: its layout, its competitors and the lossless check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/files.h"
#include "cli/bench.h"
#include "vq9/registry.h"

namespace vq9 {
namespace {

// The rows go in unsorted and come out by ascending size, with ties in input order (bzip2 before
// xz). Ratio is size over original, 5,000 / 1,234,567 = 0.41%, and the last column is size over
// the VQ-9 size, 5,000 / 1,000 = 5.00x. A name wider than its column is not cut; it pushes the
// numbers to the right.
TEST(Bench, ReportLayout) {
  TextSink out;
  print_bench_report(out, "log", "/data/app.log", 100000, 1234567,
                     {{"VQ-9 (structure-aware)", 1000},
                      {"gzip -9", 5000},
                      {"bzip2 -9", 1000},
                      {"xz/lzma -9", 1000},
                      {"a name longer than twenty-six characters", 20000}});
  EXPECT_EQ(out.text,
            "\n"
            "=== VQ-9 bench: log / app.log (100,000 lines) ===\n"
            "original: 1,234,567 bytes   |   VQ-9 lossless verified: True\n"
            "method                               size    ratio   vs VQ-9\n"
            "--------------------------------------------------------------\n"
            "VQ-9 (structure-aware)              1,000    0.08%        --\n"
            "bzip2 -9                            1,000    0.08%     1.00x\n"
            "xz/lzma -9                          1,000    0.08%     1.00x\n"
            "gzip -9                             5,000    0.41%     5.00x\n"
            "a name longer than twenty-six characters         20,000    1.62%    20.00x\n");
}

// Without a line count the title says "(full)", and an original size of 0 gives "n/a" where a
// ratio would divide by zero. The text lines up with the digits, so one more space stands in for
// the percent sign.
TEST(Bench, FullScopeAndEmptyInput) {
  TextSink out;
  print_bench_report(out, "ssh", "x", std::nullopt, 0, {{"VQ-9 (structure-aware)", 5}, {"gzip -9", 20}});
  EXPECT_NE(out.text.find("=== VQ-9 bench: ssh / x (full) ==="), std::string::npos);
  EXPECT_NE(out.text.find("VQ-9 (structure-aware)" + std::string(18, ' ') + "5" + std::string(5, ' ') + "n/a" +
                          std::string(9, ' ') + "--\n"),
            std::string::npos)
      << out.text;
}

TEST(Bench, CompetitorsOfEmptyInput) {
  // Fixed framing of an empty input: gzip header + empty block + trailer,
  // the bzip2 end-of-stream, the empty .xz stream, one zstd frame with an
  // empty raw block.
  EXPECT_EQ(gzip_size(""), 20u);
  EXPECT_EQ(bzip2_size(""), 14u);
  EXPECT_EQ(xz_size("", 9), 32u);
  EXPECT_EQ(zstd_size(""), 9u);
  // Only a lower bound is checked for brotli, while the sizes above are exact.
  EXPECT_GE(brotli_size(""), 1u);
  auto rows = competitor_rows("");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].name, "gzip -9");
  EXPECT_EQ(rows[4].name, "brotli q11");
}

// The input is 548,232 bytes made of 17 distinct lines, so each competitor has to get below 27,411
// bytes, a twentieth of it.
TEST(Bench, CompetitorsShrinkRepetitiveInput) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "line " + std::to_string(i % 17) + " of a repetitive log\n";
  for (const auto& r : competitor_rows(data)) EXPECT_LT(r.size, data.size() / 20) << r.name;
}

// Keeps the input in one stream; decode can be told to damage it.
struct Echo : Codec {
  // Static because the codec is created inside the override, where a test has no instance to set
  // it on. The value outlives a test, so SetUp resets it.
  static inline bool corrupt = false;
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    EncodeResult r;
    r.data = read_file(path);
    r.streams.set("data", r.data);
    return r;
  }
  Bytes decode(const StreamMap& s) override {
    Bytes d = s.at("data");
    // Flips the lowest bit of the first byte, 'a' (0x61) to '`' (0x60). The length stays the same,
    // so only a comparison of content can notice the damage.
    if (corrupt && !d.empty()) d[0] ^= 1;
    return d;
  }
};

class BenchRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Echo::corrupt = false;
    // The override ignores the domain, so bench gets an Echo whatever name it is given.
    set_codec_override([](const std::string&, const CodecOptions&) { return std::make_unique<Echo>(); });
    path = (dir.path() / "in.log").string();
    // 5,000 letters and a newline make the 5,001 bytes expected in the report.
    std::ofstream(path) << std::string(5000, 'a') << "\n";
  }
  // The override is registry-wide state; left in place, it would hand Echo to later tests in the
  // same process.
  void TearDown() override { set_codec_override(nullptr); }
  std::string run() {
    TextSink sink;
    bench("log", path, {}, sink);
    EXPECT_EQ(sink.notes, "");
    return sink.text;
  }
  TempDir dir;
  std::string path;
};

TEST_F(BenchRun, PrintsSixRowsWithTheVq9RowMarked) {
  std::string out = run();
  EXPECT_NE(out.find("original: 5,001 bytes   |   VQ-9 lossless verified: True"), std::string::npos);
  size_t rows = 0, marked = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Table rows are recognised by their percent sign, which the title, the column header and the
    // 62-character rule lack.
    if (line.size() == 62 || line.find('%') == std::string::npos) continue;
    ++rows;
    // Only the VQ-9 row ends in "--"; a competitor row ends in a factor such as "1.00x". The bool
    // adds 0 or 1.
    marked += line.ends_with("       --");
  }
  // Six is the VQ-9 row plus the five from competitor_rows.
  EXPECT_EQ(rows, 6u) << out;
  EXPECT_EQ(marked, 1u);
}

TEST_F(BenchRun, LossyEncodingAbortsBeforeAnyOutput) {
  // Set in the test body, since SetUp has already run and cleared it.
  Echo::corrupt = true;
  std::string out;
  try {
    out = run();
    FAIL() << "expected the lossless check to fail";
  } catch (const BenchAssertion& e) {
    EXPECT_STREQ(e.what(), "VQ-9 not lossless -- aborting bench");
  }
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vq9
