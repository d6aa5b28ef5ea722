/*
 * Checks a line codec that turns log text into six named streams and back. The first tests take
 * the free functions one at a time: byte classes, splitting, templating and filling. Later ones
 * encode whole inputs, compare streams byte for byte, and decode them through fresh_decode, which
 * builds a new codec object so that nothing but the streams can pass from encoder to decoder.
 * Damaged and random inputs use fixed seeds, so a failure can be repeated. The corpus test runs
 * only where VQ9_CORPUS names a directory that holds logs.
 */
#include "codecs/linetide/linetide.h"

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

using linetide::Linetide;
using vq9::Bytes;
using vq9::StreamMap;

// Takes ints so that byte values above 127, such as 200 or 0xFF, can be listed without a cast at
// each use; each is narrowed to one char.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Copies the streams one by one and decodes the copy with a new object, so the result can depend
// on neither encoder state nor an earlier decode.
Bytes fresh_decode(const StreamMap& streams) {
  StreamMap copy;
  for (const auto& [name, data] : streams) copy.set(name, Bytes(data));
  Linetide fresh;
  return fresh.decode(copy);
}

// Puts a line feed before each line but the first. No lines at all give "" or, with trailing_nl, a
// lone "\n", which is what the decoder must return for a line count of zero.
Bytes joined(const std::vector<std::string>& lines, bool trailing_nl) {
  Bytes out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  if (trailing_nl) out += '\n';
  return out;
}

// The char is cast from each of the 256 values, so bytes above 127 are tested even where char is
// signed. The expected sets are wider than ASCII: 0x1C to 0x1F, 0x85 and 0xA0 count as space, and
// 0xB2, 0xB3 and 0xB9, the Latin-1 superscripts, as digits.
TEST(LinetideClasses, WhiteSpaceAndDigitsOverAllBytes) {
  for (int c = 0; c < 256; ++c) {
    bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
    bool digit = (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9;
    EXPECT_EQ(linetide::is_space(static_cast<char>(c)), space) << c;
    EXPECT_EQ(linetide::is_digit(static_cast<char>(c)), digit) << c;
  }
}

// Pieces come in odd numbers, with text at even places and white space runs at odd ones. A run at
// either end therefore has an empty text beside it: " a" gives "", " ", "a". Joining the pieces
// restores the line.
TEST(LinetideSplit, PiecesAlternateTextAndRuns) {
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    V pieces;
  };
  const std::vector<Case> cases = {
      {"", V{""}},
      {"abc", V{"abc"}},
      {" ", V{"", " ", ""}},
      {" a", V{"", " ", "a"}},
      {"a ", V{"a", " ", ""}},
      {"a  b\tc", V{"a", "  ", "b", "\t", "c"}},
      {"a \t\r", V{"a", " \t\r", ""}},
      {"x\x85y\xa0z\x1c"
       "w",
       V{"x", "\x85", "y", "\xa0", "z", "\x1c", "w"}},
      {"\xbc\xbd", V{"\xbc\xbd"}},
  };
  for (const auto& c : cases) {
    auto got = linetide::split_pieces(c.line);
    EXPECT_EQ(V(got.begin(), got.end()), c.pieces) << c.line;
  }
}

