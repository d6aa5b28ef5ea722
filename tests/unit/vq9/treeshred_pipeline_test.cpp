// The shredding JSON codec inside the real containers: whole-file and framed,
// through the registry, the pipeline's packing, verification gate and decoder.
#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/sink.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"

namespace vq9 {
namespace {

class TreeshredPipeline : public ::testing::Test {
 protected:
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
  TextSink sink;
  compress("json", in, at("whole.vq9"), {}, sink);
  decompress(at("whole.vq9"), at("whole.out"), sink);
  StreamOptions so;
  so.chunk_lines = 700;
  compress_stream("json", in, at("framed.vq9"), so, sink);
  decompress(at("framed.vq9"), at("framed.out"), sink);
  const std::string& text = sink.text;
  EXPECT_EQ(read_file(at("whole.out")), data);
  EXPECT_EQ(read_file(at("framed.out")), data);
  EXPECT_NE(text.find("[json transform]"), std::string::npos) << text;
  EXPECT_NE(text.find("(4 frames x 700 lines, "), std::string::npos) << text;
  EXPECT_EQ(read_file(at("whole.vq9"))[4], 1);  // the json codec id
}

}  // namespace
}  // namespace vq9
