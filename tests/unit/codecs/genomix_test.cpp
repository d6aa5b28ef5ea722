/*
 * Checks that VCF text is split into named streams and comes back from them byte for byte. The
 * tests pass text through split and encode_text to get the streams, and fresh_decode turns these
 * back into text with a new object. Some tests pin the exact stream bytes, which makes them a
 * record of the format: changing the encoding means changing them. The others cover odd lines,
 * line limits and a corpus named by an environment variable, then damaged streams, which must be
 * refused with VQ9Error or decode the same way each time.
 */
#include "codecs/genomix/genomix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace {

using genomix::Genomix;
using vq9::Bytes;
using vq9::StreamMap;

Bytes hex(std::initializer_list<int> v) {
  Bytes s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Splits text the way the framed pipeline hands it to encode_lines.
std::pair<std::vector<std::string>, bool> split(const Bytes& text) {
  // The lines carry no newline, so the flag alone tells "a\n" from "a". Empty text gives one empty
  // line with the flag false, and "\n" gives the same line with the flag true.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != Bytes::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  bool trailing = !text.empty() && text.back() == '\n';
  // After the loop, start is just past the last newline. What follows is the unfinished last line;
  // when the text ends in a newline nothing follows, and pushing it would add a line that is not
  // there.
  if (!trailing) lines.push_back(text.substr(start));
  return {lines, trailing};
}

vq9::LinesResult encode_text(const Bytes& text) {
  auto [lines, trailing] = split(text);
  return Genomix().encode_lines(lines, trailing);
}

// A new object for each call shows that decoding needs nothing the encoder kept in memory.
Bytes fresh_decode(const StreamMap& streams) { return Genomix().decode(streams); }

TEST(GenomixEncode, WorkedExampleStreams) {
  const Bytes text =
      "c\t100\t.\tA\tC\t.\t.\t.\tGT\t0|0\t0|1\t0|0\t0|0\n"
      "c\t150\t.\tA\tC\t.\t.\t.\tGT\t0|0\t0|0\t1|1\t0|1\n";
  auto r = encode_text(text);
  // Each row is a count of samples that differ from the reference token, then a pair for each: the
  // step from the previous such sample and the vocabulary id. Row 1 is 1, (1, 0): sample 1 holds
  // "0|1". Row 2 is 2, (2, 1), (1, 0): sample 2 holds "1|1", and sample 2 + 1 = 3 holds "0|1".
  EXPECT_EQ(r.streams.at("gt"), hex({0x01, 0x01, 0x00, 0x02, 0x02, 0x01, 0x01, 0x00}));
  // Positions are stored as differences, starting from 0, in zigzag varints: 100 becomes 200,
  // bytes C8 01, and 150 - 100 = 50 becomes 100, byte 64.
  EXPECT_EQ(r.streams.at("pos"), hex({0xC8, 0x01, 0x64}));
  // 2 lines, trailing, 4 samples, POS mode 1, ref "0|0", vocab ["0|1", "1|1"].
  EXPECT_EQ(r.streams.at("meta"), Bytes("\x02\x01\x04\x01\x03"
                                        "0|0"
                                        "\x02\x03"
                                        "0|1"
                                        "\x03"
                                        "1|1",
                                        17));
  EXPECT_EQ(r.streams.at("chrom"), "c\nc");
  EXPECT_EQ(r.streams.at("format"), "GT\nGT");
  EXPECT_EQ(r.streams.at("flags"), hex({1, 1}));
  // The order is part of the check, and so are streams with nothing to hold: verbatim is listed
  // although both lines are structured.
  std::vector<std::string> names;
  for (const auto& [name, data] : r.streams) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "flags", "chrom", "pos", "id", "ref", "alt", "qual", "filter",
                                             "info", "format", "gt", "verbatim"}));
  EXPECT_EQ(r.stats.dump(), R"({"lines":2,"structured":2,"verbatim":0,"samples":4,"vocab":2})");
  EXPECT_EQ(fresh_decode(r.streams), text);
}

TEST(GenomixEncode, EmptyInputAndLoneNewline) {
  auto empty = encode_text("");
  // One line, no final newline, no samples, POS mode 1, then "0|0" as the reference token although
  // no sample was seen, and an empty vocabulary.
  EXPECT_EQ(empty.streams.at("meta"), hex({0x01, 0x00, 0x00, 0x01, 0x03, 0x30, 0x7C, 0x30, 0x00}));
  EXPECT_EQ(empty.streams.at("flags"), hex({0x00}));
  for (const auto& [name, data] : empty.streams)
    if (name != "meta" && name != "flags") {
      EXPECT_TRUE(data.empty()) << name;
    }
  EXPECT_EQ(empty.stats.dump(), R"({"lines":1,"structured":0,"verbatim":1,"samples":0,"vocab":0})");
  EXPECT_EQ(fresh_decode(empty.streams), "");

  auto nl = encode_text("\n");
  // Only the trailing byte keeps a lone newline apart from empty text, as both have a single empty
  // line.
  EXPECT_EQ(nl.streams.at("meta")[1], '\x01');
  EXPECT_EQ(fresh_decode(nl.streams), "\n");
}

