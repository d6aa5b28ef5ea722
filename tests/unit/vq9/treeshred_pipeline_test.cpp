// The shredding JSON codec inside the real containers: whole-file and framed,
// through the pipeline's packing, verification gate and decoder, as it runs
// once it is the registry's "json" codec.
#include <gtest/gtest.h>

#include <fstream>

#include "codecs/treeshred.h"
#include "common/files.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"

namespace vq9 {
namespace {

class TreeshredPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    set_codec_override([](const std::string& domain, const CodecOptions&) -> std::unique_ptr<Codec> {
      if (domain == "json") return std::make_unique<treeshred::ShredDeriveJSON>();
      return nullptr;
    });
  }
  void TearDown() override { set_codec_override(nullptr); }

  std::string put(const std::string& name, const Bytes& data) {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  std::string at(const std::string& name) { return (dir.path() / name).string(); }

  TempDir dir;
};

// Event lines with a few that must stay verbatim, ending without a newline.
Bytes sample(int n) {
  Bytes s;
  for (int i = 0; i < n; ++i) {
    std::string name = "o/r" + std::to_string(i % 13);
    s += R"({"id":)" + std::to_string(1000 + i) + R"(,"repo":{"name":")" + name +
         R"(","url":"https://api.github.com/repos/)" + name + R"("},"tags":["a","b"],"v":)" + std::to_string(i / 4) +
         ".25}";
    if (i % 17 == 0) s += "\r";            // CR LF line: verbatim
    if (i % 23 == 0) s += "\n{\"x\": 1}";  // white space: verbatim
    if (i % 29 == 0) s += "\n";            // an empty line
    s += i + 1 < n ? "\n" : "";
  }
  return s;
}

TEST_F(TreeshredPipeline, WholeFileAndFramedRoundTrips) {
  const Bytes data = sample(2000);
  std::string in = put("events.jsonl", data);
  testing::internal::CaptureStdout();
  compress("json", in, at("whole.vq9"));
  decompress(at("whole.vq9"), at("whole.out"));
  StreamOptions so;
  so.chunk_lines = 700;
  compress_stream("json", in, at("framed.vq9"), so);
  decompress(at("framed.vq9"), at("framed.out"));
  std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(at("whole.out")), data);
  EXPECT_EQ(read_file(at("framed.out")), data);
  EXPECT_NE(text.find("[json transform]"), std::string::npos) << text;
  EXPECT_NE(text.find("(4 frames x 700 lines, "), std::string::npos) << text;
  EXPECT_EQ(read_file(at("whole.vq9"))[4], 1);  // the json codec id
}

}  // namespace
}  // namespace vq9
