/*
 * Pins the byte layout of the treeshred codec, its choice between structured and verbatim lines,
 * and its behaviour on altered streams. Encoding turns lines into eight named streams: each line
 * is either parsed into a tape of tokens whose leaves go to per-path columns or derivation rules,
 * or kept verbatim. Decoding goes through a newly built codec that has nothing but those streams
 * to work from. Fixed tables cover known edge cases, while a seeded generator supplies random
 * compact documents and bent variants of them. The last test covers the benchmark's container blob
 * and its text report.
 */
#include "codecs/treeshred/treeshred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/codec_bench/treeshred_bench.h"
#include "common/display.h"
#include "common/files.h"

namespace {

using treeshred::ShredDeriveJSON;
using vq9::Bytes;
using vq9::StreamMap;

// Takes ints rather than chars so that values above 127, such as 0xA0, can be listed without a
// narrowing error. The explicit length of the built string also keeps zero bytes, which a plain C
// literal would end at.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Rebuilds the text a decode must give. An empty list with trailing_nl gives "\n", while an empty
// list and a list of one empty line both give "" without it; the encoder tells those two apart by
// the line count in meta.
Bytes joined(const std::vector<std::string>& lines, bool trailing_nl) {
  Bytes out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (trailing_nl) out += '\n';
  return out;
}

// A codec built for this one call cannot lean on columns, keys or rules left over from encoding,
// so a match shows that the streams alone are enough.
Bytes fresh_decode(const StreamMap& streams, uint64_t max_output = treeshred::MAX_DECODED_SIZE) {
  ShredDeriveJSON fresh;
  fresh.max_output = max_output;
  return fresh.decode(streams);
}

bool structured(const std::string& line) {
  std::vector<treeshred::Token> tokens;
  return treeshred::canonical_line(line, tokens);
}

// Encodes the lines as one call, checks the decode, returns the streams.
vq9::LinesResult round_trip(const std::vector<std::string>& lines, bool trailing_nl) {
  ShredDeriveJSON codec;
  vq9::LinesResult r = codec.encode_lines(lines, trailing_nl);
  EXPECT_EQ(fresh_decode(r.streams), joined(lines, trailing_nl));
  return r;
}

TEST(TreeshredStreams, WorkedExample) {
  ShredDeriveJSON codec;
  auto r = codec.encode_lines({R"({"a":1,"b":[true,"x"]})", "no"}, true);
  std::vector<std::string> names;
  // Compares the iteration order too, so moving a stream to another place in the container fails
  // here even if its bytes are unchanged.
  for (const auto& e : r.streams) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values",
                                             "verbatim"}));
  // Two lines, then 1 because the text ends in a line feed. The flags below hold one byte per
  // line: 1 for the structured line, 0 for the verbatim one.
  EXPECT_EQ(r.streams.at("meta"), bytes_of({2, 1}));
  EXPECT_EQ(r.streams.at("flags"), bytes_of({1, 0}));
  // Reads as: 1 2 is an object of two members; 0 0 0 is key 0, a stored leaf, column 0; 1 2 2 is
  // key 1, an array of two elements; 0 1 and 0 1 are two stored leaves, both from column 1, since
  // elements of one array share a path.
  EXPECT_EQ(r.streams.at("tape"), bytes_of({1, 2, 0, 0, 0, 1, 2, 2, 0, 1, 0, 1}));
  EXPECT_EQ(r.streams.at("keyvocab"), "\"a\"\n\"b\"");
  // Two columns, 1 and 8 bytes long. The second holds true, a line feed and "x" with its quotes: 4
  // + 1 + 3 = 8. In values a zero byte separates the columns, which brings the total to 1 + 1 + 8
  // = 10.
  EXPECT_EQ(r.streams.at("value_index"), bytes_of({2, 1, 8}));
  EXPECT_EQ(r.streams.at("values"), std::string("1\0true\n\"x\"", 10));
  EXPECT_EQ(r.streams.at("verbatim"), "no");
  EXPECT_EQ(r.stats.dump(), R"({"lines":2,"structured":1,"verbatim":1,"columns":2,"keys":2,"derived":0})");
  // The rule table: 15 rules, every source column 0 when no rule path was met.
  const Bytes& rules = r.streams.at("rules");
  ASSERT_FALSE(rules.empty());
  EXPECT_EQ(rules[0], 15);
  // The first rule has two literals, the first 29 bytes long. Its text fills offsets 3 to 31, so
  // the second literal's length stands at offset 32.
  EXPECT_EQ(rules.substr(1, 2), bytes_of({2, 29}));
  EXPECT_EQ(rules.substr(3, 29), "https://api.github.com/repos/");
  EXPECT_EQ(rules.substr(32, 3), bytes_of({0, 1, 0}));  // empty literal, one source, column 0
  EXPECT_EQ(fresh_decode(r.streams), "{\"a\":1,\"b\":[true,\"x\"]}\nno\n");
}