// One digit anywhere makes the whole token a variable: "key=17" becomes a single mark and not
// "key=" plus a mark. "deadbeef" has no digit and stays literal, as do 0xBC to 0xBE, which are not
// in the digit class. White space is kept in the template exactly as it stood.
TEST(LinetideTemplatize, TokensWithADigitAreVariables) {
  using V = std::vector<std::string>;
  struct Case {
    std::string line, tmpl;
    V vars;
  };
  const std::string M(1, linetide::MARK);
  // Some literals are split because a hex escape takes in every hex digit after it: "\xa0"
  // followed directly by 1 would be read as one longer escape.
  const std::vector<Case> cases = {
      {"", "", V{}},
      {"user alice logged in", "user alice logged in", V{}},
      {"port 22 from 10.0.0.1:4242", "port " + M + " from " + M, V{"22", "10.0.0.1:4242"}},
      {"v2 key=17 x1y ab3f9e", M + " " + M + " " + M + " " + M, V{"v2", "key=17", "x1y", "ab3f9e"}},
      {"deadbeef cafe", "deadbeef cafe", V{}},
      {"  7\t\r", "  " + M + "\t\r", V{"7"}},
      {"x\xb2 \xb3 \xb9y \xbc \xbd\xbe", M + " " + M + " " + M + " \xbc \xbd\xbe", V{"x\xb2", "\xb3", "\xb9y"}},
      {"a\xa0"
       "1\x85"
       "2",
       "a\xa0" + M + "\x85" + M, V{"1", "2"}},
  };
  for (const auto& c : cases) {
    auto [tmpl, vars] = linetide::templatize(c.line);
    EXPECT_EQ(tmpl, c.tmpl) << c.line;
    EXPECT_EQ(vars, c.vars) << c.line;
    // fill must undo templatize exactly, since the decoder has only the template and the variables
    // to rebuild a line from.
    EXPECT_EQ(linetide::fill(tmpl, vars), c.line);
  }
}

TEST(LinetideTemplatize, FillUsesAsManyPairsAsBothListsAllow) {
  using V = std::vector<std::string>;
  // The explicit length 5 keeps the bytes after the first NUL, where construction from a plain
  // literal would stop.
  const std::string t("a\0b\0c", 5);
  EXPECT_EQ(linetide::fill(t, V{"1", "2"}), "a1b2c");
  EXPECT_EQ(linetide::fill(t, V{"1", "2", "3"}), "a1b2c");
  // Output ends at the first mark that has no variable: with one value the text is "a", "1", "b",
  // and the "c" after the second mark is dropped. Surplus values are left unused.
  EXPECT_EQ(linetide::fill(t, V{"1"}), "a1b");
  EXPECT_EQ(linetide::fill(t, V{}), "a");
  EXPECT_EQ(linetide::fill("plain", V{"1"}), "plain");
  EXPECT_EQ(linetide::fill(std::string("\0", 1), V{"x"}), "x");
}

