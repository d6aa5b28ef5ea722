#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {
namespace {

// A Y4M stream of `frames` frames: luma samples count up from the frame
// number, the other planes hold 0x80 (`chroma` bytes a frame).
std::string y4m(const std::string& header, int w, int h, size_t chroma, int frames) {
  std::string s = header + "\n";
  for (int k = 0; k < frames; ++k) {
    s += "FRAME\n";
    for (int i = 0; i < w * h; ++i) s.push_back(static_cast<char>(k + i));
    s += std::string(chroma, '\x80');
  }
  return s;
}

std::vector<Frame> read(const std::string& data, int64_t max_frames = 120) {
  std::istringstream in(data);
  return read_y4m(in, max_frames);
}

TEST(ReelhouseY4m, PlaneSizesFollowTheColourLayout) {
  struct Case {
    std::string header;
    int w, h;
    size_t chroma;
  } cases[] = {
      {"YUV4MPEG2 W6 H4 F30:1 Ip A1:1 C420jpeg", 6, 4, 12},
      {"YUV4MPEG2 W5 H3 F30:1 C420", 5, 3, 2 * 3 * 2},  // odd sizes round up
      {"YUV4MPEG2 W5 H3", 5, 3, 2 * 3 * 2},             // 4:2:0 when absent
      {"YUV4MPEG2 W5 H3 C422", 5, 3, 2 * 3 * 3},
      {"YUV4MPEG2 W5 H3 C444", 5, 3, 2 * 15},
      {"YUV4MPEG2 W5 H3 Cmono", 5, 3, 0},
      {"YUV4MPEG2 C444 H3 W5 XCOLORRANGE=FULL", 5, 3, 2 * 15},
  };
  for (const Case& c : cases) {
    const auto frames = read(y4m(c.header, c.w, c.h, c.chroma, 3));
    ASSERT_EQ(frames.size(), 3u) << c.header;
    EXPECT_EQ(frames[2].H, static_cast<uint32_t>(c.h));
    EXPECT_EQ(frames[2].W, static_cast<uint32_t>(c.w));
    EXPECT_EQ(frames[2].C, 1u);
    EXPECT_EQ(frames[2].at(c.h - 1, c.w - 1), static_cast<uint8_t>(2 + c.w * c.h - 1)) << c.header;
  }
}

TEST(ReelhouseY4m, StreamEndsAndLimits) {
  const std::string hdr = "YUV4MPEG2 W4 H2";
  const std::string two = y4m(hdr, 4, 2, 4, 2);
  EXPECT_EQ(read(hdr + "\n").size(), 0u);
  EXPECT_EQ(read(hdr).size(), 0u);
  EXPECT_EQ(read(two, 1).size(), 1u);
  EXPECT_EQ(read(two, 0).size(), 0u);
  EXPECT_EQ(read(two + "frame\n" + std::string(12, 'x')).size(), 2u);  // exact, anchored test
  EXPECT_EQ(read(two + " FRAME\n" + std::string(12, 'x')).size(), 2u);
  EXPECT_EQ(read(two.substr(0, two.size() - 2)).size(), 2u);  // chroma cut short keeps the frame
  EXPECT_EQ(read(y4m(hdr, 4, 2, 4, 130)).size(), 120u);
  try {
    read(two.substr(0, two.size() - 4 - 3));  // inside frame 1's luma
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "truncated Y4M frame 1");
  }
}

TEST(ReelhouseY4m, RefusesHeadersItCannotFrame) {
  for (const char* header : {"YUV4MPEG2 W4", "YUV4MPEG2 H4", "YUV4MPEG2 W0 H4", "YUV4MPEG2 W70000 H4",
                             "YUV4MPEG2 W4 H4 C420p10", "YUV4MPEG2 W4 H4 Cmono16", "YUV4MPEG2 W4 H4 C999"}) {
    EXPECT_THROW(read(y4m(header, 4, 4, 0, 1)), std::invalid_argument) << header;
  }
}

TEST(ReelhouseSources, MissingFilesFailWithTheFileError) {
  // Before any decoder is looked for.
  EXPECT_THROW(frames_from_video("/nonexistent/clip.Y4M"), vq9::FileError);
  EXPECT_THROW(frames_from_video("/nonexistent/clip.y4m.mp4"), vq9::FileError);
}

}  // namespace
}  // namespace reelhouse