TEST(TreeshredStreams, EmptyInputsAndLineLimits) {
  vq9::TempDir dir;
  // Each call overwrites the same temporary file and uses a new codec, so no case can affect the
  // next.
  auto encode_file = [&](const std::string& content, std::optional<int64_t> max_lines = std::nullopt) {
    auto p = dir.path() / "in.jsonl";
    vq9::write_file_atomic(p, content);
    return ShredDeriveJSON().encode(p.string(), max_lines);
  };
  struct Case {
    std::string content;
    std::optional<int64_t> max_lines;
    std::string meta, flags, data;
  };
  // An empty file counts as one empty verbatim line, not as zero lines. The final line feed is
  // recorded from the end of the whole file, not from the cut: a limit of 0 on "{}\n{}\n" still
  // leaves meta at 0 1 and decodes to "\n". A negative limit drops lines from the end, so -1 on
  // three lines keeps two.
  const std::vector<Case> cases = {
      {"", std::nullopt, bytes_of({1, 0}), bytes_of({0}), ""},
      {"\n", std::nullopt, bytes_of({1, 1}), bytes_of({0}), "\n"},
      {"{}\n{}\n", 0, bytes_of({0, 1}), "", "\n"},
      {"{}\nx\n{}\n", 2, bytes_of({2, 1}), bytes_of({1, 0}), "{}\nx\n"},
      {"{}\nx\n{}", -1, bytes_of({2, 0}), bytes_of({1, 0}), "{}\nx"},
  };
  for (const auto& c : cases) {
    auto r = encode_file(c.content, c.max_lines);
    EXPECT_EQ(r.streams.at("meta"), c.meta) << c.content;
    EXPECT_EQ(r.streams.at("flags"), c.flags) << c.content;
    EXPECT_EQ(r.data, c.data) << c.content;
    EXPECT_EQ(fresh_decode(r.streams), c.data) << c.content;
  }
  auto r = encode_file("");
  EXPECT_EQ(r.streams.at("tape"), "");
  EXPECT_EQ(r.streams.at("keyvocab"), "");
  // With no columns the index still carries its count, a single 0, whereas tape, keyvocab and
  // values are truly empty.
  EXPECT_EQ(r.streams.at("value_index"), bytes_of({0}));
  EXPECT_EQ(r.streams.at("values"), "");
  EXPECT_EQ(r.streams.at("verbatim"), "");
  EXPECT_EQ(encode_file("{}").streams.at("tape"), bytes_of({1, 0}));
  EXPECT_THROW(ShredDeriveJSON().encode((dir.path() / "missing").string()), vq9::FileError);
  // A line feed inside a line would come back from the decoder as two lines, so the encoder
  // refuses it instead of storing it verbatim.
  EXPECT_THROW(ShredDeriveJSON().encode_lines({"a\nb"}, false), std::invalid_argument);
}