TEST(LinetideStreams, EmptyInputAndLineFeeds) {
  vq9::TempDir dir;
  auto encode_file = [&](const std::string& content, std::optional<int64_t> max_lines = std::nullopt) {
    auto p = dir.path() / "in.log";
    vq9::write_file_atomic(p, content);
    return Linetide().encode(p.string(), max_lines);
  };
  // An empty file counts as one empty line with no final line feed, so meta holds 1 and 0. The
  // templates stream is empty too, yet it stands for one template, the empty one, which is why
  // tids holds id 0 and the stats report one template.
  auto r = encode_file("");
  std::vector<std::string> names;
  for (const auto& [name, data] : r.streams) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "templates", "flags", "tids", "vars", "verbatim"}));
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1, 0}));
  EXPECT_EQ(r.streams.at("templates"), "");
  EXPECT_EQ(r.streams.at("flags"), bytes_of({1}));
  EXPECT_EQ(r.streams.at("tids"), bytes_of({0}));
  EXPECT_EQ(r.streams.at("vars"), "");
  EXPECT_EQ(r.streams.at("verbatim"), "");
  EXPECT_EQ(r.stats.dump(), R"({"lines":1,"templated":1,"verbatim":0,"templates":1})");
  EXPECT_EQ(fresh_decode(r.streams), "");

  // The same single empty line, told apart from the empty file only by the second meta byte.
  r = encode_file("\n");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1, 1}));
  EXPECT_EQ(r.streams.at("flags"), bytes_of({1}));
  EXPECT_EQ(fresh_decode(r.streams), "\n");

  r = encode_file("a 1\r\n\n");  // two final line feeds: the last line is empty
  EXPECT_EQ(r.streams.at("meta"), bytes_of({2, 1}));
  // The carriage return is white space, so it stays in the first template. The line feed after it
  // separates that template from the second, empty one: 'a', space, mark, CR, LF make five bytes.
  EXPECT_EQ(r.streams.at("templates"), std::string("a \0\r\n", 5));
  EXPECT_EQ(r.streams.at("vars"), "1");
  EXPECT_EQ(fresh_decode(r.streams), "a 1\r\n\n");

  r = encode_file("no final 1");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({1, 0}));
  EXPECT_EQ(fresh_decode(r.streams), "no final 1");

  const std::string text = "a\nb 2\r\nc\n";
  struct Cut {
    int64_t max_lines;
    std::string data;
    int meta_count;
  };
  // The limit works like the end of a slice: 99 is capped at the three lines there are, -1 drops
  // the last line, and -5 goes below the start and leaves none. The final line feed flag comes
  // from the whole text and survives the cut, so zero lines still decode to "\n".
  for (const Cut& c : std::vector<Cut>{{0, "\n", 0},
                                       {1, "a\n", 1},
                                       {2, "a\nb 2\r\n", 2},
                                       {3, text, 3},
                                       {99, text, 3},
                                       {-1, "a\nb 2\r\n", 2},
                                       {-5, "\n", 0}}) {
    r = encode_file(text, c.max_lines);
    EXPECT_EQ(r.data, c.data) << c.max_lines;
    EXPECT_EQ(r.streams.at("meta"), bytes_of({c.meta_count, 1})) << c.max_lines;
    // The decoder is held to the cut text in r.data, not to the file.
    EXPECT_EQ(fresh_decode(r.streams), c.data) << c.max_lines;
  }
  r = encode_file("a\nb\nc", 2);
  EXPECT_EQ(r.data, "a\nb");
  r = encode_file("a", 0);
  // No lines and no final line feed also decode to "", but with a count of 0 and empty flags,
  // unlike an empty file, which has one line.
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.streams.at("meta"), bytes_of({0, 0}));
  EXPECT_EQ(r.streams.at("flags"), "");
  EXPECT_EQ(fresh_decode(r.streams), "");
  EXPECT_THROW(Linetide().encode((dir.path() / "missing").string()), vq9::FileError);
}

TEST(LinetideStreams, TemplatesIdsAndVariables) {
  const std::vector<std::string> lines = {
      "conn 1 from 10.0.0.1",
      "conn 2 from 10.0.0.2",
      std::string("bad \0 5", 7),  // NUL: verbatim
      "conn  3 from 10.0.0.3",     // a longer run: a template of its own
      "login alice",
      "login bob",  // words without digits stay literal
      "conn 4 from 10.0.0.4",
      " \t",
  };
  auto res = Linetide().encode_lines(lines, false);
  const std::string M(1, '\0');
  EXPECT_EQ(res.streams.at("flags"), bytes_of({1, 1, 0, 1, 1, 1, 1, 1}));
  // Ids are given in order of first appearance, and the verbatim third line takes none, so eight
  // lines have seven ids. The seventh line reuses id 0, and the closing blank line gets id 4.
  EXPECT_EQ(res.streams.at("tids"), bytes_of({0, 0, 1, 2, 3, 0, 4}));
  EXPECT_EQ(res.streams.at("templates"),
            "conn " + M + " from " + M + "\nconn  " + M + " from " + M + "\nlogin alice\nlogin bob\n \t");
  // Values are stored in line order across all templates, so the decoder can hand them out from
  // front to back without knowing which line each belongs to.
  EXPECT_EQ(res.streams.at("vars"), "1\n10.0.0.1\n2\n10.0.0.2\n3\n10.0.0.3\n4\n10.0.0.4");
  EXPECT_EQ(res.streams.at("verbatim"), std::string("bad \0 5", 7));
  EXPECT_EQ(res.stats.dump(), R"({"lines":8,"templated":7,"verbatim":1,"templates":5})");
  EXPECT_EQ(fresh_decode(res.streams), joined(lines, false));

  // Many template ids take two-byte varints.
  std::vector<std::string> many;
  // Each length from 0 to 299 is a template of its own. Ids 0 to 127 take one varint byte and 128
  // to 299, 172 of them, take two, which makes 472 bytes.
  for (int i = 0; i < 300; ++i) many.push_back(std::string(static_cast<size_t>(i), 'w'));
  res = Linetide().encode_lines(many, true);
  EXPECT_EQ(res.streams.at("tids").size(), 128 + 2 * 172u);
  EXPECT_EQ(fresh_decode(res.streams), joined(many, true));

  // A line feed inside a line is refused, because it is the separator within the streams and the
  // line could not be told from two.
  EXPECT_THROW(Linetide().encode_lines({"a\nb"}, false), std::invalid_argument);
}

