/*
 * Tests the OSM XML codec layer by layer: number and text primitives, parsing and rebuilding of
 * elements, stream layout, the packed blob, and the printed report. Elements become records of
 * integers, many stored as differences from the value before, so the order of elements and
 * references decides what the streams contain. Parsing can succeed where rebuilding gives other
 * text, and the model tests pin down which inputs come back unchanged. An encoder keeps its
 * vocabulary counters between calls, whereas decoding is tested with a new object that has nothing
 * but the streams.
 */
#include "codecs/cartograph/cartograph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/files.h"

namespace {

using cartograph::Cartograph;
using vq9::Bytes;
using vq9::StreamMap;

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// ------------------------------------------------------------- primitives

TEST(CartographPrimitives, SignedVarintsAndVocabularies) {
  struct Case {
    Bytes in;
    int64_t value;
    size_t next;
  };
  // Signed values alternate around zero: 0, -1, 1, -2 are stored as 0, 1, 2, 3. The two-byte case
  // reads 0x2C + 2 * 128 = 300, an even number, so the value is 300 / 2 = 150.
  for (const Case& c : std::vector<Case>{{bytes_of({0}), 0, 1},
                                         {bytes_of({1}), -1, 1},
                                         {bytes_of({2}), 1, 1},
                                         {bytes_of({3}), -2, 1},
                                         {bytes_of({0xAC, 0x02}), 150, 2}}) {
    auto [v, next] = cartograph::decode_signed_varint(c.in, 0);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(next, c.next);
  }
  // Offset 1 is already the end of this one-byte input, so there is nothing to read.
  EXPECT_THROW(cartograph::decode_signed_varint(bytes_of({1}), 1), std::invalid_argument);
  EXPECT_THROW(cartograph::decode_signed_varint(Bytes(10, '\x80') + "\x01", 0), std::invalid_argument);

  using V = std::vector<std::string>;
  // A vocabulary is a count followed by that many NUL-terminated UTF-8 strings. Bytes after the
  // last one are ignored, as the "xy" case shows, while a missing terminator, a missing count or
  // invalid UTF-8 is refused.
  EXPECT_EQ(cartograph::decode_vocab(bytes_of({0})), V{});
  EXPECT_EQ(cartograph::decode_vocab(bytes_of({2, 'a', 0, 0})), (V{"a", ""}));
  EXPECT_EQ(cartograph::decode_vocab(bytes_of({1, 0xC3, 0xA9, 0, 'x', 'y'})), V{"\xC3\xA9"});
  for (const Bytes& bad : {bytes_of({1, 'a', 'b'}), Bytes(), bytes_of({1, 0xFF, 0})})
    EXPECT_THROW(cartograph::decode_vocab(bad), std::invalid_argument) << vq9::repr_bytes(bad);
}

TEST(CartographPrimitives, Timestamps) {
  struct Case {
    const char* text;
    int64_t epoch;
  };
  // Parsing is looser than formatting: one-digit fields and lower-case letters are accepted and
  // give the same 1578186123 as the full form. The number alone therefore does not tell how the
  // source spelled it.
  for (const Case& c : std::vector<Case>{{"1970-01-01T00:00:00Z", 0},
                                         {"2019-03-01T12:00:00Z", 1551441600},
                                         {"1969-12-31T23:59:59Z", -1},
                                         {"2020-1-5T1:2:3Z", 1578186123},
                                         {"2020-01-05t01:02:03z", 1578186123},
                                         {"2020-02-29T00:00:00Z", 1582934400},
                                         {"0001-01-01T00:00:00Z", -62135596800},
                                         {"9999-12-31T23:59:59Z", 253402300799}})
    EXPECT_EQ(cartograph::parse_ts(c.text), c.epoch) << c.text;
  // Among the refused forms are a missing zone letter, a leap day in a year without one, hour 24,
  // second 60, a two-digit year, a three-digit month and a trailing space.
  for (const char* bad : {"2020-01-05T01:02:03", "2021-02-29T00:00:00Z", "2020-01-01T24:00:00Z", "2020-01-01T00:00:60Z",
                          "20-01-01T00:00:00Z", "2020-13-01T00:00:00Z", "0000-01-01T00:00:00Z", "2020-01-01T00:00:00Z ",
                          "2020-001-01T00:00:00Z", ""})
    EXPECT_THROW(cartograph::parse_ts(bad), std::invalid_argument) << bad;

  // The way from number to text and back must be exact. 951782400 is 29 February 2000, the leap
  // day of a century year that does have one.
  for (int64_t epoch :
       {int64_t{0}, int64_t{1578186123}, int64_t{-62135596800}, int64_t{253402300799}, int64_t{-1}, int64_t{951782400}})
    EXPECT_EQ(cartograph::parse_ts(cartograph::fmt_ts(epoch)), epoch);
  EXPECT_EQ(cartograph::fmt_ts(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(cartograph::fmt_ts(1578186123), "2020-01-05T01:02:03Z");
  // One second past the end of year 9999 and, below, one second before the start of year 1: the
  // years must stay within four digits.
  EXPECT_THROW(cartograph::fmt_ts(253402300800), std::invalid_argument);
  EXPECT_THROW(cartograph::fmt_ts(-62135596801), std::invalid_argument);
}

TEST(CartographPrimitives, Coordinates) {
  struct Case {
    const char* text;
    int64_t q;
  };
  // Degrees are multiplied by 10^7 and rounded, with halves going to the even neighbour:
  // 0.00000015 becomes 1.5 and then 2, while 0.00000025 becomes 2.5 and also 2. "1.5", "+1.5" and
  // "1.50" give the same integer, so the spelling is lost.
  for (const Case& c : std::vector<Case>{{"49.6116", 496116000},
                                         {"-0.0000001", -1},
                                         {"1e-7", 1},
                                         {"180", 1800000000},
                                         {"-0", 0},
                                         {"1.5", 15000000},
                                         {"+1.5", 15000000},
                                         {"1.50", 15000000},
                                         {" 1.5 ", 15000000},
                                         {"0.00000005", 0},
                                         {"0.00000015", 2},
                                         {"0.00000025", 2},
                                         {"12.34567895", 123456790},
                                         {"12.34567885", 123456788},
                                         {"1_000.5", 10005000000},
                                         {".5", 5000000},
                                         {"1e-400", 0}})
    EXPECT_EQ(cartograph::quant(c.text), c.q) << c.text;
  for (const char* bad : {"abc", "nan", "-NaN", "", "1__0", "_1", "1_", "--1", "0x10", "1e400000000000000000000"})
    EXPECT_ANY_THROW(cartograph::quant(bad)) << bad;
  // Two limits apply. 1e302 fits in a double but times 10^7 it does not, which is an overflow
  // error; 1e15 becomes 1e22, a fine double but far above the 64-bit maximum of about 9.2e18,
  // which is an invalid argument.
  EXPECT_THROW(cartograph::quant("inf"), std::overflow_error);
  EXPECT_THROW(cartograph::quant("1e400"), std::overflow_error);
  EXPECT_THROW(cartograph::quant("1e302"), std::overflow_error);   // the product overflows
  EXPECT_THROW(cartograph::quant("1e15"), std::invalid_argument);  // beyond 64 bits

  struct Out {
    int64_t q;
    const char* text;
  };
  // The text has seven decimals with trailing zeros removed, and the point too if nothing follows
  // it: 496116000 is 49.6116000 and becomes "49.6116", and 1800000000 becomes "180".
  for (const Out& c : std::vector<Out>{{496116000, "49.6116"},
                                       {0, "0"},
                                       {-1, "-0.0000001"},
                                       {5, "0.0000005"},
                                       {10, "0.000001"},
                                       {1800000000, "180"},
                                       {-1800000000, "-180"},
                                       {15000000, "1.5"}})
    EXPECT_EQ(cartograph::fmt_coord(c.q), c.text);
  // The integer form equals the correctly rounded ".7f" form below 2^52, and
  // (far beyond real coordinates) the canonical text reads back to the same integer.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The product is formed first and then shifted right by 0 to 49 bits, so both signs and many
    // magnitudes occur, not just numbers close to 2^52.
    int64_t q = static_cast<int64_t>(rng() % (uint64_t{1} << 52)) * ((i & 1) ? -1 : 1) >> (rng() % 50);
    std::string viaf = vq9::fixed(static_cast<double>(q) / 1e7, 7);
    while (viaf.back() == '0') viaf.pop_back();
    // The zeros must go first: "180.0000000" becomes "180." and only then is the point the last
    // character.
    if (viaf.back() == '.') viaf.pop_back();
    if (viaf == "-0") viaf = "0";
    ASSERT_EQ(cartograph::fmt_coord(q), viaf) << q;
    // The read-back is checked just below 2^44, about 1.76 million degrees, because quant works
    // through floating point.
    if (q > -(int64_t{1} << 44) && q < (int64_t{1} << 44)) {
      ASSERT_EQ(cartograph::quant(cartograph::fmt_coord(q)), q) << q;
    }
  }
}

// ------------------------------------------------------------- element model

std::vector<std::string_view> views(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

TEST(CartographModel, ParseAndRebuild) {
  // The tag is left open so that a case can end it with "/>" or ">". It starts with the two-space
  // indent, which substr(2) removes to try other indents.
  const std::string node = R"(  <node id="1" version="2" timestamp="2019-03-01T12:00:00Z" lat="49.6" lon="6.1")";
  struct Case {
    std::vector<std::string> lines;
    int op;         // -1: parse_block gives nothing
    bool rebuilds;  // reconstruct gives the same lines
  };
  // Parsing and rebuilding are judged separately. An extra attribute, swapped attributes, another
  // indent or a tag before an nd still parse, but the rebuilt lines follow one fixed layout and
  // differ. A ref of "007" is read as 7 and written as "7". A number beyond 64 bits or a member
  // type such as "area" gives no record at all.
  const std::vector<Case> cases = {
      {{node + "/>"}, cartograph::OP_NODE, true},
      {{node + ">", R"(    <tag k="highway" v="bus_stop"/>)", "  </node>"}, cartograph::OP_NODE, true},
      {{node + ">", "  </node>"}, cartograph::OP_NODE, false},
      {{R"(  <node id="1" version="2" timestamp="2019-03-01T12:00:00Z" lat="49.6" lon="6.1" changeset="9"/>)"},
       cartograph::OP_NODE,
       false},
      {{R"(  <node id="1" version="2" timestamp="2019-03-01T12:00:00Z" lon="6.1" lat="49.6"/>)"},
       cartograph::OP_NODE,
       false},
      {{"    " + node.substr(2) + "/>"}, cartograph::OP_NODE, false},
      {{"\t" + node.substr(2) + "/>"}, cartograph::OP_NODE, false},
      {{R"(  <way id="5" version="1" timestamp="2019-03-01T12:00:00Z">)", R"(    <nd ref="5"/>)",
        R"(    <nd ref="7"/>)", R"(    <tag k="a" v="b"/>)", "  </way>"},
       cartograph::OP_WAY,
       true},
      {{R"(  <way id="5" version="1" timestamp="2019-03-01T12:00:00Z">)", R"(    <tag k="a" v="b"/>)",
        R"(    <nd ref="5"/>)", "  </way>"},
       cartograph::OP_WAY,
       false},
      {{R"(  <way id="5" version="1" timestamp="2019-03-01T12:00:00Z">)", R"(    <nd ref="007"/>)", "  </way>"},
       cartograph::OP_WAY,
       false},
      {{R"(  <way id="5" version="1" timestamp="2019-03-01T12:00:00Z">)", R"(    <nd ref="99999999999999999999"/>)",
        "  </way>"},
       -1,
       false},
      {{R"(  <relation id="3" version="1" timestamp="2019-03-01T12:00:00Z">)",
        R"(    <member type="way" ref="12" role=""/>)", "  </relation>"},
       cartograph::OP_REL,
       true},
      {{R"(  <relation id="3" version="1" timestamp="2019-03-01T12:00:00Z">)",
        R"(    <member type="area" ref="12" role=""/>)", "  </relation>"},
       -1,
       false},
      {{R"(  <bounds minlat="1" minlon="2" maxlat="3" maxlon="4"/>)"}, -1, false},
      {{node + ">", R"(    <nd ref="5"/>)", "  </node>"}, -1, false},
      {{node + ">", R"(    <tag k="a" v="b"/>)"}, cartograph::OP_NODE, false},  // cut: last line not the end
      {{R"(  <node version="2" timestamp="2019-03-01T12:00:00Z" lat="49.6" lon="6.1"/>)"}, cartograph::OP_NODE, false},
  };
  for (const Case& c : cases) {
    auto pb = cartograph::parse_block(views(c.lines));
    if (c.op < 0) {
      EXPECT_FALSE(pb) << c.lines[0];
      continue;
    }
    ASSERT_TRUE(pb) << c.lines[0];
    EXPECT_EQ(pb->op, c.op);
    auto rebuilt = cartograph::reconstruct(pb->op, pb->rec);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt == c.lines, c.rebuilds) << c.lines[0];
  }
  // The index 7 is the first way in the list, so a case inserted before it means changing this
  // number.
  auto way = cartograph::parse_block(views(cases[7].lines));
  EXPECT_EQ(way->rec.nds, (std::vector<int64_t>{5, 7}));
  // Relies on the node without an id staying the last case. Its missing id is written as "None",
  // which is why it cannot rebuild its own line.
  auto none = cartograph::parse_block(views(cases.back().lines));
  EXPECT_EQ(cartograph::build_node(none->rec)[0],
            R"(  <node id="None" version="2" timestamp="2019-03-01T12:00:00Z" lat="49.6" lon="6.1"/>)");
  // Just nodes, ways and relations, the codes 1 to 3, have a builder; the verbatim code and the
  // unknown code 4 give nothing.
  EXPECT_FALSE(cartograph::reconstruct(cartograph::OP_VERBATIM, none->rec));
  EXPECT_FALSE(cartograph::reconstruct(4, none->rec));
}

// ------------------------------------------------------------- first-gen codec

Bytes encode_decode(cartograph::Cartograph& enc, const Bytes& text, vq9::EncodeResult* out = nullptr) {
  vq9::TempDir dir;
  auto path = dir.path() / "in.osm";
  vq9::write_file_atomic(path, text);
  vq9::EncodeResult r = enc.encode(path.string());
  EXPECT_EQ(r.data, text);
  // Decoding with a new object shows that the streams are enough, since the encoder carries
  // counters from earlier inputs.
  Cartograph fresh;
  Bytes back = fresh.decode(r.streams);
  // The move comes after decoding because decode still reads r.streams.
  if (out) *out = std::move(r);
  return back;
}

TEST(CartographCodec, RowWiseLayout) {
  const Bytes text =
      "<osm>\n"
      "  <node id=\"10\" version=\"1\" timestamp=\"1970-01-01T00:00:05Z\" lat=\"1.5\" lon=\"-2\"/>\n"
      "  <node id=\"8\" version=\"3\" timestamp=\"1970-01-01T00:00:04Z\" lat=\"1.5\" lon=\"-2\">\n"
      "    <tag k=\"b\" v=\"x\"/>\n"
      "    <tag k=\"a\" v=\"\xC3\xA9\"/>\n"
      "  </node>\n"
      "  <way id=\"4\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <nd ref=\"10\"/>\n"
      "    <nd ref=\"8\"/>\n"
      "    <tag k=\"a\" v=\"y\"/>\n"
      "  </way>\n"
      "  <relation id=\"2\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\">\n"
      "    <member type=\"way\" ref=\"4\" role=\"outer\"/>\n"
      "    <member type=\"node\" ref=\"10\" role=\"\"/>\n"
      "  </relation>\n"
      "</osm>";
  // The same encoder is used for both inputs of this test, since the last check depends on what it
  // counted in the first.
  Cartograph c;
  vq9::EncodeResult r;
  EXPECT_EQ(encode_decode(c, text, &r), text);
  EXPECT_EQ(r.stats.dump(), R"({"verbatim":2,"nodes":2,"ways":1,"relations":1})");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({0}));
  // One code per element or verbatim line, in file order: 0 verbatim, 1 node, 2 way, 3 relation.
  // The lines inside an element get no code of their own.
  EXPECT_EQ(r.streams.at("opcodes"), bytes_of({0, 1, 1, 2, 3, 0}));
  // "a" twice, "b" once; the roles tie and keep first-counted order.
  EXPECT_EQ(r.streams.at("tag_keys"), bytes_of({2, 'a', 0, 'b', 0}));
  EXPECT_EQ(r.streams.at("roles"), bytes_of({2, 'o', 'u', 't', 'e', 'r', 0, 0}));
  // These helpers spell out the expected bytes. In the second node, id 8 after 10 gives -2 and
  // second 4 after 5 gives -1. Its tags are a count of 2, then key index 1 ("b") with length 1 and
  // "x", then key index 0 ("a") with length 2 for the two bytes of the accented letter.
  auto u = [](uint64_t v) { return keystone::encode_varint(v); };
  auto sv = [](int64_t v) { return keystone::encode_signed_varint(v); };
  // Nodes: id delta, version, ts delta, absolute lat and lon, tags.
  EXPECT_EQ(r.streams.at("nodes"), sv(10) + u(1) + sv(5) + sv(15000000) + sv(-20000000) + u(0) +       //
                                       sv(-2) + u(3) + sv(-1) + sv(15000000) + sv(-20000000) + u(2) +  //
                                       u(1) + u(1) + "x" + u(0) + u(2) + "\xC3\xA9");
  // Way: node references chain (10, then 8 - 10).
  EXPECT_EQ(r.streams.at("ways"), sv(4) + u(1) + sv(0) + u(2) + sv(10) + sv(-2) + u(1) + u(0) + u(1) + "y");
  // Relation: member references chain across member types (4, then 10 - 4).
  EXPECT_EQ(r.streams.at("relations"), sv(2) + u(1) + sv(0) + u(2) + u(1) + sv(4) + u(0) + u(0) + sv(6) + u(1) + u(0));
  // Each verbatim line is stored with its length in front, 5 and 6 here, so no separator is
  // needed.
  EXPECT_EQ(r.streams.at("verbatim"), bytes_of({5, '<', 'o', 's', 'm', '>', 6, '<', '/', 'o', 's', 'm', '>'}));

  // The counters keep adding: a second input's vocabulary holds the first's keys.
  encode_decode(c,
                "  <node id=\"1\" version=\"1\" timestamp=\"1970-01-01T00:00:00Z\" lat=\"0\" lon=\"0\">\n"
                "    <tag k=\"z\" v=\"1\"/>\n  </node>\n",
                &r);
  // The second input uses only "z", yet "a" with two counts still comes first. "b" and "z" have
  // one count each and stay in the order they were first seen.
  EXPECT_EQ(r.streams.at("tag_keys"), bytes_of({3, 'a', 0, 'b', 0, 'z', 0}));
}

// ------------------------------------------------------------- blob and report

TEST(CartographBlob, PacksEveryStreamAsOneXzStream) {
  StreamMap m{{"meta", "\x01"},
              {"opcodes", ""},
              {"tag_keys", Bytes(1, '\0')},
              {"roles", Bytes(1, '\0')},
              {"nodes", ""},
              {"ways", "abc"},
              {"relations", ""},
              {"verbatim", Bytes(5000, 'v')},
              {"extra", "x"}};
  auto s = cartograph::serialize(m);
  // The blob starts with the number of streams, 8, followed by the length of the first name, 4,
  // and the name itself. The ninth stream, "extra", is not packed.
  EXPECT_EQ(s.blob.substr(0, 6), bytes_of({8, 4, 'm', 'e', 't', 'a'}));
  ASSERT_EQ(s.sizes.size(), 8u);
  EXPECT_EQ(s.sizes[1].name, "opcodes");
  EXPECT_EQ(s.sizes[1].raw, 0u);
  EXPECT_EQ(s.sizes[1].payload, 32u);  // an empty .xz stream
  // The stream count tells the reader where to stop, so bytes after the last payload are ignored.
  StreamMap back = cartograph::deserialize(s.blob + "trailing bytes");
  EXPECT_EQ(back.size(), 8u);
  EXPECT_FALSE(back.contains("extra"));
  for (const auto& [name, data] : back) EXPECT_EQ(data, m.at(name)) << name;
  // Every cut before the end is refused.
  for (size_t cut = 0; cut < s.blob.size(); cut += 7)
    EXPECT_THROW(cartograph::deserialize(s.blob.substr(0, cut)), vq9::VQ9Error) << cut;
  // A payload that is not xz, and a stream past the ceiling.
  Bytes bad = s.blob;
  bad[bad.size() - 20] ^= 0x55;
  EXPECT_THROW(cartograph::deserialize(bad), vq9::VQ9Error);
  // The 5,000 bytes of "verbatim" unpack to more than the limit of 100, although they are far
  // smaller when packed.
  EXPECT_THROW(cartograph::deserialize(s.blob, 100), vq9::VQ9Error);
  // All eight streams have to be present; one that is missing raises an error instead of being
  // packed as empty.
  EXPECT_THROW(cartograph::serialize(StreamMap{{"meta", "x"}}), std::out_of_range);
  EXPECT_EQ(cartograph::deserialize(bytes_of({0})).size(), 0u);
}

TEST(CartographReport, FormsAndExcerpts) {
  using namespace cartograph::detail;
  // The width is a minimum: nine characters are padded with five spaces to 14, while a number
  // wider than its column is printed in full.
  EXPECT_EQ(count_w(1234567, 14), "     1,234,567");
  EXPECT_EQ(count_w(123456789012345, 4), "123,456,789,012,345");
  EXPECT_EQ(mb(1048576 * 3 / 2), "1.50");
  EXPECT_EQ(scope_text(1500), "first 1,500 lines");
  EXPECT_EQ(scope_text(std::nullopt), "full file");
  EXPECT_EQ(base_name("a/b/c.osm"), "c.osm");
  Bytes a(200, 'a'), b = a;
  b[10] = 'b';
  EXPECT_EQ(first_diff(a, b), 10u);
  EXPECT_EQ(excerpt(a, 10), vq9::repr_bytes(a.substr(0, 50)));
  b = a;
  b[100] = 'b';
  // The excerpt runs from 40 bytes before the position to 40 after it, here 60 to 140. For
  // position 10 the start is held at 0, which leaves the 50 bytes checked above.
  EXPECT_EQ(excerpt(b, 100), vq9::repr_bytes(b.substr(60, 80)));
  // Only the common length is compared, so a text and its own beginning show no difference; a
  // caller must check the lengths as well.
  EXPECT_EQ(first_diff(a, a.substr(0, 20)), std::string::npos);
  for (auto [text, value] : std::vector<std::pair<const char*, int64_t>>{{" 12 ", 12}, {"-3", -3}, {"+4", 4}})
    EXPECT_EQ(parse_int_arg(text), value);
  for (const char* bad : {"", "x", "1.5", "99999999999999999999"}) EXPECT_FALSE(parse_int_arg(bad)) << bad;
}

TEST(CartographReport, RunPrintsTheReportAndTheVerdict) {
  vq9::TempDir dir;
  auto path = dir.path() / "tiny.osm";
  vq9::write_file_atomic(path,
                         "<osm>\n  <node id=\"1\" version=\"1\" timestamp=\"2000-01-01T00:00:00Z\" lat=\"1\" "
                         "lon=\"2\"/>\n</osm>\n");
  std::ostringstream out;
  // The limit of 2 lines leaves out "</osm>", so the counts below show one verbatim line and one
  // node, and the round trip is judged on the shortened text.
  auto r = cartograph::run(path.string(), 6, 2, 1, &out);
  EXPECT_TRUE(r.lossless);
  std::string report = out.str();
  // rfind with position 0 can match only at the very start, so this checks how the report begins.
  EXPECT_EQ(report.rfind("\n=== Cartograph: tiny.osm (first 2 lines) ===\n", 0), 0u) << report;
  EXPECT_NE(report.find("Counts: {'verbatim': 1, 'nodes': 1}\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  PBF beats VQ-9 by "), std::string::npos);
  EXPECT_NE(report.find("\nLOSSLESS (byte-for-byte): True\ntimings: encode "), std::string::npos);

  std::ostringstream o2, e2;
  std::string missing = (dir.path() / "missing.osm").string();
  char prog[] = "cartograph";
  // argv needs pointers to writable characters, so the arguments are held in named strings that
  // outlive the calls.
  std::vector<char*> argv = {prog, missing.data()};
  EXPECT_EQ(cartograph::main_entry(2, argv.data(), o2, e2), 1);
  EXPECT_EQ(o2.str(), "");
  std::string p = path.string(), bad = "nine";
  argv = {prog, p.data(), bad.data()};
  // The file exists this time, so the status 1 comes from "nine", which is not an integer.
  EXPECT_EQ(cartograph::main_entry(3, argv.data(), o2, e2), 1);
}

}  // namespace