// Odd inputs: each must come back exactly; the stats and the POS mode say
// how it was taken apart.
TEST(GenomixEncode, OddInputsRoundTrip) {
  // structured is the number of lines expected to be split into columns, samples the sample count
  // shared by those lines, and pos_delta whether positions are stored as differences.
  struct Case {
    const char* name;
    Bytes text;
    int structured, samples;
    bool pos_delta;
  };
  const Bytes row = "\t.\tA\tG\t50\tPASS\tDP=3\tGT:DP";
  // One sample count holds for the whole input: in the ragged case, rows with 3, 4, 2 and 3
  // samples leave two structured and send the others to verbatim. The POS mode is shared as well,
  // so a single 25-digit position turns off differences for the row at position 7 too. A trailing
  // TAB counts as one more, empty, sample.
  const std::vector<Case> cases = {
      {"headers and title line",
       "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
       "1\t5" +
           row + "\t0/1:3\n",
       1, 1, true},
      {"sites only", "#CHROM\tPOS\n1\t5\t.\tA\tG\t.\t.\t.\n1\t6\t.\tA\tG\t.\t.\t.\tGT\n", 0, 0, true},
      {"ragged sample columns",
       "1\t5" + row + "\ta\tb\tc\n1\t6" + row + "\ta\tb\tc\td\n1\t7" + row +
           "\ta\tb\n"
           "1\t8" +
           row + "\tz\ty\tx\n",
       2, 3, true},
      {"leading zero POS", "1\t0100" + row + "\t0/0\n", 1, 1, false},
      {"signed POS", "1\t+100" + row + "\t0/0\n", 1, 1, false},
      {"exponent POS", "1\t1e5" + row + "\t0/0\n", 1, 1, false},
      {"empty POS", "1\t" + row + "\t0/0\n", 1, 1, false},
      {"zero POS", "1\t0" + row + "\t0/0\n", 1, 1, true},
      {"falling POS", "1\t900" + row + "\t0/0\n1\t5" + row + "\t0/0\n2\t1" + row + "\t1/1\n", 3, 1, true},
      {"18-digit POS", "1\t999999999999999999" + row + "\t0/0\n1\t1" + row + "\t0/0\n", 2, 1, true},
      {"19-digit POS", "1\t1000000000000000000" + row + "\t0/0\n", 1, 1, false},
      {"25-digit POS", "1\t1234567890123456789012345" + row + "\t0/0\n1\t7" + row + "\t0/0\n", 2, 1, false},
      {"CR LF", "##x\r\n1\t5" + row + "\t0/0\t0/1\r\n1\t6" + row + "\t0/0\t0/0\r\n", 2, 2, true},
      {"no final newline", "1\t5" + row + "\t0/0\n1\t6" + row + "\t1/1", 2, 1, true},
      {"trailing TAB", "1\t5" + row + "\t0/0\t\n", 1, 2, true},
      {"empty lines", "\n\n1\t5" + row + "\t0/0\n\n", 1, 1, true},
      {"Latin-1 and NUL bytes", Bytes("1\t5") + row + Bytes("\t\xe9\xff\x00x\n#\x80\n", 9), 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_text(c.text);
    EXPECT_EQ(r.stats["structured"], c.structured);
    EXPECT_EQ(r.stats["samples"], c.samples);
    auto [lines, trailing] = split(c.text);
    EXPECT_EQ(r.stats["lines"], lines.size());
    const Bytes& meta = r.streams.at("meta");
    // meta: line count varint (one byte here), trailing byte, nsamp varint, POS mode.
    EXPECT_EQ(meta[3], c.pos_delta ? '\x01' : '\x00');
    EXPECT_EQ(fresh_decode(r.streams), c.text);
  }
}

TEST(GenomixEncode, ReferenceTokenTiesGoToTheFirstSeen) {
  // 1|1 and 0|1 both occur twice; 1|1 is seen first (further left).
  auto r = encode_text("1\t5\t.\tA\tG\t.\t.\t.\tGT\t1|1\t0|1\n1\t6\t.\tA\tG\t.\t.\t.\tGT\t0|1\t1|1\n");
  // The reference token is chosen once for the whole input, not per row, so meta holds just one;
  // the other token becomes vocabulary id 0.
  EXPECT_EQ(r.streams.at("meta"), Bytes("\x02\x01\x02\x01\x03"
                                        "1|1"
                                        "\x01\x03"
                                        "0|1",
                                        13));
  // Row 1: sample 1 differs; row 2: sample 0 differs.
  EXPECT_EQ(r.streams.at("gt"), hex({1, 1, 0, 1, 0, 0}));
  // A row where every sample differs lists them all, differences 0 then 1.
  auto all = encode_text("1\t5\t.\tA\tG\t.\t.\t.\tGT\tx\tx\tx\n1\t6\t.\tA\tG\t.\t.\t.\tGT\ty\tz\ty\n");
  // Row 1 has no differences because "x", seen three times, is the reference. Row 2 lists 3 pairs:
  // (0, 0) for "y" at sample 0, (1, 1) for "z" at sample 1 and (1, 0) for "y" at sample 2.
  EXPECT_EQ(all.streams.at("gt"), hex({0, 3, 0, 0, 1, 1, 1, 0}));
}

// Each half gets its own meta, so the two may differ in sample count and in whether they end with
// a newline. The decoded parts are joined with nothing in between.
TEST(GenomixEncode, HalvesEncodedApartConcatenateToTheFile) {
  const Bytes a = "##h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\t1|1\n1\t9\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\n";
  const Bytes b = "2\t3\t.\tC\tT\t.\t.\t.\tGT:DP\t1|1:4\n2\t4\t.\tC\tT\t.\t.\t.\tGT:DP\t1|1:5";
  auto ra = encode_text(a), rb = encode_text(b);
  EXPECT_EQ(ra.stats["samples"], 2);
  EXPECT_EQ(rb.stats["samples"], 1);
  EXPECT_EQ(fresh_decode(ra.streams) + fresh_decode(rb.streams), a + b);
}

TEST(GenomixEncode, FileAndLineLimits) {
  vq9::TempFile f(".vcf");
  const Bytes text = "##h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\n1\t6\t.\tA\tG\t.\t.\t.\tGT\t0|1\n";
  f.write(text);
  f.close();
  struct Case {
    std::optional<int64_t> max_lines;
    Bytes data;
  };
  // The text has three lines. A positive limit keeps that many from the start, a negative one
  // drops lines from the end, so 2 and -1 give the same result here. With 0 the result is a lone
  // newline, not empty text.
  const std::vector<Case> cases = {
      {std::nullopt, text},
      {2, "##h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\n"},
      {-1, "##h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\n"},
      {0, "\n"},
  };
  for (const auto& c : cases) {
    Genomix g;
    vq9::EncodeResult r = g.encode(f.path().string(), c.max_lines);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(fresh_decode(r.streams), c.data);
    EXPECT_TRUE(g.stored_streams.empty());
  }
  // A newline inside a line would come back as a line break, giving two lines where one went in,
  // so the encoder has to refuse it.
  EXPECT_THROW(Genomix().encode_lines({"a\nb"}, false), std::invalid_argument);
}

TEST(GenomixCorpus, RealFilesRoundTrip) {
  const char* corpus = std::getenv("VQ9_CORPUS");
  std::filesystem::path dir = corpus ? std::filesystem::path(corpus) / "vcf" : std::filesystem::path();
  if (!corpus || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not present";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    Bytes text = vq9::read_file(entry.path());
    // Large files are cut to their first 256 KiB (at a line end) for speed.
    if (text.size() > (256u << 10)) text.resize(text.rfind('\n', 256u << 10) + 1);
    auto r = encode_text(text);
    EXPECT_EQ(fresh_decode(r.streams), text) << entry.path();
    ++seen;
  }
  // A corpus directory without files must fail here, not pass with nothing checked.
  EXPECT_GT(seen, 0u);
}

// ---------------------------------------------------------------------------
// Malformed streams

StreamMap sample_streams() {
  // One header line kept verbatim and two structured rows of three samples. The cases below depend
  // on these counts: valid sample indexes are 0 to 2, and flags holds three bytes.
  return encode_text("##h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\t1|1\t0|0\n1\t9\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|0\t0|1\n")
      .streams;
}

TEST(GenomixDecode, MalformedStreamsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(StreamMap&)> damage;
  };
  // The returned function outlives this call, so it captures name and v by value.
  auto set = [](const char* name, Bytes v) { return [=](StreamMap& s) { s.set(name, v); }; };
  // Each case breaks one limit. Eleven 0xff bytes exceed the ten a 64-bit varint can take, and a
  // lone 0x80 announces a byte that does not follow. In the gt case {1, 3, 0, 0}, index 3 is one
  // past the last sample. For the overflow, each of the two ten-byte varints is a difference of
  // 2^63 - 1, so adding the second leaves the signed 64-bit range.
  const std::vector<Case> cases = {
      {"meta cut inside the reference token", [](StreamMap& s) { s["meta"].resize(6); }},
      {"meta without trailing byte", set("meta", hex({0x03}))},
      {"empty meta", set("meta", "")},
      {"meta varint too long", set("meta", Bytes(11, '\xff'))},
      {"vocabulary count beyond meta",
       [](StreamMap& s) {
         s["meta"] = Bytes(
             "\x03\x01\x03\x01\x03"
             "0|0"
             "\x7f",
             9);
       }},
      {"line count beyond flags", [](StreamMap& s) { s["meta"][0] = 9; }},
      {"vocabulary id beyond vocabulary", set("gt", hex({1, 1, 5, 0}))},
      {"sample index beyond nsamp", set("gt", hex({1, 3, 0, 0}))},
      {"pair count beyond gt", set("gt", hex({100}))},
      {"gt cut", set("gt", hex({1, 1}))},
      {"pos cut", set("pos", hex({0x80}))},
      {"fixed column short", set("chrom", "1")},
      {"verbatim missing lines",
       [](StreamMap& s) {
         // Three lines are now marked verbatim, while the stream holds text for just one.
         s["flags"] = hex({0, 0, 0});
       }},
      {"missing stream",
       [](StreamMap& s) {
         StreamMap t;
         for (const auto& [n, d] : s)
           if (n != "info") t.set(n, d);
         s = t;
       }},
      {"position overflow", set("pos", hex({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
                                            0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}))},
  };
  for (const auto& c : cases) {
    // Every case starts from undamaged streams, so a refusal comes from its own change alone.
    StreamMap s = sample_streams();
    c.damage(s);
    EXPECT_THROW(fresh_decode(s), vq9::VQ9Error) << c.name;
  }
}

