/*
 * Checks two codecs for OpenStreetMap XML, cartograph::Cartograph and ColumnarOSM, which is used
 * through a pointer to the former. Elements in canonical form become opcodes and columns of
 * numbers; the rest is kept as verbatim text, so a file must come back byte for byte either way.
 * The tests encode text through a temporary file and decode it with a separate object. For
 * ColumnarOSM they also fix the stream layout, the line limit, the refusal of malformed streams
 * and the output ceiling. kCanonical is the shared sample on which most expected numbers rest.
 */
#include "codecs/mapfold/mapfold.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/files.h"

namespace {

using mapfold::ColumnarOSM;
using vq9::Bytes;
using vq9::StreamMap;

Bytes bytes_of(std::initializer_list<int> v) {
  Bytes s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Expected streams are built with the same varint writers that keystone offers, so the layout
// tests below check values and their order and not the varint format itself.
Bytes u(uint64_t v) { return keystone::encode_varint(v); }
Bytes sv(int64_t v) { return keystone::encode_signed_varint(v); }

// encode takes a path, so the text goes through a file in a temporary directory that is local to
// the call. Taking the base class by reference lets both codecs use this helper.
vq9::EncodeResult encode_text(cartograph::Cartograph& codec, const Bytes& text,
                              std::optional<int64_t> max_lines = std::nullopt) {
  vq9::TempDir dir;
  auto path = dir.path() / "in.osm";
  vq9::write_file_atomic(path, text);
  return codec.encode(path.string(), max_lines);
}

// Counts the blocks stored as numbers: opcode 0 is a verbatim block, while 1, 2 and 3 are a node,
// a way and a relation.
size_t structured(const vq9::EncodeResult& r) {
  size_t n = 0;
  for (char op : r.streams.at("opcodes")) n += op != 0;
  return n;
}

const std::string kTs = "2012-05-01T15:06:19Z";
// Writes the canonical form: two spaces of indent, the attributes in this fixed order, version 3
// and no line feed. Passing ">" as end leaves the element open for children.
std::string node_line(const std::string& id, const std::string& lat, const std::string& lon,
                      const std::string& ts = kTs, const std::string& end = "/>") {
  return "  <node id=\"" + id + "\" version=\"3\" timestamp=\"" + ts + "\" lat=\"" + lat + "\" lon=\"" + lon + "\"" +
         end;
}

// Canonical elements as an OSM tool writes them with version and timestamp only.
const std::string kCanonical =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<osm version=\"0.6\" generator=\"osmium/1.15.0\">\n"
    "  <node id=\"21911863\" version=\"5\" timestamp=\"2012-05-02T14:50:31Z\" lat=\"43.7370125\" lon=\"7.422028\"/>\n"
    "  <node id=\"21911886\" version=\"8\" timestamp=\"2012-05-01T15:06:19Z\" lat=\"43.7372399\" lon=\"7.4234985\">\n"
    "    <tag k=\"crossing_ref\" v=\"zebra\"/>\n"
    "    <tag k=\"highway\" v=\"crossing\"/>\n"
    "  </node>\n"
    "  <node id=\"21911888\" version=\"6\" timestamp=\"2011-03-16T14:54:07Z\" lat=\"-43.7375272\" lon=\"-7.425191\"/>\n"
    "  <way id=\"4097656\" version=\"5\" timestamp=\"2011-01-19T17:00:16Z\">\n"
    "    <nd ref=\"21912089\"/>\n"
    "    <nd ref=\"21911863\"/>\n"
    "    <tag k=\"highway\" v=\"primary\"/>\n"
    "    <tag k=\"name\" v=\"Boulevard d&apos;Italie &amp; &#233;t&#xE9;\"/>\n"
    "  </way>\n"
    "  <way id=\"4098197\" version=\"7\" timestamp=\"2012-05-31T19:48:32Z\">\n"
    "    <nd ref=\"21911886\"/>\n"
    "  </way>\n"
    "  <way id=\"4098198\" version=\"1\" timestamp=\"2012-05-31T19:48:32Z\"/>\n"
    "  <relation id=\"7385\" version=\"139\" timestamp=\"2012-06-15T14:58:52Z\">\n"
    "    <member type=\"node\" ref=\"1701090139\" role=\"admin_centre\"/>\n"
    "    <member type=\"way\" ref=\"30836155\" role=\"outer\"/>\n"
    "    <member type=\"relation\" ref=\"1\" role=\"\"/>\n"
    "    <tag k=\"name\" v=\"Monaco\"/>\n"
    "  </relation>\n"
    "</osm>\n";

// Every odd input decodes exactly with both codecs and a fresh decoder; the
// second column says how many of its blocks are stored as numbers.
TEST(OsmCodecs, OddInputsRoundTripExactly) {
  // A well-formed child line. It serves as the last line of an element that is never closed, and
  // as a tag that stands before the references of a way.
  const std::string tag = "    <tag k=\"a\" v=\"b\"/>\n";
  struct Case {
    std::string name;
    Bytes text;
    // Expected to be the same for both codecs.
    size_t structured;
  };
  // A block is stored as numbers only where they can give back the same text: "007" and "+7" would
  // return as 7, and "7.4220" as 7.422. Seven decimals fit, eight do not. A NUL keeps an element
  // verbatim in a key or role, since those lists end each entry with a NUL, but not in a value,
  // which has a length in front. A start line that also closes its element still runs to the next
  // closing line, so node 2 is swallowed and only node 3 counts.
  const std::vector<Case> cases = {
      {"canonical document", kCanonical, 7},
      {"empty file", "", 0},
      {"only a newline", "\n", 0},
      {"no final newline", node_line("1", "1", "2"), 1},
      {"attributes in another order",
       "  <node id=\"1\" timestamp=\"" + kTs + "\" version=\"3\" lat=\"1\" lon=\"2\"/>\n", 0},
      {"extra attributes", "  <node id=\"1\" version=\"3\" timestamp=\"" + kTs + "\" lat=\"1\" lon=\"2\" uid=\"4\"/>\n",
       0},
      {"single quotes", "  <node id='1' version='3' timestamp='" + kTs + "' lat='1' lon='2'/>\n", 0},
      {"id with leading zeros", node_line("007", "1", "2") + "\n", 0},
      {"id with a plus sign", node_line("+7", "1", "2") + "\n", 0},
      {"negative id", node_line("-7", "1", "2") + "\n", 1},
      {"id beyond 64 bits", node_line("99999999999999999999", "1", "2") + "\n", 0},
      {"version with leading zero", "  <node id=\"1\" version=\"03\" timestamp=\"" + kTs + "\" lat=\"1\" lon=\"2\"/>\n",
       0},
      {"negative version", "  <node id=\"1\" version=\"-3\" timestamp=\"" + kTs + "\" lat=\"1\" lon=\"2\"/>\n", 0},
      {"version not a number", "  <node id=\"1\" version=\"abc\" timestamp=\"" + kTs + "\" lat=\"1\" lon=\"2\"/>\n", 0},
      {"trailing coordinate zeros", node_line("1", "43.7370120", "7.4220") + "\n", 0},
      {"coordinate with eight decimals", node_line("1", "43.73701201", "7") + "\n", 0},
      {"coordinate with an exponent", node_line("1", "1e1", "7") + "\n", 0},
      {"coordinate not finite", node_line("1", "inf", "nan") + "\n", 0},
      {"coordinate minus zero", node_line("1", "-0", "0") + "\n", 0},
      {"coordinate leading zero", node_line("1", "01.5", "0.5") + "\n", 0},
      {"lower-case timestamp", node_line("1", "1", "2", "2012-05-01t15:06:19z") + "\n", 0},
      {"one-digit timestamp fields", node_line("1", "1", "2", "2012-5-1T15:06:19Z") + "\n", 0},
      {"timestamp that does not exist", node_line("1", "1", "2", "2021-02-29T00:00:00Z") + "\n", 0},
      {"entities and character references",
       node_line("1", "1", "2", kTs, ">") + "\n    <tag k=\"a&amp;b\" v=\"&lt;&#x263A;&#9731;&quot;\"/>\n  </node>\n",
       1},
      {"NUL in a tag key",
       node_line("1", "1", "2", kTs, ">") + "\n    <tag k=\"a" + std::string(1, '\0') + "b\" v=\"x\"/>\n  </node>\n",
       0},
      {"NUL in a tag value",
       node_line("1", "1", "2", kTs, ">") + "\n    <tag k=\"ab\" v=\"x" + std::string(1, '\0') + "\"/>\n  </node>\n",
       1},
      {"NUL in a role",
       "  <relation id=\"3\" version=\"1\" timestamp=\"" + kTs + "\">\n    <member type=\"way\" ref=\"12\" role=\"a" +
           std::string(1, '\0') + "\"/>\n  </relation>\n",
       0},
      {"comments", "<!-- a comment -->\n" + node_line("1", "1", "2") + "\n  <!-- <node id=\"2\"/> -->\n", 1},
      // An element start inside the CDATA section runs to the end: no closing line follows.
      {"CDATA", "<![CDATA[\n  <node id=\"1\">\n]]>\n" + node_line("1", "1", "2") + "\n", 0},
      {"CDATA without an element start", "<x><![CDATA[\n  <b>\n]]></x>\n" + node_line("1", "1", "2") + "\n", 1},
      {"CR LF line ends", "<osm>\r\n" + node_line("1", "1", "2") + "\r\n</osm>\r\n", 0},
      {"tab indentation", "\t<node id=\"1\" version=\"3\" timestamp=\"" + kTs + "\" lat=\"1\" lon=\"2\"/>\n", 0},
      {"truncated inside an element", node_line("1", "1", "2", kTs, ">") + "\n" + tag, 0},
      {"truncated inside a line", node_line("1", "1", "2").substr(0, 40), 0},
      {"element without children", node_line("1", "1", "2", kTs, ">") + "\n  </node>\n", 0},
      {"closing tag on the start line",
       node_line("1", "1", "2", kTs, "></node>") + "\n" + node_line("2", "1", "2") + "\n  </node>\n" +
           node_line("3", "1", "2") + "\n",
       1},
      {"way with its tag first",
       "  <way id=\"5\" version=\"1\" timestamp=\"" + kTs + "\">\n" + tag + "    <nd ref=\"5\"/>\n  </way>\n", 0},
      {"reference with a leading zero",
       "  <way id=\"5\" version=\"1\" timestamp=\"" + kTs + "\">\n    <nd ref=\"05\"/>\n  </way>\n", 0},
      {"unknown member type",
       "  <relation id=\"3\" version=\"1\" timestamp=\"" + kTs +
           "\">\n    <member type=\"area\" ref=\"12\" role=\"\"/>\n  </relation>\n",
       0},
      {"non-ASCII text and white space",
       "\xE2\x80\x83<osm>\n  <node id=\"1\" version=\"3\" timestamp=\"" + kTs +
           "\" lat=\"1\" lon=\"2\">\n    <tag k=\"\xC3\xA9\" v=\"\xF0\x9F\x97\xBA "
           "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0\"/>\n  </node>\n",
       1},
      {"duplicate attributes",
       "  <node id=\"1\" id=\"1\" version=\"3\" timestamp=\"" + kTs + "\" lat=\"1\" lon=\"2\"/>\n", 0},
      {"blank lines and a bare closing tag", "\n\n  </node>\n\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Round 0 uses the base codec and round 1 ColumnarOSM. Encoder and decoder are separate
    // objects, so the streams alone must carry what decoding needs.
    for (int gen = 0; gen < 2; ++gen) {
      std::unique_ptr<cartograph::Cartograph> enc, dec;
      if (gen) {
        enc = std::make_unique<ColumnarOSM>();
        dec = std::make_unique<ColumnarOSM>();
      } else {
        enc = std::make_unique<cartograph::Cartograph>();
        dec = std::make_unique<cartograph::Cartograph>();
      }
      vq9::EncodeResult r = encode_text(*enc, c.text);
      // Without a line limit, the encoder must report the input unchanged as the data it covered.
      EXPECT_EQ(r.data, c.text);
      EXPECT_EQ(structured(r), c.structured);
      EXPECT_EQ(dec->decode(r.streams), c.text);
      if (gen) {
        // And through the benchmark blob.
        EXPECT_EQ(dec->decode(mapfold::deserialize(mapfold::serialize(r.streams, 1).blob)), c.text);
      }
    }
  }
}

TEST(OsmCodecs, InvalidUtf8InputIsRefused) {
  ColumnarOSM c;
  // The byte 0xFF cannot occur in UTF-8. The input is refused outright and does not fall back to a
  // verbatim block.
  EXPECT_THROW(encode_text(c, "<osm>\xFF</osm>\n"), std::invalid_argument);
}

TEST(ColumnarOSM, StreamLayout) {
  ColumnarOSM c;
  vq9::EncodeResult r = encode_text(c, "");
  std::vector<std::string> names;
  for (const auto& [name, data] : r.streams) names.push_back(name);
  // Five streams are shared, followed by eight for nodes, eight for ways and ten for relations, 31
  // in all. They are present even for empty input, in this order.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "meta",     "opcodes",   "tag_keys", "roles",     "verbatim", "n_id",     "n_ver",   "n_ts",
                       "n_lat",    "n_lon",     "n_tagcnt", "n_tagkey",  "n_tagval", "w_id",     "w_ver",   "w_ts",
                       "w_ndcnt",  "w_ndref",   "w_tagcnt", "w_tagkey",  "w_tagval", "r_id",     "r_ver",   "r_ts",
                       "r_memcnt", "r_memtype", "r_memref", "r_memrole", "r_tagcnt", "r_tagkey", "r_tagval"}));
  // For empty text the single zero byte means something different in each: no final newline, one
  // verbatim block, two empty vocabularies and a verbatim text of length 0.
  for (const char* one : {"meta", "opcodes", "tag_keys", "roles", "verbatim"})
    EXPECT_EQ(r.streams.at(one), bytes_of({0})) << one;
  // Starts behind the five shared streams; the columns of the three element kinds have no entries.
  for (size_t k = 5; k < names.size(); ++k) EXPECT_EQ(r.streams.at(names[k]), "") << names[k];
  EXPECT_EQ(r.stats.dump(), R"({"verbatim":1})");

