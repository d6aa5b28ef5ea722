// The multi-template queryable JSON codec: template choice, stream bytes,
// interleaving, queries per template and damaged input.
#include "codecs/shapeloom/shapeloom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace shapeloom {
namespace {

using vq9::Predicate;

// Hands each input its own numbered file in one temporary directory, so a later write never
// replaces an earlier input.
class Files {
 public:
  std::string write(const std::string& data) {
    auto p = (dir_.path() / ("in" + std::to_string(n_++))).string();
    vq9::write_file_atomic(p, data);
    return p;
  }

 private:
  vq9::TempDir dir_;
  int n_ = 0;
};

std::vector<std::string> names_of(const vq9::StreamMap& s) {
  std::vector<std::string> out;
  for (const auto& [n, b] : s) out.push_back(n);
  return out;
}

// Encodes data from a file and decodes it with a newly made codec, so nothing the encoder still
// holds can help the decoder. The codec comes in by reference because callers look at its
// stored_streams or query it afterwards.
vq9::EncodeResult round_trip(Files& files, const std::string& data, MultiTemplateJSON& codec) {
  auto r = codec.encode(files.write(data));
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(MultiTemplateJSON().decode(r.streams), data);
  return r;
}

// Builds n lines numbered from `from`, putting the number in place of the first '#'. The format
// must hold a '#', or replace throws.
std::string lines_of(const std::string& fmt, int n, int from = 0) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    std::string l = fmt;
    l.replace(l.find('#'), 1, std::to_string(i));
    out += l + "\n";
  }
  return out;
}

TEST(Shapeloom, TenLineExample) {
  Files files;
  std::string data = lines_of("{\"a\":#}", 4) + "{\"other\":true,\"x\":1}\n" + lines_of("{\"a\":#}", 5, 4);
  MultiTemplateJSON c;
  auto r = round_trip(files, data, c);
  EXPECT_EQ(names_of(r.streams),
            (std::vector<std::string>{"t0:meta", "t0:template", "t0:paths", "t0:row_modes", "t0:verbatim", "t0:index",
                                      "t0:blocks", "meta", "line_map", "verbatim"}));
  // Line count 10, then 1 for the final newline, then the number of templates.
  EXPECT_EQ(r.streams.at("meta"), std::string("\x0a\x01\x01"));
  // One entry per input line: 0 is a verbatim line, k + 1 is a line of template k. The explicit
  // length keeps the zero byte from ending the string.
  EXPECT_EQ(r.streams.at("line_map"), std::string("\x01\x01\x01\x01\x00\x01\x01\x01\x01\x01", 10));
  EXPECT_EQ(r.streams.at("verbatim"), "{\"other\":true,\"x\":1}");
  EXPECT_EQ(c.stored_streams, (std::vector<std::string>{"t0:blocks"}));
  EXPECT_EQ(r.stats.dump(), R"({"rows":10,"templates":1,"verbatim":1,"structured":9,"coverage":0.9})");

  auto t = c.templates(r.streams);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].fields, (std::vector<std::string>{"a"}));
  EXPECT_EQ(t[0].structured, 9u);
  // The open upper end leaves 7 and 8 from the values 0 to 8.
  auto q = c.query(r.streams, 0, {{0, Predicate::range(int64_t{7}, std::monostate{})}});
  EXPECT_EQ(q.rows, (std::vector<vq9::Row>{{"7"}, {"8"}}));
  EXPECT_THROW(c.query(r.streams, 1), std::out_of_range);
}

TEST(Shapeloom, WhichTemplatesAreKept) {
  Files files;
  MultiTemplateJSON c;
  // Seven lines are too few for a sub-archive, eight are enough.
  auto r = round_trip(files, lines_of("{\"a\":#}", 7) + lines_of("{\"b\":#}", 8), c);
  EXPECT_EQ(r.stats["templates"], 1);
  EXPECT_EQ(r.stats["verbatim"], 7);
  EXPECT_EQ(c.templates(r.streams)[0].fields, (std::vector<std::string>{"b"}));

  // 34 templates of eight lines or more: the 32 most frequent, ties to the earliest.
  std::string data;
  // k33 leads with nine lines. The other 31 places go to k0 to k30, so k31 and k32 fall out and
  // leave 2 * 8 = 16 verbatim lines.
  for (int t = 0; t < 34; ++t) data += lines_of("{\"k" + std::to_string(t) + "\":#}", t == 33 ? 9 : 8);
  r = round_trip(files, data, c);
  auto kept = c.templates(r.streams);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_EQ(kept[0].fields[0], "k33");
  EXPECT_EQ(kept[31].fields[0], "k30");
  EXPECT_EQ(r.stats["verbatim"], 16);
  EXPECT_EQ(c.stored_streams.size(), 32u);
  EXPECT_EQ(MultiTemplateJSON::sub_streams(r.streams, 1).size(), 7u);  // not those of t10..t19
  EXPECT_EQ(MultiTemplateJSON::sub_streams(r.streams, 40).size(), 0u);

  // A kept template without values keeps its lines verbatim inside its sub-archive.
  r = round_trip(files, std::string(9, '\n') + "{}\n{}\n", c);
  EXPECT_EQ(r.stats["structured"], 0);
  EXPECT_EQ(r.stats["templates"], 1);
}

