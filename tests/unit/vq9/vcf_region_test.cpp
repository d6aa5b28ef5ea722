// VCF region extraction through the real VCF codec, offered to the pipeline
// through the registry's override under the domain "vcf".
#include "vq9/vcf_region.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "codecs/genomix/genomix.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"

namespace vq9 {
namespace {

// Two temporary folders are kept apart: the tests name their inputs and outputs in work_, while
// tmp_ is used only as TMPDIR. A .vcf file found in tmp_ therefore came from the code under test
// and not from restored(), which writes its own .vcf to work_.
class VcfRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override is state outside the fixture and outlives a test, so TearDown has to clear it.
    // Domains other than "vcf" get a null pointer.
    set_codec_override([](const std::string& domain, const CodecOptions&) -> std::unique_ptr<Codec> {
      if (domain == "vcf") return std::make_unique<genomix::Genomix>();
      return nullptr;
    });
    // Temporary files go to a folder of this test, so leftovers show.
    const char* old = std::getenv("TMPDIR");
    // The value is copied before setenv runs, because the pointer from getenv may no longer hold
    // the old text after the change. An empty optional records that the variable was unset, which
    // differs from set but empty.
    saved_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    set_codec_override(nullptr);
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  std::string path(const std::string& name) const { return (work_.path() / name).string(); }

  // Writes `text` and compresses it with `domain` (whole-file, or framed).
  std::string container(const Bytes& text, const std::string& domain = "vcf", bool framed = false) {
    // Both paths are fixed, so a second call in one test replaces the first container. Tests that
    // need two sources at once must use other names.
    std::string src = path("src.txt"), out = path("src.vq9");
    write_file_atomic(src, text);
    if (framed) {
      StreamOptions o;
      o.chunk_lines = 3;
      compress_stream(domain, src, out, o, quiet_);
    } else {
      compress(domain, src, out, {}, quiet_);
    }
    return out;
  }

  Bytes restored(const std::string& vq9_path) {
    std::string out = path("restored.vcf");
    decompress(vq9_path, out, quiet_);
    return read_file(out);
  }

  // Counts .vcf files directly in the TMPDIR folder; subfolders and other extensions are not
  // looked at.
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path())) n += e.path().extension() == ".vcf";
    return n;
  }

  TempDir work_, tmp_;
  // The pipeline's reports are not looked at here.
  NullSink quiet_;
  std::optional<std::string> saved_tmpdir_;
};