  r = encode_text(c, kCanonical);
  EXPECT_EQ(r.stats.dump(), R"({"verbatim":3,"nodes":3,"ways":3,"relations":1})");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1}));
  // The two header lines are verbatim blocks of their own, and a verbatim block closes the
  // document. An element is one opcode however many lines it has.
  EXPECT_EQ(r.streams.at("opcodes"), bytes_of({0, 0, 1, 1, 1, 2, 2, 2, 3, 0}));
  // Coordinates chain from node to node, ids and timestamps per kind.
  EXPECT_EQ(r.streams.at("n_id"), sv(21911863) + sv(23) + sv(2));
  // Coordinates are whole numbers of 1e-7 degrees: 43.7370125 is 437370125, and the next node, at
  // 43.7372399, is stored as the difference 2274. The third lies on the other side of the equator,
  // so its step is large and negative.
  EXPECT_EQ(r.streams.at("n_lat"), sv(437370125) + sv(2274) + sv(-437375272 - 437372399));
  EXPECT_EQ(r.streams.at("n_lon"), sv(74220280) + sv(14705) + sv(-74251910 - 74234985));
  // The first way id is stored in full because ways do not continue the node chain; then 4098197 -
  // 4097656 = 541, and 1.
  EXPECT_EQ(r.streams.at("w_id"), sv(4097656) + sv(541) + sv(1));
  // Timestamps are Unix seconds. The third way has the same time as the second, so its difference
  // is 0.
  EXPECT_EQ(r.streams.at("w_ts"), sv(1295456416) + sv(1338493712 - 1295456416) + sv(0));
  // The third way closes itself and still writes a count of 0, which keeps the counts in step with
  // the opcodes.
  EXPECT_EQ(r.streams.at("w_ndcnt"), u(2) + u(1) + u(0));
  // The first reference of the second way is coded against the last of the first.
  EXPECT_EQ(r.streams.at("w_ndref"), sv(21912089) + sv(21911863 - 21912089) + sv(21911886 - 21911863));
  // highway twice, name twice (highway counted first), crossing_ref once.
  EXPECT_EQ(r.streams.at("tag_keys"),
            u(3) + "highway" + Bytes(1, 0) + "name" + Bytes(1, 0) + "crossing_ref" + Bytes(1, 0));
  // The ids are places in the key list above: crossing_ref is 2 and highway 0. Ways use the same
  // list, where name is 1.
  EXPECT_EQ(r.streams.at("n_tagkey"), u(2) + u(0));
  EXPECT_EQ(r.streams.at("w_tagkey"), u(0) + u(1));
  // Member types node, way and relation are stored as 0, 1 and 2.
  EXPECT_EQ(r.streams.at("r_memtype"), u(0) + u(1) + u(2));
  // Member references form one chain whatever the type, so a way reference is coded against the
  // node reference before it.
  EXPECT_EQ(r.streams.at("r_memref"), sv(1701090139) + sv(30836155 - 1701090139) + sv(1 - 30836155));
  // Each role occurs once, and they stand in order of first use. The empty role is an entry too,
  // just its closing NUL, so the count in front is needed to tell it from the end of the list.
  EXPECT_EQ(r.streams.at("roles"), u(3) + "admin_centre" + Bytes(1, 0) + "outer" + Bytes(1, 0) + Bytes(1, 0));
  // Values are not shared through a list: each is its length in bytes and then the text.
  EXPECT_EQ(r.streams.at("r_tagval"), u(6) + "Monaco");
}