TEST(GenomixDecode, HugeSampleCountHitsTheCeiling) {
  StreamMap s = sample_streams();
  // nsamp 2^40 with one structured row.
  s["meta"] = Bytes(
      "\x01\x00\x80\x80\x80\x80\x80\x20\x01\x03"
      "0|0"
      "\x00",
      14);
  s["flags"] = hex({1});
  // No sample differs, so the row would be 2^40 copies of "0|0", terabytes of text from a few
  // bytes of input.
  s["gt"] = hex({0});
  Genomix g;
  // The limit of 1 MiB has to stop the decoder long before the row is complete.
  g.max_output = 1 << 20;
  EXPECT_THROW(g.decode(s), vq9::VQ9Error);
}

// Every single-byte change and every cut of every stream is either refused
// or decodes the same way twice: never a crash or undefined behaviour.
TEST(GenomixDecode, DamagedStreamsRefusedOrDeterministic) {
  const StreamMap good = sample_streams();
  // Decodes twice with separate objects and compares both outcome and text; after a refusal the
  // text stays empty, so the last comparison still holds. Only VQ9Error counts as a refusal, and
  // another exception fails the test.
  auto check = [](const StreamMap& s) {
    Bytes a, b;
    bool refused_a = false, refused_b = false;
    try {
      a = fresh_decode(s);
    } catch (const vq9::VQ9Error&) {
      refused_a = true;
    }
    try {
      b = fresh_decode(s);
    } catch (const vq9::VQ9Error&) {
      refused_b = true;
    }
    EXPECT_EQ(refused_a, refused_b);
    EXPECT_EQ(a, b);
  };
  for (const auto& [name, data] : good) {
    for (size_t i = 0; i < data.size(); ++i) {
      // The masks flip the lowest bit, the bit that says a varint goes on, and all eight bits.
      for (int x : {0x01, 0x80, 0xff}) {
        StreamMap s = good;
        s[name][i] ^= static_cast<char>(x);
        check(s);
      }
      StreamMap cut = good;
      // i runs from 0 to size - 1, so each shorter prefix is tried, the empty one included.
      cut[name].resize(i);
      check(cut);
    }
  }
}

// A position is canonical if writing its number back gives the same text, which rules out signs,
// leading zeros and exponents. The limit of 18 digits keeps values below 10^18, so the difference
// of two positions fits a signed 64-bit integer.
TEST(GenomixPos, CanonicalPositions) {
  for (const char* ok : {"0", "1", "10", "999999999999999999"}) EXPECT_TRUE(genomix::is_canonical_pos(ok)) << ok;
  for (const char* bad : {"", "01", "+1", "-1", "1e5", " 1", "1.0", "1000000000000000000", "\xd9\xa1"})
    EXPECT_FALSE(genomix::is_canonical_pos(bad)) << bad;
}

}  // namespace