// Which lines the compact writer reproduces; every one of them must also
// survive a round trip, structured or not.
TEST(TreeshredClassify, OddLines) {
  struct Case {
    std::string line;
    bool structured;
  };
  const std::string deep_ok = std::string(1000, '[');
  const std::vector<Case> cases = {
      {"{}", true},
      {R"({"a":{}})", true},
      {R"({"a":[]})", true},
      {R"({"a":[[],{},[1,[2]]]})", true},
      {R"({"a":-0.0})", true},
      {R"({"a":1e-05})", true},
      {R"({"a":1e+16})", true},
      {R"({"a":1.5e+300})", true},
      {R"({"a":0.0001})", true},
      {R"({"a":123.25})", true},
      {R"({"a":1000000000000000.0})", true},
      {R"({"a":5e-324})", true},
      {R"({"a":1.7976931348623157e+308})", true},
      {R"({"a":NaN,"b":Infinity,"c":-Infinity})", true},
      {R"({"a":123456789012345678901234567890})", true},
      {R"({"a":-123456789012345678901234567890})", true},
      {R"({"a":0,"b":-1,"c":true,"d":false,"e":null})", true},
      {"{\"a\":\"caf\xc3\xa9 \xff\x80\x7f/\"}", true},
      {R"({"a":"\"\\\b\t\n\f\r\u0000\u001f\u000b"})", true},
      {R"({"a/b":1,"*":2,"":3})", true},
      {R"({"a":{"a":1},"b":{"a":1}})", true},
      {"", false},
      {" {}", false},
      {"[1,2]", false},
      {"{} ", false},
      {"{}\r", false},
      {R"({"a": 1})", false},
      {R"({ "a":1})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"({"a":"\/"})", false},
      {R"({"a":"\u0041"})", false},
      {R"({"a":"\u001F"})", false},
      {R"({"a":"\u0009"})", false},
      {R"({"a":"\u00e9"})", false},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({"a":"\x"})", false},
      {R"({"a":-0})", false},
      {R"({"a":1E5})", false},
      {R"({"a":1e5})", false},
      {R"({"a":1e16})", false},
      {R"({"a":1E+16})", false},
      {R"({"a":1.50})", false},
      {R"({"a":0.00001})", false},
      {R"({"a":01})", false},
      {R"({"a":.5})", false},
      {R"({"a":1.})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e400})", false},
      {R"({"a":1e-400})", false},
      {R"({"a":-NaN})", false},
      {R"({"a":nan})", false},
      {R"({"a":tru})", false},
      {R"({"a":1,})", false},
      {R"({,"a":1})", false},
      {R"({"a"})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[1})", false},
      {R"({"a":1}})", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":"unterminated)", false},
      {R"({"a)", false},
      {"{", false},
      {"{\"a\":\"x\\", false},
      {"{\"a\":" + deep_ok + std::string(1000, ']') + "}", true},
      {"{\"a\":" + deep_ok + std::string(999, ']') + "}", false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    EXPECT_EQ(structured(c.line), c.structured) << c.line;
    lines.push_back(c.line);
  }
  // Together, each way of ending the text.
  for (bool trailing : {false, true}) {
    // All rows go through one call, so structured and verbatim lines alternate and each must come
    // back in its own place. The count in the stats has to agree with the per-line verdicts.
    auto r = round_trip(lines, trailing);
    size_t n_struct = 0;
    for (const auto& c : cases) n_struct += c.structured;
    EXPECT_EQ(r.stats["structured"], n_struct);
  }
}

TEST(TreeshredClassify, Numbers) {
  struct Case {
    std::string text;
    bool canonical;
  };
  // Integers are judged as text, so 9007199254740993 passes although a double cannot hold it. A
  // fraction or exponent has to be the shortest spelling of its double: 0.30000000000000001 parses
  // to the same value as 0.3 and so fails, and 100000000000000000.0 fails because that value is
  // written with an exponent.
  const std::vector<Case> cases = {
      {"0", true},
      {"-1", true},
      {"1.0", true},
      {"-0.0", true},
      {"0.1", true},
      {"1e+22", true},
      {"1e-07", true},
      {"2.5e-05", true},
      {"0.3", true},
      {"9007199254740993", true},
      {"1.0000000000000002", true},
      {"0.30000000000000004", true},
      {"-0", false},
      {"0.30000000000000001", false},
      {"1.00", false},
      {"10.0e0", false},
      {"1e+016", false},
      {"100000000000000000.0", false},
      {"1e+1", false},
      {"2.5E-05", false},
      {"", false},
      {"-", false},
      {"1.5.5", false},
      {"Infinityx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(treeshred::canonical_number(c.text), c.canonical) << c.text;
}

TEST(TreeshredTexts, LeafContentAndQuoting) {
  struct Case {
    std::string text, content;
  };
  const std::vector<Case> cases = {
      {"123", "123"},
      {"true", "true"},
      {R"("o/r")", "o/r"},
      {R"("a\"b\\c\/d\n\u0001\u00e9")", std::string("a\"b\\c/d\n\x01\xe9")},
      {"\"\"", ""},
      // Damaged texts still have a content: unknown escapes stay as written.
      {R"("\q\u0100\u12")", R"(\q\u0100\u12)"},
      {"\"open", "open"},
      {"\"", ""},
      {"\"x\\", "x\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(treeshred::leaf_content(c.text), c.content) << c.text;
  std::string all;
  // Covers all 256 byte values, so quoting must be reversible for each of them and its output must
  // also count as canonical inside a line.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string q = treeshred::quote_text(all);
  EXPECT_EQ(treeshred::leaf_content(q), all);
  EXPECT_TRUE(structured("{\"k\":" + q + "}"));
}

TEST(TreeshredRules, DerivedLeavesAndTheirOrder) {
  // The rule example: the url after the name derives from it.
  {
    ShredDeriveJSON codec;
    auto r = round_trip({R"({"repo":{"name":"o/r","url":"https://api.github.com/repos/o/r"}})"}, false);
    // After the outer object and key 0, 1 2 opens the inner object of two members. 1 0 0 is key 1
    // stored in column 0, and 2 3 0 is key 2 with token 3, a derivation by rule 0. The url
    // therefore takes up no bytes in values.
    EXPECT_EQ(r.streams.at("tape"), bytes_of({1, 1, 0, 1, 2, 1, 0, 0, 2, 3, 0}));
    EXPECT_EQ(r.streams.at("values"), "\"o/r\"");
    EXPECT_EQ(r.streams.at("value_index"), bytes_of({1, 5}));
    EXPECT_EQ(r.stats["columns"], 1);
    EXPECT_EQ(r.stats["keys"], 3);
    EXPECT_EQ(r.stats["derived"], 1);
  }
  // Before its source it meets the missing-source marker and is stored.
  {
    auto r = round_trip({R"({"repo":{"url":"https://api.github.com/repos/o/r","name":"o/r"}})"}, false);
    // The url is stored in column 1 and the name, though it comes later, in column 0. The source
    // column of a rule is thus numbered before the column of the leaf that the rule was tried for.
    EXPECT_EQ(r.streams.at("tape"), bytes_of({1, 1, 0, 1, 2, 1, 0, 1, 2, 0, 0}));
    EXPECT_EQ(r.stats["derived"], 0);
  }
  // Per line: whether the leaf derives, given what the columns hold by then.
  struct Case {
    std::string line;
    uint64_t derived;  // derived leaves of this line
  };
  const std::string api = "https://api.github.com", av = "https://avatars.githubusercontent.com";
  // The order of the rows matters, because a rule reads the latest text its source column holds,
  // including text from earlier rows. Moving a row can change the expected counts below it. A
  // candidate must match exactly: /u/8 without its question mark is stored, as is the url with an
  // escaped quote, although its login carries the same escape.
  const std::vector<Case> cases = {
      {R"({"actor":{"id":7,"login":"me","display_login":"me"}})", 1},
      {R"({"actor":{"id":7,"login":"me","display_login":"Me"}})", 0},
      {R"({"actor":{"id":7,"avatar_url":")" + av + R"(/u/7?"}})", 1},
      {R"({"actor":{"id":8,"avatar_url":")" + av + R"(/u/8"}})", 0},
      // The source comes later in the line: the earlier line's id (8) counts.
      {R"({"actor":{"avatar_url":")" + av + R"(/u/8?","id":9}})", 1},
      {R"({"actor":{"login":"a\"b","url":")" + api + R"(/users/a\"b"}})", 0},
      {R"({"actor":{"login":"caf\u00e9","url":")" + api + "/users/caf\xe9\"}}", 0},
      {"{\"actor\":{\"login\":\"caf\xe9\",\"url\":\"" + api + "/users/caf\xe9\"}}", 1},
      {R"({"repo":{"name":"o/r"},"payload":{"pull_request":{"number":5,"head":{"sha":"ab"},"_links":{)"
       R"("self":{"href":")" +
           api +
           R"(/repos/o/r/pulls/5"},)"
           R"("html":{"href":"https://github.com/o/r/pull/5"},)"
           R"("issue":{"href":")" +
           api +
           R"(/repos/o/r/issues/5"},)"
           R"("comments":{"href":")" +
           api +
           R"(/repos/o/r/issues/5/comments"},)"
           R"("review_comments":{"href":")" +
           api +
           R"(/repos/o/r/pulls/5/comments"},)"
           R"("review_comment":{"href":")" +
           api +
           R"(/repos/o/r/pulls/comments{/number}"},)"
           R"("commits":{"href":")" +
           api +
           R"(/repos/o/r/pulls/5/commits"},)"
           R"("statuses":{"href":")" +
           api + R"(/repos/o/r/statuses/ab"}}}}})",
       8},
      {R"({"repo":{"name":"o/r"},"payload":{"commits":[{"sha":"c1","url":")" + api +
           R"(/repos/o/r/commits/c1"},{"sha":"c2","url":")" + api + R"(/repos/o/r/commits/zz"}]}})",
       1},
      {R"({"org":{"id":3,"login":"g","url":")" + api + R"(/orgs/g","avatar_url":")" + av + R"(/u/3?"}})", 2},
      {R"({"repo":{"name":"o/r","url":1}})", 0},
  };
  std::vector<std::string> lines;
  uint64_t expected = 0;
  for (const auto& c : cases) {
    lines.push_back(c.line);
    expected += c.derived;
    // Encodes the whole prefix again with a new codec for each row, so the running total pins down
    // which row gained or lost a derivation. Encoding the row alone would lose the values carried
    // over from earlier rows.
    ShredDeriveJSON codec;
    codec.encode_lines(lines, true);
    EXPECT_EQ(codec.derived_count(), expected) << c.line;
  }
  round_trip(lines, true);

  // Other hosts decode the same: the rules travel in the streams.
  treeshred::BaseUrls other{"http://api.example", "http://img.example", "http://web.example"};
  ShredDeriveJSON custom(other);
  std::vector<std::string> mine = {R"({"repo":{"name":"o/r","url":"http://api.example/repos/o/r"}})",
                                   R"({"actor":{"id":4,"avatar_url":"http://img.example/u/4?"}})"};
  auto r = custom.encode_lines(mine, false);
  EXPECT_EQ(custom.derived_count(), 2u);
  EXPECT_EQ(fresh_decode(r.streams), joined(mine, false));
}