TEST(LinetideDecode, LenientWhereTheFormatSaysSo) {
  auto res = Linetide().encode_lines({"x 1", "y"}, true);
  StreamMap s = res.streams;
  s.set("flags", bytes_of({7, 200}));  // any non-zero flag is templated
  EXPECT_EQ(fresh_decode(s), "x 1\ny\n");
  s.set("meta", bytes_of({2, 2, 9}));  // a flag byte other than 1: no final line feed; extra bytes ignored
  EXPECT_EQ(fresh_decode(s), "x 1\ny");
  s = res.streams;
  s.set("vars", "");  // too few variables: filled as far as they go
  EXPECT_EQ(fresh_decode(s), "x \ny\n");
  // Only the first value has a mark to fill. The id 5 added to tids below points past the two
  // templates, but no line asks for it, so it is never looked up.
  s.set("vars", "1\n2\n3");  // leftovers are ignored
  s.set("tids", res.streams.at("tids") + "\x05");
  s.set("extra", "ignored");
  EXPECT_EQ(fresh_decode(s), "x 1\ny\n");
}

TEST(LinetideDecode, MalformedStreamsRaise) {
  // Three lines with the middle one verbatim: meta is 3, 0, flags 1, 0, 1 and tids 0, 1. The
  // broken values below are each measured against these.
  const StreamMap good = Linetide().encode_lines({"a 1", std::string("\0", 1), "b 2"}, false).streams;
  struct Case {
    std::string stream;
    std::optional<Bytes> value;
  };
  // No value means the stream is absent. Flags 1, 0, 0 ask for a second verbatim line where one is
  // stored, and 1, 1, 1 for a third id where there are two. Id 2 is one past the last template.
  // The ten-byte varint carries its top bit at position 64, so it does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"meta", std::nullopt},
      {"templates", std::nullopt},
      {"flags", std::nullopt},
      {"tids", std::nullopt},
      {"vars", std::nullopt},
      {"verbatim", std::nullopt},
      {"meta", ""},
      {"meta", bytes_of({3})},
      {"meta", bytes_of({0x83})},
      {"meta", bytes_of({4, 0})},
      {"meta", Bytes(11, '\x80')},
      {"flags", bytes_of({1, 0})},
      {"flags", bytes_of({1, 0, 0})},
      {"flags", bytes_of({1, 1, 1})},
      {"tids", bytes_of({0})},
      {"tids", bytes_of({0, 2})},
      {"tids", bytes_of({0x80})},
      {"tids", bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
  };
  for (const auto& c : cases) {
    StreamMap bad;
    for (const auto& [name, data] : good)
      if (name != c.stream) bad.set(name, data);
    if (c.value) bad.set(c.stream, *c.value);
    EXPECT_THROW(fresh_decode(bad), std::exception) << c.stream;
  }
  // A line count far beyond the flags is refused before any work.
  StreamMap huge = good;
  // Nine varint bytes with 63 set bits give a count of 2^63 - 1, the largest signed 64-bit value,
  // followed by a zero flag byte.
  huge.set("meta", bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0}));
  EXPECT_THROW(fresh_decode(huge), std::out_of_range);
}