TEST(VcfRegionParse, AcceptedAndRefusedTexts) {
  struct Case {
    std::string text;
    bool ok;
    std::string chrom, start, end;
  };
  // Positions stay decimal text with leading zeros removed, so 0007 becomes 7 and a 30-digit
  // number survives unchanged. A start above the end is accepted and simply selects nothing. One
  // final newline is tolerated, a second one or a trailing space is not, and the chromosome may
  // hold a space but no colon.
  const std::vector<Case> cases = {
      {"chr1:100-200", true, "chr1", "100", "200"},
      {"chr1:100-200\n", true, "chr1", "100", "200"},
      {"22:0007-10", true, "22", "7", "10"},
      {"X:5-1", true, "X", "5", "1"},
      {"a b:1-2", true, "a b", "1", "2"},
      {"chr1:123456789012345678901234567890-1", true, "chr1", "123456789012345678901234567890", "1"},
      {"chr1:1,000-2,000", false, "", "", ""},
      {"chr1:100", false, "", "", ""},
      {"chr1:100-", false, "", "", ""},
      {"chr:1:1-2", false, "", "", ""},
      {":1-2", false, "", "", ""},
      {"chr1:1-2\n\n", false, "", "", ""},
      {"chr1:1-2 ", false, "", "", ""},
      {"chr1:-1-2", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      // The exception is caught by hand because its message is checked too: it must quote the text
      // exactly as given, including any newlines.
      try {
        VcfRegion::parse(c.text);
        ADD_FAILURE() << c.text;
      } catch (const VQ9Error& e) {
        EXPECT_EQ(std::string(e.what()), "bad region '" + c.text + "', expected CHR:START-END");
      }
      continue;
    }
    VcfRegion r = VcfRegion::parse(c.text);
    EXPECT_EQ(r.chrom, c.chrom);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(VcfRegionParse, LinesKept) {
  const VcfRegion r = VcfRegion::parse("chr1:100-200");
  struct Case {
    std::string line;
    bool kept, record;
  };
  // The second field is read as a number, not compared as text: spaces around it, a plus sign,
  // leading zeros and single underscores between digits are allowed, so 1_50 counts as 150 while
  // 1__50 and _150 are no numbers. Both ends of the range are included, and the chromosome must
  // match in letter case.
  const std::vector<Case> cases = {
      {"##fileformat=VCFv4.2", true, false},
      {"#CHROM\tPOS", true, false},
      {"chr1\t100\t.\tA\tG", true, true},
      {"chr1\t200\t.\tA\tG", true, true},
      {"chr1\t99\t.\tA\tG", false, false},
      {"chr1\t201\t.\tA\tG", false, false},
      {"chr1\t0150", true, true},
      {"chr1\t150\r", true, true},
      {"chr1\t 150 \t.", true, true},
      {"chr1\t+150\t.", true, true},
      {"chr1\t1_50\t.", true, true},
      {"chr1\t1__50\t.", false, false},
      {"chr1\t_150\t.", false, false},
      {"chr1\t-150\t.", false, false},
      {"chr1\t.\t.", false, false},
      {"chr1\t\t.", false, false},
      {"chr1\t1e2\t.", false, false},
      {"Chr1\t150\t.", false, false},
      {"1\t150\t.", false, false},
      {"chr1 150", false, false},
      {"", false, false},
      {"chr1", false, false},
  };
  for (const auto& c : cases) {
    // Starting from true shows that keeps() itself sets the flag to false for headers and dropped
    // lines.
    bool record = true;
    EXPECT_EQ(r.keeps(c.line, record), c.kept) << c.line;
    EXPECT_EQ(record, c.record) << c.line;
  }
  bool record;
  // Minus zero equals zero and so lies in 0-0, while other negative positions are below any range.
  EXPECT_TRUE(VcfRegion::parse("chr1:0-0").keeps("chr1\t-0\t.", record));
  EXPECT_FALSE(VcfRegion::parse("chr1:5-1").keeps("chr1\t3\t.", record));
  // 10^20 lies between the two bounds, and all three exceed 64 bits, so a comparison through
  // machine integers would fail here.
  EXPECT_TRUE(
      VcfRegion::parse("c:99999999999999999999-100000000000000000001").keeps("c\t100000000000000000000", record));
}

TEST_F(VcfRegionTest, KeepsHeadersAndTheRegionBytesExactly) {
  const Bytes text = Bytes(
      "##fileformat=VCFv4.2\r\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\r\n"
      "chr1\t99\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|1\r\n"
      "chr1\t100\t.\tA\tG\t.\t.\tX=\xe9\tGT\t0|0\t1|1\r\n"
      "chr2\t150\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\r\n"
      "\r\n"
      "##late header\n"
      "chr1\t.\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\n"
      "chr1\t150\t.\tA\tG\t.\t.\t.\tGT\t0|1\t0|0\n"
      "CHR1\t150\t.\tA\tG\t.\t.\t.\tGT\t0|1\t0|0\n"
      "chr1\t201\t.\tA\tG\t.\t.\t.\tGT\t0|1\t0|0\n"
      "chr1\t200\t.\tA\tG\t.\t.\t.\tGT\t1|1\t0|0");
  const Bytes expected = Bytes(
      "##fileformat=VCFv4.2\r\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\r\n"
      "chr1\t100\t.\tA\tG\t.\t.\tX=\xe9\tGT\t0|0\t1|1\r\n"
      "##late header\n"
      "chr1\t150\t.\tA\tG\t.\t.\t.\tGT\t0|1\t0|0\n"
      "chr1\t200\t.\tA\tG\t.\t.\t.\tGT\t1|1\t0|0");
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed source" : "whole-file source");
    std::string src = container(text, "vcf", framed);
    std::string out = path("region.vq9");
    // The result counts records only: positions 100, 150 and 200. The three header lines are kept
    // but not counted.
    EXPECT_EQ(extract_vcf_region(src, "chr1:100-200", out, quiet_), 3u);
    EXPECT_EQ(restored(out), expected);
    std::optional<int> id = vq9_codec_id(out);
    ASSERT_TRUE(id);
    // So short a selection may be smaller when stored raw, so either codec id is right.
    EXPECT_TRUE(*id == *codec_id("vcf") || *id == RAW_ID) << *id;
    EXPECT_EQ(leftovers(), 0u);
  }
}

TEST_F(VcfRegionTest, EmptySelectionStillWritesAVerifiedContainer) {
  std::string src = container("##h\nchr1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\n");
  std::string out = path("none.vq9");
  // No position is both at least 9 and at most 3, so the record goes and the header alone remains.
  // The last two arguments are given here, while the other tests omit them.
  EXPECT_EQ(extract_vcf_region(src, "chr1:9-3", out, quiet_, B_ZSTD, 3), 0u);
  EXPECT_EQ(restored(out), "##h\n");
}

TEST_F(VcfRegionTest, RawFallbackSourceIsAccepted) {
  // A tiny file loses to the raw candidate, so its container is a raw fallback.
  std::string src = container("chr1\t5\tx\n");
  // Checks the premise first; with a vcf container the rest would pass without touching the raw
  // path.
  ASSERT_EQ(vq9_codec_id(src), RAW_ID);
  std::string out = path("raw.vq9");
  EXPECT_EQ(extract_vcf_region(src, "chr1:1-5", out, quiet_), 1u);
  EXPECT_EQ(restored(out), "chr1\t5\tx\n");
}

TEST_F(VcfRegionTest, RefusalsLeaveNothingBehind) {
  // Another codec's container is refused from its header alone.
  std::string log_src = path("log.vq9");
  write_file_atomic(log_src, Bytes(MAGIC) + static_cast<char>(*codec_id("log")) + "anything");
  std::string out = path("out.vq9");
  EXPECT_THROW(extract_vcf_region(log_src, "chr1:1-9", out, quiet_), VQ9Error);
  // Neither this source nor the next one exists. The bad region text is reported as a VQ9Error,
  // the well-formed one as a FileError for the file.
  EXPECT_THROW(extract_vcf_region(path("src.vq9"), "chr1:1", out, quiet_), VQ9Error);
  EXPECT_THROW(extract_vcf_region(path("missing.vq9"), "chr1:1-9", out, quiet_), FileError);
  // The hex escape ends at the g, which is no hex digit. Text starting with a to f would be read
  // as part of that byte.
  write_file_atomic(path("bad.vq9"), "VQ9\x02\x05garbage");
  EXPECT_ANY_THROW(extract_vcf_region(path("bad.vq9"), "chr1:1-9", out, quiet_));
  // One check is enough for the calls above, since they all share this output path.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace vq9