TEST(TreeshredColumns, PathsAndKeys) {
  // A member named "a/b" shares the column of b inside a; "*" that of array elements.
  ShredDeriveJSON codec;
  auto r = codec.encode_lines({R"({"a/b":1,"a":{"b":2},"x":[3],"x/*":4,"y":{"*":5}})", R"({"a":{"b":6}})"}, false);
  EXPECT_EQ(codec.column_count(), 3u);
  EXPECT_EQ(r.streams.at("values"), std::string("1\n2\n6\0"
                                                "3\n4\0"
                                                "5",
                                                11));
  // Keys are listed by their quoted text in order of first appearance, not by path, so "b" has one
  // entry although it occurs in both lines.
  EXPECT_EQ(codec.key_list(),
            (std::vector<std::string>{"\"a/b\"", "\"a\"", "\"b\"", "\"x\"", "\"x/*\"", "\"y\"", "\"*\""}));
  EXPECT_EQ(fresh_decode(r.streams),
            joined({R"({"a/b":1,"a":{"b":2},"x":[3],"x/*":4,"y":{"*":5}})", R"({"a":{"b":6}})"}, false));
  // Escaped member names resolve before they form paths.
  codec.encode_lines({R"({"a\\b":1})", R"({"a\\b":2,"a\u0001":3})"}, false);
  // The codec had three columns after the previous call. Getting two here also shows that
  // encode_lines starts over instead of adding to old columns.
  EXPECT_EQ(codec.column_count(), 2u);
}

TEST(TreeshredDepth, DeepLinesStayIterative) {
  // Nesting of this depth would be likely to exhaust the call stack if parsing, encoding or
  // decoding used one call per level.
  const size_t deep = 200000;
  std::string arr = "{\"a\":" + std::string(deep, '[') + "1" + std::string(deep, ']') + "}";
  std::string obj;
  for (size_t i = 0; i < deep; ++i) obj += "{\"k\":";
  obj += "0" + std::string(deep, '}');
  auto r = round_trip({arr, obj}, true);
  EXPECT_EQ(r.stats["structured"], 2);
  // One level beyond the limit: that line alone goes verbatim.
  std::string too_deep;
  too_deep.reserve(treeshred::MAX_DEPTH * 6 + 2);
  // MAX_DEPTH wrappers around one more {} make MAX_DEPTH + 1 levels. Each wrapper costs six bytes,
  // five to open and one to close, which gives the size reserved above.
  for (size_t i = 0; i < treeshred::MAX_DEPTH; ++i) too_deep += "{\"k\":";
  too_deep += "{}" + std::string(treeshred::MAX_DEPTH, '}');
  r = round_trip({"{}", too_deep, "{}"}, false);
  EXPECT_EQ(r.streams.at("flags"), bytes_of({1, 0, 1}));
}

// Random documents written in compact form, then bent out of it.
class RandomLines {
 public:
  // The whole sequence follows from the seed, so a failing seed can be replayed. Adding or
  // reordering a draw changes the documents made after it.
  explicit RandomLines(uint32_t seed) : rng_(seed) {}

  std::string text() {
    static const std::vector<std::string> pieces = {"a",    "o/r",       "\"",   "\\",       "\n", std::string(1, '\0'),
                                                    "\x1f", "\x7f",      "\xe9", "\xc3\xa9", "/",  "*",
                                                    " ",    "https://x/"};
    std::string s;
    // Joins zero to three pieces, so empty strings occur. The pieces mix bytes that need escaping,
    // raw high bytes and the path characters / and *.
    for (int n = pick(4); n > 0; --n) s += pieces[pick(pieces.size())];
    return s;
  }
  std::string number() {
    switch (pick(6)) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng_()) - (1LL << 31));
      case 1:
        return std::string(1 + pick(40), '9');
      case 2: {
        // The exponent runs from -100 to 99, giving both very large and very small doubles.
        // shortest_float then writes them in the spelling that the canonical check expects.
        double d = std::ldexp(static_cast<double>(rng_()) - 2e9, static_cast<int>(pick(200)) - 100);
        return vq9::shortest_float(d);
      }
      case 3:
        return vq9::shortest_float(static_cast<double>(pick(1000)) / 8);
      case 4:
        return pick(2) ? "NaN" : (pick(2) ? "Infinity" : "-Infinity");
      default:
        return pick(2) ? "true" : (pick(2) ? "false" : "null");
    }
  }
  std::string value(int depth) {
    // Below depth 4 only strings and scalars are drawn, which guarantees that the mutual recursion
    // with object() ends.
    int k = depth > 4 ? pick(2) : pick(5);
    if (k == 0) return treeshred::quote_text(text());
    if (k == 1) return number();
    if (k == 2) {
      std::string s = "[";
      for (int n = pick(4), i = 0; i < n; ++i) s += (i ? "," : "") + value(depth + 1);
      return s + "]";
    }
    return object(depth + 1);
  }
  std::string object(int depth) {
    static const std::vector<std::string> names = {"repo", "name", "url", "actor", "login", "id", "a", "a/b", "*"};
    std::vector<std::string> used;
    std::string s = "{";
    for (int n = pick(5); n > 0; --n) {
      std::string name = pick(4) ? names[pick(names.size())] : text();
      // Three draws in four use a fixed name, so paths that rules know, such as repo/name and
      // repo/url, come up often. A repeated name is skipped, as it would make the line verbatim;
      // an object may thus have fewer members than drawn.
      if (std::find(used.begin(), used.end(), name) != used.end()) continue;
      used.push_back(name);
      s += (used.size() > 1 ? "," : "") + treeshred::quote_text(name) + ":" + value(depth);
    }
    return s + "}";
  }
  // A compact line, or one with a random byte changed, dropped or added.
  std::string line(bool& canonical) {
    std::string s = object(0);
    // True promises a canonical line. False promises nothing: the altered byte may be replaced by
    // itself or leave another canonical line, so callers can check just the true case.
    canonical = pick(3) != 0;
    if (!canonical) {
      size_t at = pick(s.size());
      static const std::string odd = " \",:{}[]\\0-e.\r\x01\xff";
      switch (pick(3)) {
        case 0:
          s[at] = odd[pick(odd.size())];
          break;
        case 1:
          s.erase(at, 1);
          break;
        default:
          s.insert(at, 1, odd[pick(odd.size())]);
      }
    }
    return s;
  }
  // n must be at least 1, since n - 1 would wrap around at 0. For the byte position in line() this
  // holds because an object is at least the two characters {}.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

TEST(TreeshredRoundTrip, RandomDocuments) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    RandomLines gen(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < 60; ++i) {
      bool canonical = false;
      std::string l = gen.line(canonical);
      if (canonical) {
        EXPECT_TRUE(structured(l)) << l;
      }
      // encode_lines throws on a line that contains a line feed, so such a line has to stay out of
      // the input.
      if (l.find('\n') == std::string::npos) lines.push_back(l);
    }
    round_trip(lines, seed % 2 == 0);
    // Chunked the way the framed container cuts its input: every chunk alone.
    ShredDeriveJSON codec;
    // One codec encodes all chunks, but each chunk's streams are decoded alone. The result matches
    // only if no column, key or source value leaks from one chunk into the next. Ending each chunk
    // with a line feed lets the pieces be joined directly.
    Bytes whole;
    for (size_t from = 0; from < lines.size(); from += 7) {
      std::vector<std::string> chunk(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                     lines.begin() + static_cast<std::ptrdiff_t>(std::min(from + 7, lines.size())));
      whole += fresh_decode(codec.encode_lines(chunk, true).streams);
    }
    EXPECT_EQ(whole, joined(lines, true));
  }
}

// Streams that a corrupt or hostile container might hold.
TEST(TreeshredDecode, MalformedStreams) {
  ShredDeriveJSON codec;
  const StreamMap good = codec.encode_lines({R"({"a":1,"b":[true,"x"]})", "no"}, true).streams;
  struct Case {
    const char* what;
    const char* stream;
    std::string bytes;
    bool index_error;  // std::out_of_range, else std::invalid_argument
  };
  // Each row replaces one stream of the worked example and leaves the other seven intact. The
  // exception type tells the cases apart: a broken varint gives invalid_argument, while reading
  // past a list, column or blob gives out_of_range. So a tape ending in 0 with no column id is the
  // former, and one ending where the next token is due is the latter.
  const std::vector<Case> cases = {
      {"meta without its flag", "meta", bytes_of({2}), true},
      {"truncated varint", "meta", bytes_of({0x80}), false},
      {"varint too long", "meta", std::string(11, '\xff'), false},
      {"flags short of the count", "flags", bytes_of({1}), true},
      {"tape cut inside a value", "tape", bytes_of({1, 2, 0, 0, 0, 1, 2, 2, 0, 1, 0}), false},
      {"tape cut before a token", "tape", bytes_of({1, 2, 0, 0, 0, 1, 2, 2, 0, 1}), true},
      {"column id beyond the list", "tape", bytes_of({1, 2, 0, 0, 9, 1, 2, 2, 0, 1, 0, 1}), true},
      {"key id beyond the list", "tape", bytes_of({1, 2, 5, 0, 0, 1, 2, 2, 0, 1, 0, 1}), true},
      {"rule index beyond the list", "tape", bytes_of({3, 99}), true},
      {"column read past its texts", "tape", bytes_of({1, 2, 0, 0, 0, 1, 2, 2, 0, 0, 0, 1}), true},
      {"verbatim lines run out", "flags", bytes_of({0, 0}), true},
      {"column blob past the end", "values", std::string("1\0true\n\"x", 9), true},
      {"separator missing", "values", "1", true},
      {"rule literal past the end", "rules", bytes_of({1, 1, 9, 'a'}), true},
      {"rule with no literals", "rules", bytes_of({1, 0, 0}), true},
  };
  for (const auto& c : cases) {
    StreamMap s = good;
    s.set(c.stream, c.bytes);
    // The original tape contains no derivation, so the altered rules might go unused. The tape 3 0
    // makes the first line a derivation by rule 0.
    if (std::string(c.stream) == "rules") s.set("tape", bytes_of({3, 0}));
    if (c.index_error)
      EXPECT_THROW(fresh_decode(s), std::out_of_range) << c.what;
    else
      EXPECT_THROW(fresh_decode(s), std::invalid_argument) << c.what;
  }
  for (const char* name : {"meta", "flags", "tape", "keyvocab", "rules", "value_index", "values", "verbatim"}) {
    StreamMap s;
    // Builds the map again without one stream. The error has to name the absent stream, so that a
    // damaged container can be diagnosed from the message.
    for (const auto& [n, b] : good)
      if (n != name) s.set(n, b);
    try {
      fresh_decode(s);
      ADD_FAILURE() << name;
    } catch (const std::out_of_range& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(TreeshredDecode, LenientReadsTheLayoutAllows) {
  ShredDeriveJSON codec;
  StreamMap s = codec.encode_lines({R"({"a":1,"b":[true,"x"]})", "no"}, true).streams;
  // Token 7 reads as an array, flag 2 as structured.
  StreamMap t = s;
  t.set("tape", bytes_of({1, 2, 0, 0, 0, 1, 7, 2, 0, 1, 0, 1}));
  t.set("flags", bytes_of({2, 0}));
  EXPECT_EQ(fresh_decode(t), "{\"a\":1,\"b\":[true,\"x\"]}\nno\n");
  // No lines but the final line feed; one empty verbatim line without it.
  t = s;
  // With a count of zero the other streams still hold data, and the decoder must ignore it.
  t.set("meta", bytes_of({0, 1}));
  EXPECT_EQ(fresh_decode(t), "\n");
  t.set("meta", bytes_of({1, 0}));
  t.set("flags", bytes_of({0}));
  t.set("verbatim", "");
  EXPECT_EQ(fresh_decode(t), "");
  // A derivation over a column never filled, or beyond the columns, gets the marker.
  t = s;
  t.set("meta", bytes_of({1, 0}));
  t.set("flags", bytes_of({1}));
  // One rule with the literals L and R and two sources, columns 0 and 40. The second literal
  // follows each source, giving L, marker, R, marker, R. The marker is a raw zero byte, not an
  // escape, so with both quotes the text is 7 bytes.
  t.set("rules", bytes_of({1, 2, 1, 'L', 1, 'R', 2, 0, 40}));
  t.set("tape", bytes_of({3, 0}));
  EXPECT_EQ(fresh_decode(t), std::string("\"L\0R\0R\"", 7));
}

TEST(TreeshredDecode, DeepTapesAndOutputCeiling) {
  ShredDeriveJSON codec;
  StreamMap s = codec.encode_lines({"{}"}, false).streams;
  Bytes deep;
  // Each pair 2 1 opens an array of one element, and no leaf ever follows. Running out of tape
  // would raise out_of_range, so invalid_argument shows that decoding stops before the tape ends.
  for (int i = 0; i < 2000000; ++i) deep += bytes_of({2, 1});
  s.set("tape", deep);
  EXPECT_THROW(fresh_decode(s), std::invalid_argument);
  // Derived text repeated far beyond its stream sizes stops at the ceiling.
  s.set("rules", bytes_of({1, 1, 100}) + std::string(100, 'u') + bytes_of({0}));
  // The count is a varint with the low seven bits first: 0x20 + (0x0D << 7) + (0x06 << 14) = 32 +
  // 1664 + 98304 = 100000.
  Bytes many = bytes_of({2, 0xA0, 0x8D, 0x06});  // an array of 100000 elements
  for (int i = 0; i < 100000; ++i) many += bytes_of({3, 0});
  s.set("tape", many);
  // Each element is 100 letters and two quotes. With 99999 commas and two brackets that makes
  // 100000 * 102 + 100001 = 100000 * 103 + 1, about ten times the ceiling of 1 << 20 used next.
  EXPECT_EQ(fresh_decode(s).size(), 100000u * 103 + 1);
  EXPECT_THROW(fresh_decode(s, 1 << 20), std::invalid_argument);
}

// Any damage is refused or decodes the same way every time.
TEST(TreeshredDecode, DamageIsRefusedOrDeterministic) {
  RandomLines gen(7);
  std::vector<std::string> lines = {R"({"repo":{"name":"o/r","url":"https://api.github.com/repos/o/r"}})"};
  for (int i = 0; i < 12; ++i) {
    bool canonical;
    std::string l = gen.line(canonical);
    if (l.find('\n') == std::string::npos) lines.push_back(l);
  }
  ShredDeriveJSON codec;
  const StreamMap good = codec.encode_lines(lines, true).streams;
  std::mt19937 rng(11);
  int refused = 0, decoded = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    StreamMap s = good;
    auto it = s.begin() + static_cast<std::ptrdiff_t>(rng() % s.size());
    Bytes& b = it->second;
    switch (rng() % 3) {
      case 0:
        // The XOR operand lies between 1 and 255, so the chosen byte really changes.
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      default:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % b.size()), static_cast<char>(rng()));
    }
    try {
      Bytes first = fresh_decode(s, 1 << 22);
      // Two separate codecs must agree on a damaged input. An exception of a type not caught below
      // escapes the loop and fails the test, which limits refusals to these two types.
      EXPECT_EQ(fresh_decode(s, 1 << 22), first);
      ++decoded;
    } catch (const std::out_of_range&) {
      ++refused;
    } catch (const std::invalid_argument&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(decoded, 0);
}

TEST(TreeshredBench, BlobAndReport) {
  StreamMap m;
  m.set("zeta", "zzzzzzzzzzzzzzzzzzzzzzzzzz");
  m.set("alpha", "");
  m.set("\xe9t\xe9", "x");
  auto ser = treeshred::serialize(m, 6);
  EXPECT_EQ(treeshred::deserialize(ser.blob), m);
  ASSERT_EQ(ser.sizes.size(), 3u);
  EXPECT_EQ(ser.sizes[1].raw, 0u);
  // Even an empty stream has a payload, because the xz format adds its own header and footer.
  EXPECT_GT(ser.sizes[1].payload, 0u);
  // The blob starts with the stream count, then a name length and the name. zeta comes before
  // alpha, so streams keep their insertion order and are not sorted.
  EXPECT_EQ(ser.blob.substr(0, 6), bytes_of({3, 4, 'z', 'e', 't', 'a'}));
  EXPECT_THROW(treeshred::deserialize(ser.blob.substr(0, ser.blob.size() - 1)), std::out_of_range);
  Bytes cut = treeshred::xz_compress("hello hello", 6);
  cut.resize(cut.size() - 4);
  // The payload length follows the name and is given here as a single byte, which works while the
  // compressed text stays under 128 bytes. A damaged payload is a runtime_error, whereas a blob
  // that ends too early is an out_of_range.
  EXPECT_THROW(treeshred::deserialize(bytes_of({1, 1, 'a', static_cast<int>(cut.size())}) + cut), std::runtime_error);
  EXPECT_THROW(treeshred::deserialize(bytes_of({1, 9, 'a'})), std::out_of_range);
  EXPECT_THROW(treeshred::deserialize(bytes_of({1, 1, 'a', 3, 1, 2, 3})), std::runtime_error);
  EXPECT_THROW(treeshred::deserialize(bytes_of({0x80})), std::invalid_argument);
  EXPECT_THROW(treeshred::serialize(m, 10), std::invalid_argument);

  vq9::TempDir dir;
  auto p = dir.path() / "events.jsonl";
  std::string content;
  // Each name precedes its url in the same object, so all 300 urls derive and just two columns
  // remain, for id and name. The report line checked below follows from this.
  for (int i = 0; i < 300; ++i)
    content += R"({"repo":{"id":)" + std::to_string(i % 7) + R"(,"name":"o/r)" + std::to_string(i % 5) +
               R"(","url":"https://api.github.com/repos/o/r)" + std::to_string(i % 5) + "\"}}\n";
  content += "not json\n";
  vq9::write_file_atomic(p, content);
  std::ostringstream out;
  auto r = treeshred::run(p.string(), 6, std::nullopt, &out);
  EXPECT_TRUE(r.ok);
  const std::string rep = out.str();
  // rfind with position 0 can match just at the start, so this tests that the report begins with
  // the header.
  EXPECT_EQ(rep.rfind("\n=== treeshred (shred+derive): events.jsonl (full file) ===\n", 0), 0u) << rep;
  EXPECT_NE(rep.find("Original (scope):    " +
                     vq9::rjust(vq9::with_thousands(static_cast<int64_t>(content.size())), 14) + " bytes\n"),
            std::string::npos);
  EXPECT_NE(rep.find("Lines: 301 | structured: 300 | verbatim: 1 | columns: 2 | derived leaves: 300\n"),
            std::string::npos)
      << rep;
  EXPECT_NE(rep.find("\nStreams (raw -> lzma):\n  "), std::string::npos) << rep;
  // meta takes 3 bytes: the 301 lines need a two-byte varint, and the final line feed flag adds
  // one.
  EXPECT_NE(rep.find("\n  meta           " + vq9::rjust("3", 14) + " -> "), std::string::npos) << rep;
  EXPECT_NE(rep.find("plain LZMA (preset6): "), std::string::npos);
  EXPECT_NE(rep.find("\nWinner: "), std::string::npos) << rep;
  EXPECT_NE(rep.find("\nLOSSLESS (byte-for-byte): True\n"), std::string::npos);

  // A line limit, and an empty input, report without dividing by zero.
  out.str("");
  r = treeshred::run(p.string(), 0, 2, &out);
  EXPECT_TRUE(r.ok);
  EXPECT_NE(out.str().find("(first 2 lines)"), std::string::npos);
  auto e = dir.path() / "empty.jsonl";
  vq9::write_file_atomic(e, "");
  out.str("");
  r = treeshred::run(e.string(), 9, std::nullopt, &out);
  EXPECT_TRUE(r.ok);
  EXPECT_NE(out.str().find("bytes  (empty input)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Winner: LZMA WINS by "), std::string::npos);
}

}  // namespace