TEST(LinetideDecode, DamagedStreamsNeverCrash) {
  // Forty request lines plus one line with a NUL after every fifth, eight in all, so that all six
  // streams have bytes to damage.
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    lines.push_back("req " + std::to_string(i) + " took " + std::to_string(i * 7) + "ms");
    if (i % 5 == 0) lines.push_back(std::string("nul\0", 4) + std::to_string(i));
  }
  const StreamMap good = Linetide().encode_lines(lines, true).streams;
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    StreamMap bad = good;
    auto it = bad.begin() + static_cast<long>(rng() % bad.size());
    Bytes& b = it->second;
    switch (rng() % 3) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
        break;
      case 1:
        // The new size is below the old one, so a stream that is not empty loses at least one
        // byte.
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      default:
        // The inserted bytes matter to the format: 0 is both the mark and the verbatim flag, the
        // line feed separates entries, and 0x80 and 0xFF have the varint continuation bit set.
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()),
                 static_cast<char>(std::vector<int>{0, 1, '\n', 0x80, 0xFF}[rng() % 5]));
    }
    // Refused, or decoded the same way by any fresh codec: never a result
    // that depends on the decoding object.
    auto attempt = [&bad]() -> std::optional<Bytes> {
      // Just these two exception types count as a refusal. Any other one leaves the lambda and
      // fails the test.
      try {
        return fresh_decode(bad);
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
      return std::nullopt;
    };
    const std::optional<Bytes> first = attempt();
    // Two refusals compare equal as empty optionals, so a refusal must be repeatable just as a
    // result must.
    ASSERT_EQ(attempt(), first) << iter;
  }
}

TEST(LinetideProperty, RandomLinesRoundTrip) {
  std::mt19937 rng(31337);
  // Rich in class borders: digits, near-digits, several kinds of white space and NUL, so short
  // random lines reach both the templated and the verbatim path.
  const std::string soup("ab1\xb2\xbc \t\r\x0b\x1f\x85\xa0\0:.=", 17);
  for (int iter = 0; iter < 400; ++iter) {
    std::vector<std::string> lines(rng() % 50);
    for (auto& l : lines) {
      l.resize(rng() % 40);
      bool any_byte = rng() % 3 == 0;
      for (auto& c : l) {
        if (any_byte) {
          // About a third of the lines draw from all byte values but the line feed, which
          // encode_lines would refuse.
          do c = static_cast<char>(rng());
          while (c == '\n');
        } else {
          c = soup[rng() % soup.size()];
        }
      }
    }
    bool trailing = rng() % 2;
    auto res = Linetide().encode_lines(lines, trailing);
    ASSERT_EQ(fresh_decode(res.streams), joined(lines, trailing)) << iter;
  }
  vq9::TempDir dir;
  for (int iter = 0; iter < 50; ++iter) {
    std::string content(rng() % 4000, '\0');
    // Here line feeds are welcome, about one byte in ten or a little more, because encode does the
    // splitting itself.
    for (auto& c : content) c = static_cast<char>(rng() % 10 == 0 ? '\n' : rng());
    auto p = dir.path() / "r.bin";
    vq9::write_file_atomic(p, content);
    auto r = Linetide().encode(p.string());
    ASSERT_EQ(r.data, content);
    ASSERT_EQ(fresh_decode(r.streams), content);
  }
}

TEST(LinetideCorpus, EveryLogRoundTripsAndIsTemplated) {
  const char* c = std::getenv("VQ9_CORPUS");
  if (!c || !*c || !std::filesystem::is_directory(std::string(c) + "/logs")) GTEST_SKIP() << "VQ9_CORPUS not set";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(c) + "/logs")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The limit bounds the time spent on large logs; the round trip is compared with the cut data.
    auto r = Linetide().encode(entry.path().string(), 50000);
    ASSERT_EQ(fresh_decode(r.streams), r.data) << entry.path();
    // Real logs repeat their shapes: far fewer templates than lines.
    EXPECT_EQ(r.stats["verbatim"].get<int>(), 0) << entry.path();
    // The ratio is asked only of files ending in .log; others in the directory need only
    // round-trip with no verbatim line.
    if (entry.path().extension() == ".log") {
      EXPECT_LT(r.stats["templates"].get<double>(), 0.35 * r.stats["lines"].get<double>()) << entry.path();
    }
  }
  // Guards against a directory that is nearly empty and would pass without testing much.
  EXPECT_GT(files, 5);
}

}  // namespace