TEST(ColumnarOSM, MaxLines) {
  struct Case {
    int64_t max_lines;
    Bytes raw;
    // With five lines the second node loses its closing line, so its start line and its tag fall
    // back to one verbatim block, hence 0, 0, 1, 0. A limit of 0, or one far below zero, leaves no
    // blocks, yet the final newline is kept.
    Bytes opcodes;
  };
  // kCanonical has 22 lines; the fourth is a node start line.
  const std::vector<Case> cases = {
      {0, "\n", ""},
      {2, kCanonical.substr(0, kCanonical.find('\n', kCanonical.find('\n') + 1) + 1), bytes_of({0, 0})},
      {5, kCanonical.substr(0, kCanonical.find("    <tag k=\"highway\"")), bytes_of({0, 0, 1, 0})},
      {-1, kCanonical.substr(0, kCanonical.rfind("</osm>")), bytes_of({0, 0, 1, 1, 1, 2, 2, 2, 3})},
      {-100, "\n", ""},
      {100, kCanonical, bytes_of({0, 0, 1, 1, 1, 2, 2, 2, 3, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_lines);
    ColumnarOSM enc, dec;
    vq9::EncodeResult r = encode_text(enc, kCanonical, c.max_lines);
    // The limit also decides what decoding must return: the cut text and not the whole document.
    EXPECT_EQ(r.data, c.raw);
    EXPECT_EQ(r.streams.at("opcodes"), c.opcodes);
    EXPECT_EQ(dec.decode(r.streams), c.raw);
  }
  ColumnarOSM enc;
  // Without a final newline in the input, none is added by the cut, so zero lines give "".
  EXPECT_EQ(encode_text(enc, "a\nb", 0).data, "");
  EXPECT_EQ(encode_text(enc, "a\nb", 1).data, "a");
}

// Encodes afresh on each call, so a test can change its map without touching another case.
StreamMap valid_streams() {
  ColumnarOSM c;
  return encode_text(c, kCanonical).streams;
}

TEST(ColumnarOSM, DecoderRefusesMalformedStreams) {
  struct Case {
    std::string name;
    // Edits a good set of streams in place, so each case differs from a valid input in just the
    // damage it names.
    std::function<void(StreamMap&)> damage;
  };
  // The limits come from kCanonical: three tag keys and three roles allow ids 0 to 2, and "Monaco"
  // has six bytes, so a length of 7 runs past the end. Two steps of INT64_MAX overflow the running
  // id. A count of 2^62 references must be refused although only three are stored, and five roles
  // are announced where one entry follows.
  const std::vector<Case> cases = {
      {"missing meta",
       [](StreamMap& m) {
         m = StreamMap{{"opcodes", ""}, {"tag_keys", Bytes(1, 0)}};
       }},
      {"empty meta", [](StreamMap& m) { m.set("meta", ""); }},
      {"missing verbatim with no verbatim block",
       [](StreamMap& m) {
         // Copies everything except the one stream. The opcodes are then set to a single node, so
         // no block reads verbatim text and its absence alone must cause the refusal.
         StreamMap n;
         for (auto& [k, v] : m)
           if (k != "verbatim") n.set(k, v);
         n.set("opcodes", bytes_of({1}));
         m = n;
       }},
      {"missing node stream",
       [](StreamMap& m) {
         // The opcodes still hold three nodes, so their longitudes have to be read.
         StreamMap n;
         for (auto& [k, v] : m)
           if (k != "n_lon") n.set(k, v);
         m = n;
       }},
      {"truncated varint", [](StreamMap& m) { m.set("n_id", m.at("n_id").substr(0, 5)); }},
      {"tag key id out of range", [](StreamMap& m) { m.set("n_tagkey", u(3) + u(0)); }},
      {"role id out of range", [](StreamMap& m) { m.set("r_memrole", u(0) + u(0) + u(9)); }},
      {"member type 3", [](StreamMap& m) { m.set("r_memtype", u(0) + u(3) + u(2)); }},
      {"tag value past its stream", [](StreamMap& m) { m.set("r_tagval", u(7) + "Monaco"); }},
      {"verbatim block past its stream", [](StreamMap& m) { m.set("verbatim", u(200) + "<?xml"); }},
      {"opcode 4", [](StreamMap& m) { m.set("opcodes", m.at("opcodes") + "\x04"); }},
      {"opcode 255", [](StreamMap& m) { m.set("opcodes", "\xFF"); }},
      {"huge node count", [](StreamMap& m) { m.set("w_ndcnt", u(uint64_t{1} << 62)); }},
      {"running id beyond 64 bits", [](StreamMap& m) { m.set("n_id", sv(INT64_MAX) + sv(INT64_MAX) + sv(1)); }},
      {"timestamp beyond year 9999", [](StreamMap& m) { m.set("n_ts", sv(int64_t{1} << 40) + sv(0) + sv(0)); }},
      {"invalid UTF-8 in a tag value", [](StreamMap& m) { m.set("n_tagval", u(2) + "\xC3\x28" + u(1) + "x"); }},
      {"invalid UTF-8 in the key vocabulary", [](StreamMap& m) { m.set("tag_keys", u(1) + "\xFF" + Bytes(1, 0)); }},
      {"vocabulary count past its entries", [](StreamMap& m) { m.set("roles", u(5) + "a" + Bytes(1, 0)); }},
      {"over-long varint", [](StreamMap& m) { m.set("n_ver", Bytes(11, '\x80')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamMap m = valid_streams();
    c.damage(m);
    ColumnarOSM dec;
    // Only the project's own error type is accepted; a standard exception that is not derived from
    // it would fail the test.
    EXPECT_THROW(dec.decode(m), vq9::VQ9Error);
  }
  // A document without relations needs no relation stream; meta 2 means no final newline.
  StreamMap m = valid_streams();
  // Drops the streams that start with 'r', except "roles", which is a shared vocabulary and stays
  // required. The node streams keep three entries although one opcode remains, so leftover values
  // must be accepted.
  StreamMap n;
  for (auto& [k, v] : m)
    if (k[0] != 'r' || k == "roles") n.set(k, v);
  n.set("opcodes", bytes_of({1}));
  // A value other than 1 means no final newline, and the byte after it is ignored.
  n.set("meta", bytes_of({2, 1}));
  ColumnarOSM dec;
  // The expected text runs from the first node's indent through its "/>", found as the first "/>"
  // before a line feed, and leaves out the line feed.
  EXPECT_EQ(dec.decode(n),
            kCanonical.substr(kCanonical.find("  <node"), kCanonical.find("/>\n") + 2 - kCanonical.find("  <node")));
}

TEST(ColumnarOSM, OutputCeiling) {
  // Few stream bytes that would expand a long key many times over.
  StreamMap m = valid_streams();
  // One node with 4000 tags, each with the same key of 100000 bytes, would decode to about 400 MB
  // from little more than 100 kB of streams.
  const size_t n = 4000;
  m.set("tag_keys", u(1) + Bytes(100000, 'k') + Bytes(1, 0));
  m.set("opcodes", bytes_of({1}));
  Bytes keys, vals;
  for (size_t i = 0; i < n; ++i) keys += u(0), vals += u(0);
  m.set("n_tagcnt", u(n));
  m.set("n_tagkey", keys);
  m.set("n_tagval", vals);
  ColumnarOSM dec;
  // The ceiling is a setting of the decoder object. At 1 MiB the eleventh tag already passes it,
  // so decoding can stop long before the full text is built.
  dec.limits.max_output = 1 << 20;
  EXPECT_THROW(dec.decode(m), vq9::VQ9Error);
}

// Changing any byte of any stream gives a refusal or the same bytes as a
// fresh decode of the damaged streams, never a crash.
TEST(OsmCodecs, DamagedStreamsAreRefusedOrDecodeDeterministically) {
  // Both codecs go through the same damage, each on streams from its own encoder.
  for (int gen = 0; gen < 2; ++gen) {
    std::unique_ptr<cartograph::Cartograph> enc;
    if (gen)
      enc = std::make_unique<ColumnarOSM>();
    else
      enc = std::make_unique<cartograph::Cartograph>();
    const StreamMap good = encode_text(*enc, kCanonical).streams;
    for (const auto& [name, data] : good) {
      // The step grows with the stream, so at most 24 places are tried in each: a stream of 23
      // bytes is tested at every byte, one of 100 at every fifth.
      for (size_t i = 0; i < data.size(); i += 1 + data.size() / 24) {
        // The masks change the lowest bit, the varint continuation bit and all bits. None is zero,
        // so the byte is different each time.
        for (int flip : {0x01, 0x80, 0xFF}) {
          StreamMap bad = good;
          (*bad.find(name))[i] ^= static_cast<char>(flip);
          // Stays empty when decoding is refused, so two refusals compare equal, while one refusal
          // beside one result does not.
          std::optional<Bytes> first, second;
          std::unique_ptr<cartograph::Cartograph> a, b;
          if (gen)
            a = std::make_unique<ColumnarOSM>(), b = std::make_unique<ColumnarOSM>();
          else
            a = std::make_unique<cartograph::Cartograph>(), b = std::make_unique<cartograph::Cartograph>();
          // Any exception other than VQ9Error is left uncaught and fails the test.
          try {
            first = a->decode(bad);
          } catch (const vq9::VQ9Error&) {
          }
          try {
            second = b->decode(bad);
          } catch (const vq9::VQ9Error&) {
          }
          EXPECT_EQ(first, second) << name << " @" << i;
        }
      }
    }
  }
}

// Real extracts (sliced to keep the test quick): exact with both codecs.
TEST(OsmCodecs, CorpusSlicesRoundTrip) {
  const char* corpus = std::getenv("VQ9_CORPUS");
  // A path must not be built from a null pointer, so an unset variable gives an empty path, and
  // the next line skips the test.
  std::filesystem::path dir = corpus ? std::filesystem::path(corpus) / "osm" : std::filesystem::path();
  if (!corpus || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus not present";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    for (int gen = 0; gen < 2; ++gen) {
      std::unique_ptr<cartograph::Cartograph> enc, dec;
      if (gen)
        enc = std::make_unique<ColumnarOSM>(), dec = std::make_unique<ColumnarOSM>();
      else
        enc = std::make_unique<cartograph::Cartograph>(), dec = std::make_unique<cartograph::Cartograph>();
      // The first 600 lines may end inside an element. What is left of it must still come back
      // exactly, so the comparison is with r.data and not with the file.
      vq9::EncodeResult r = enc->encode(entry.path().string(), 600);
      EXPECT_EQ(dec->decode(r.streams), r.data);
    }
  }
}

}  // namespace
