// What every line codec shares: how `max_lines` cuts the input (none keeps
// all; 0 keeps nothing but the final line feed; a negative count drops lines
// from the end; a count at or above the line count keeps everything), that
// the cut decodes back with a fresh codec, and that encoding the cut's lines
// one by one (the framed encoder's way) gives the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/authtrail/authtrail.h"
#include "codecs/genomix/genomix.h"
#include "codecs/linetide/linetide.h"
#include "common/errors.h"
#include "common/files.h"

namespace {

using vq9::Bytes;

struct LineCodec {
  const char* name;
  std::function<std::unique_ptr<vq9::Codec>()> make;
};

std::ostream& operator<<(std::ostream& os, const LineCodec& c) { return os << c.name; }

class LineCodecs : public ::testing::TestWithParam<LineCodec> {
 protected:
  vq9::EncodeResult encode(const Bytes& content, std::optional<int64_t> max_lines) {
    const std::string path = (dir_.path() / "in.txt").string();
    vq9::write_file_atomic(path, content);
    return GetParam().make()->encode(path, max_lines);
  }
  Bytes fresh_decode(const vq9::StreamMap& streams) { return GetParam().make()->decode(streams); }
  vq9::TempDir dir_;
};

TEST_P(LineCodecs, MaxLinesCutsWholeLines) {
  const Bytes text = "a\nb 2\r\nc\n";
  struct Case {
    Bytes input;
    std::optional<int64_t> max_lines;
    Bytes kept;
  } cases[] = {
      {text, std::nullopt, text},
      {text, 0, "\n"},
      {text, 1, "a\n"},
      {text, 2, "a\nb 2\r\n"},
      {text, 3, text},
      {text, 99, text},
      {text, -1, "a\nb 2\r\n"},
      {text, -3, "\n"},
      {text, -99, "\n"},
      {"a\nb\nc", 2, "a\nb"},
      {"a\nb\nc", 3, "a\nb\nc"},
      {"", std::nullopt, ""},
      {"", 0, ""},
      {"\n", 5, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input " << testing::PrintToString(c.input) << " max_lines "
                                    << (c.max_lines ? std::to_string(*c.max_lines) : "none"));
    vq9::EncodeResult r = encode(c.input, c.max_lines);
    EXPECT_EQ(r.data, c.kept);
    EXPECT_EQ(fresh_decode(r.streams), c.kept);
    if (c.kept.empty()) continue;
    // The same lines through encode_lines decode to the same bytes.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = c.kept.find('\n', start)) != Bytes::npos; start = nl + 1)
      lines.push_back(c.kept.substr(start, nl - start));
    const bool trailing = c.kept.back() == '\n';
    if (!trailing) lines.push_back(c.kept.substr(start));
    EXPECT_EQ(fresh_decode(GetParam().make()->encode_lines(lines, trailing).streams), c.kept);
  }
}

TEST_P(LineCodecs, MissingInputIsAFileError) {
  EXPECT_THROW(GetParam().make()->encode((dir_.path() / "missing").string(), 1), vq9::FileError);
}

INSTANTIATE_TEST_SUITE_P(All, LineCodecs,
                         ::testing::Values(LineCodec{"log", [] { return std::make_unique<linetide::Linetide>(); }},
                                           LineCodec{"ssh", [] { return std::make_unique<authtrail::Authtrail>(); }},
                                           LineCodec{"vcf", [] { return std::make_unique<genomix::Genomix>(); }}),
                         [](const ::testing::TestParamInfo<LineCodec>& info) { return std::string(info.param.name); });

}  // namespace
