// The command line: usage and statuses, the three operations' lines and
// files, operands checked before any work, no output left by a failure,
// and decompression that never cuts a sample to fit.
#include "engines/framewise/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "engines/framewise/container.h"
#include "engines/framewise/npy.h"

namespace framewise {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int status;
  std::string out, err;
};

// Runs the command line in-process with both streams captured. Exceptions from run_cli pass
// through, so failure tests expect a throw and not a status.
CliRun run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run_cli(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(FramewiseCli, UsageAndStatuses) {
  CliRun empty = run({});
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.out.starts_with("framewise \u2014 lossless video / frame-sequence codec"));
  EXPECT_TRUE(empty.out.ends_with("      vq9 video verify     in.vq9v\n\n"));
  EXPECT_NE(empty.out.find("each frame is coded by the cheapest of\n"), std::string::npos);
  // Commands are matched by exact case, and even "help" counts as unknown: the same usage text
  // goes to standard output, but with status 1 where an empty command line gives 0.
  for (const char* word : {"Compress", "VERIFY", "help", ""}) {
    CliRun r = run({word, "a", "b"});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.out, empty.out);
  }
}

TEST(FramewiseCli, CompressVerifyDecompress) {
  vq9::TempDir dir;
  const fs::path in = dir.path() / "in.y4m";
  // 2 frames of 16 x 16 mono, equal: the second is motion-compensated.
  std::string y4m = "YUV4MPEG2 W16 H16 Cmono\n";
  for (int k = 0; k < 2; ++k) {
    y4m += "FRAME\n";
    // A pattern that varies across the block, repeated unchanged in the second frame, so the block
    // can be predicted from the first.
    for (int i = 0; i < 256; ++i) y4m.push_back(static_cast<char>((i * 37) % 251));
  }
  vq9::write_file_atomic(in, y4m);
  const std::string out = (dir.path() / "out.vq9v").string();

  CliRun c = run({"compress", in.string(), out, "ignored"});
  EXPECT_EQ(c.status, 0);
  const size_t len = fs::file_size(out);
  // Bytes per pixel divides the file size by all samples of all frames, 2 x 16 x 16 = 512.
  EXPECT_EQ(c.out, "wrote " + out + "  " + std::to_string(len) + " bytes  2 frames (1 motion-compensated)  " +
                       vq9::fixed(len / 512.0, 3) + " bytes/px\n");
  EXPECT_EQ(c.err, "");

  EXPECT_EQ(run({"verify", out, "extra"}).out, "OK  integrity verified  2 frames (16, 16)\n");

  // OUT without the suffix: the file gets it, the line shows the operand.
  const std::string npy = (dir.path() / "frames").string();
  CliRun d = run({"decompress", out, npy});
  EXPECT_EQ(d.out, "wrote " + npy + "  2 frames (16, 16)\n");
  ASSERT_TRUE(fs::exists(npy + ".npy"));
  EXPECT_FALSE(fs::exists(npy));
  Bytes file = vq9::read_file(npy + ".npy");
  EXPECT_NE(file.find("'descr': '|u1'"), std::string::npos);
  // The array data is the last 512 bytes of the file. In the y4m text, +7 steps over the header's
  // newline and the six bytes of "FRAME\n": the newline is at 23, so the first frame's samples
  // start at 30. The second frame's samples are the final 256 bytes.
  EXPECT_EQ(file.substr(file.size() - 512), y4m.substr(y4m.find('\n') + 7, 256) + y4m.substr(y4m.size() - 256));
}

TEST(FramewiseCli, WideSamplesAreNotCutOnDecompress) {
  vq9::TempDir dir;
  // Neither 300 nor -1 fits an unsigned byte, so writing these samples as '|u1' would change them.
  Frame f(1, 3, {300, -1, 5});
  const fs::path box = dir.path() / "wide.vq9v";
  vq9::write_file_atomic(box, encode_frames({f}));
  EXPECT_EQ(run({"verify", box.string()}).status, 0);
  // This name already ends in .npy, so the file is read back below under exactly the operand
  // given.
  const std::string out = (dir.path() / "wide.npy").string();
  EXPECT_EQ(run({"decompress", box.string(), out}).status, 0);
  NpyArray a = read_npy(vq9::read_file(out), 100);
  EXPECT_EQ(a.values, (std::vector<int64_t>{300, -1, 5}));
  EXPECT_EQ(a.shape, (std::vector<uint64_t>{1, 1, 3}));
}

TEST(FramewiseCli, FailuresLeaveNoOutput) {
  vq9::TempDir dir;
  const fs::path in = dir.path() / "in.y4m";
  vq9::write_file_atomic(in, "YUV4MPEG2 W4 H4 Cmono\n");  // no frames
  const fs::path out = dir.path() / "out.vq9v";
  EXPECT_THROW(run({"compress", in.string()}), std::out_of_range);
  EXPECT_THROW(run({"decompress"}), std::out_of_range);
  EXPECT_THROW(run({"verify"}), std::out_of_range);
  EXPECT_THROW(run({"compress", in.string(), out.string()}), std::invalid_argument);
  EXPECT_THROW(run({"compress", (dir.path() / "none.y4m").string(), out.string()}), vq9::FileError);
  // This input has no frames either, yet the error is the one for equal paths: operands are
  // compared before the content is judged. Otherwise the output could replace its own input.
  EXPECT_THROW(run({"compress", in.string(), in.string()}), vq9::SameFileError);
  EXPECT_FALSE(fs::exists(out));

  const fs::path bad = dir.path() / "bad.vq9v";
  // Shares its first four bytes, VQ9V, with a video container, so a check of those alone would not
  // tell the two apart.
  vq9::write_file_atomic(bad, "VQ9VID01 a media container, not a video one");
  EXPECT_THROW(run({"verify", bad.string()}), vq9::VQ9Error);
  EXPECT_THROW(run({"decompress", bad.string(), (dir.path() / "x.npy").string()}), vq9::VQ9Error);
  EXPECT_FALSE(fs::exists(dir.path() / "x.npy"));
  // A container of zero frames decodes but has no shape to report.
  Bytes empty = Bytes("VQ9V\1", 5) + Bytes(12 + 2 + 8, '\0') + vq9::sha256("");
  vq9::write_file_atomic(bad, empty);
  EXPECT_THROW(run({"verify", bad.string()}), std::invalid_argument);
}

}  // namespace
}  // namespace framewise