TEST(Shapeloom, EdgesOfTheInput) {
  Files files;
  MultiTemplateJSON c;
  auto r = round_trip(files, "", c);
  // No text and a lone newline both count as one empty line. Only the second byte, the final
  // newline flag, tells them apart.
  EXPECT_EQ(r.streams.at("meta"), std::string("\x01\x00\x00", 3));
  EXPECT_EQ(r.streams.at("line_map"), std::string("\x00", 1));
  EXPECT_EQ(r.stats["coverage"], 0.0);
  r = round_trip(files, "\n", c);
  EXPECT_EQ(r.streams.at("meta"), std::string("\x01\x01\x00", 3));

  auto path = files.write(lines_of("{\"a\":#}", 9));
  // With no lines taken, only the file's final newline is left. Coverage is then 1, unlike the 0
  // of the empty input, which still has one line.
  auto none = c.encode(path, 0);
  EXPECT_EQ(none.data, "\n");
  EXPECT_EQ(none.stats["coverage"], 1.0);
  EXPECT_EQ(MultiTemplateJSON().decode(none.streams), "\n");
  auto eight = c.encode(path, 8);
  EXPECT_EQ(MultiTemplateJSON().decode(eight.streams), lines_of("{\"a\":#}", 8));

  // Shapes interleave back in input order, with CR, empty lines and no final newline.
  std::string mixed;
  for (int i = 0; i < 12; ++i)
    mixed += "{\"a\":" + std::to_string(i) + "}\r\n" + (i % 3 ? "" : "\n") + "{\"b\":\"" + std::to_string(i) + "\"}\n";
  // Twelve lines of each shape make two templates. The blank line follows i = 0, 3, 6 and 9, and
  // four are too few for a template, as is the single tail.
  mixed += "tail";
  MultiTemplateJSON small(2);
  r = round_trip(files, mixed, small);
  EXPECT_EQ(r.stats["templates"], 2);  // four empty lines stay verbatim
}

TEST(Shapeloom, DamagedStreamsFailCleanly) {
  Files files;
  MultiTemplateJSON c;
  auto r = round_trip(files, lines_of("{\"a\":#}", 8) + "x\n" + lines_of("{\"b\":#}", 8), c);
  // Swaps one stream in a copy, so each case damages a single thing and r.streams stays intact.
  auto with = [&](const std::string& name, const std::string& bytes) {
    vq9::StreamMap d = r.streams;
    d.set(name, bytes);
    return d;
  };
  std::string lm = r.streams.at("line_map");
  // The input has 17 lines, so ten entries leave seven lines without a source.
  EXPECT_THROW(c.decode(with("line_map", lm.substr(0, 10))), std::invalid_argument);
  std::string bad = lm;
  // Two templates allow only the entries 0, 1 and 2.
  bad[0] = '\x03';
  EXPECT_THROW(c.decode(with("line_map", bad)), vq9::VQ9Error);
  bad[0] = '\x00';
  EXPECT_THROW(c.decode(with("line_map", bad)), vq9::VQ9Error);
  EXPECT_THROW(c.decode(with("meta", "\x11")), vq9::VQ9Error);
  // The line count 0x11 is right, but 127 templates are claimed where two are stored.
  EXPECT_THROW(c.decode(with("meta", std::string("\x11\x00\x7f", 3))), vq9::VQ9Error);
  // Some cuts may still decode, so the result is not compared. Any failure has to arrive as a
  // standard exception.
  for (const auto& [name, bytes] : r.streams) {
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      try {
        (void)c.decode(with(name, bytes.substr(0, cut)));
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace
}  // namespace shapeloom
