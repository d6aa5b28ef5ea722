// Golden tables of the printed forms; expected texts were produced by
// Python 3.11 (repr, format, round) from the same inputs.
#include "common/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace vq9 {
namespace {

using namespace std::literals;
using ojson = nlohmann::ordered_json;

// Both views point at string literals, which live for the whole run. The sv suffix keeps the full
// length, so an input that starts with \x00 is not cut at its zero byte.
struct TextCase {
  std::string_view in;
  std::string_view want;
};

TEST(Display, ReprStrMatchesPythonRepr) {
  // Inputs are UTF-8 bytes; invalid bytes stand for U+DC00 + byte.
  const TextCase cases[] = {
      {""sv, "''"sv},
      {"abc"sv, "'abc'"sv},
      {"it's"sv, "\"it's\""sv},
      {"say \"hi\""sv, "'say \"hi\"'"sv},
      {"both ' and \""sv, "'both \\' and \"'"sv},
      {"back\\slash"sv, "'back\\\\slash'"sv},
      {"\t\n\r"sv, "'\\t\\n\\r'"sv},
      {"\x00\x01\x1f\x7f"sv, "'\\x00\\x01\\x1f\\x7f'"sv},
      {"\xc2\x80\xc2\x9f\xc2\xa0\xc2\xad"sv, "'\\x80\\x9f\\xa0\\xad'"sv},
      {"caf\xc3\xa9"sv, "'caf\xc3\xa9'"sv},
      {"\xf0\x9f\x98\x80"sv, "'\xf0\x9f\x98\x80'"sv},
      {"\xe2\x80\xa8\xe2\x80\xa9"sv, "'\\u2028\\u2029'"sv},
      {"\xef\xbb\xbf\xe2\x80\x8b\xe2\x80\x8e"sv, "'\\ufeff\\u200b\\u200e'"sv},
      {"\xee\x80\x80"sv, "'\\ue000'"sv},
      {"\xf4\x8f\xbf\xbf"sv, "'\\U0010ffff'"sv},
      {"\xcd\xb8"sv, "'\\u0378'"sv},
      {"\xe3\x80\x80\xc2\xa0 "sv, "'\\u3000\\xa0 '"sv},
      {"\xf3\xa0\x80\x81"sv, "'\\U000e0001'"sv},
      {"\xe4\xb8\xad\xe6\x96\x87"sv, "'\xe4\xb8\xad\xe6\x96\x87'"sv},
      {"\xff"sv, "'\\udcff'"sv},
      {"\xed\xa0\x80"sv, "'\\udced\\udca0\\udc80'"sv},
      {"a\xe2\x82"sv, "'a\\udce2\\udc82'"sv},
      {"\xc0\xaf"sv, "'\\udcc0\\udcaf'"sv},
      {"\xf4\x90\x80\x80"sv, "'\\udcf4\\udc90\\udc80\\udc80'"sv},
      {"\xe2\x82\xac\xe2(\xa1"sv, "'\xe2\x82\xac\\udce2(\\udca1'"sv},
  };
  // The message uses repr_bytes so that it shows the raw input even when repr_str is what is
  // broken.
  for (const auto& c : cases) EXPECT_EQ(repr_str(c.in), c.want) << repr_bytes(c.in);
}

// The quote rule is the one for text, but nothing is decoded: each byte stands alone, and those
// from 0x7f up become \x escapes.
TEST(Display, ReprBytesMatchesPythonRepr) {
  const TextCase cases[] = {
      {""sv, "b''"sv},
      {"abc"sv, "b'abc'"sv},
      {"it's"sv, "b\"it's\""sv},
      {"\""sv, "b'\"'"sv},
      {"'\""sv, "b'\\'\"'"sv},
      {"\\"sv, "b'\\\\'"sv},
      {"\x00\t\n\r\x1f\x7f\x80\xff"sv, "b'\\x00\\t\\n\\r\\x1f\\x7f\\x80\\xff'"sv},
      {"b'x'"sv, "b\"b'x'\""sv},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_bytes(c.in), c.want) << c.want;
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string r = repr_bytes(all);
  // Two characters for the opening b' and four for each of four escapes make 18.
  EXPECT_EQ(r.substr(0, 18), R"(b'\x00\x01\x02\x03)");
  // The 256 bytes include both kinds of quote, so single quotes delimit the text and only the
  // inner single quote is escaped.
  EXPECT_NE(r.find(R"( !"#$%&\'()*+)"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 9), R"(\xfe\xff')");
}

// As in Python's str.isprintable, the ASCII space is the one separator that counts as printable;
// U+00A0, U+2028 and U+3000 do not. Control and format characters, surrogates, private use and
// unassigned code points are unprintable too.
TEST(Display, PrintableTable) {
  struct Case {
    char32_t cp;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},       {U'~', true},       {0x7F, false},     {0x9F, false},     {0xA0, false},
      {0xA1, true},       {0xAD, false},      {0xE9, true},      {0x2028, false},   {0x2029, false},
      {0x200B, false},    {0x3000, false},    {0xD800, false},   {0xDFFF, false},   {0xE000, false},
      {0xFEFF, false},    {0xFFFD, true},     {0xFFFF, false},   {0x1F600, true},   {0x10FFFF, false},
      {0x0, false},       {0x4E2D, true},
  };
  // The cast prints the code point as a number; C++20 deletes stream output of char32_t.
  for (const auto& c : cases) EXPECT_EQ(is_printable(c.cp), c.printable) << std::hex << static_cast<uint32_t>(c.cp);
  // Which code points are assigned depends on the Unicode version, so a newer table would change
  // what repr_str escapes. Python 3.11 uses this one.
  EXPECT_EQ(printable_table_unicode_version(), "14.0.0");
}

TEST(Display, ReprStrList) {
  const std::vector<std::string> names = {"ts", "price", "q'ty"};
  // Quotes are chosen for each name on its own, so one list can mix both kinds.
  EXPECT_EQ(repr_str_list(names), R"(['ts', 'price', "q'ty"])");
  EXPECT_EQ(repr_str_list({}), "[]");
}

TEST(Display, ReprJsonMatchesPythonRepr) {
  // ordered_json keeps the keys in input order, which the expected text relies on. The input also
  // checks that 10.0 and 1e+16 stay floats, that a surrogate pair becomes one character, and that
  // 2^64 - 1, too large for a signed integer, is printed in full.
  const ojson v = ojson::parse(
      R"({"kind": "qjson", "rows": 3, "ratio": 2.5, "ok": true, "none": null, "neg": -7, )"
      R"("list": [1, -2, 1e+16, 10.0, "it's", [], {}], )"
      R"("nested": {"\u00e9\ud83d\ude00": 1e-05, "big": 18446744073709551615, "a\nb": [false]}})");
  EXPECT_EQ(repr_json(v),
            R"({'kind': 'qjson', 'rows': 3, 'ratio': 2.5, 'ok': True, 'none': None, 'neg': -7, )"
            R"('list': [1, -2, 1e+16, 10.0, "it's", [], {}], )"
            R"('nested': {'é😀': 1e-05, 'big': 18446744073709551615, 'a\nb': [False]}})");

  // Built in code because JSON text has no way to write nan or infinity.
  ojson specials = ojson::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -0.0, 5e-324});
  EXPECT_EQ(repr_json(specials), "[nan, inf, -inf, -0.0, 5e-324]");
  EXPECT_EQ(repr_json(ojson::object()), "{}");
  EXPECT_EQ(repr_json(ojson("x")), "'x'");
  // Binary values print like Python bytes; 0x27 is a single quote, hence the double quotes around
  // the result.
  EXPECT_EQ(repr_json(ojson::binary({0x41, 0x27, 0x00})), R"(b"A'\x00")");
}

TEST(Display, ReprJsonDeepNestingIsIterative) {
  constexpr int kDepth = 200000;
  ojson v = ojson::array();
  // Each pass wraps the value in one more array. Moving it avoids copying all the inner levels
  // every time.
  for (int i = 0; i < kDepth; ++i) v = ojson::array({std::move(v)});
  const std::string r = repr_json(v);
  // 200,000 wraps around the innermost empty array give 200,001 pairs of brackets, so all the
  // opening ones come first and the first closing one sits at index 200,001.
  ASSERT_EQ(r.size(), 2u * (kDepth + 1));
  EXPECT_EQ(r.find(']'), static_cast<size_t>(kDepth + 1));
}

TEST(Display, WithThousands) {
  struct Case {
    int64_t n;
    std::string_view want;
  };
  // INT64_MIN has no positive counterpart in int64_t, so its digits cannot be found by negating
  // the value. -100000 checks that the sign is not counted as a digit, which would give a comma
  // right after it.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {-999, "-999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
      {9223372036854775807, "9,223,372,036,854,775,807"},
      {100000, "100,000"},
      {-100000, "-100,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_thousands(c.n), c.want);
}

// The width is a minimum: longer text comes back whole.
TEST(Display, Rjust) {
  EXPECT_EQ(rjust("12", 5), "   12");
  EXPECT_EQ(rjust("123456", 3), "123456");
  EXPECT_EQ(rjust("", 2), "  ");
  EXPECT_EQ(rjust("é", 3), "  é");  // counted in code points
  EXPECT_EQ(rjust(with_thousands(1234567), 12), "   1,234,567");
}

// Rounding works on the exact binary value, so half-even applies only to true ties: 0.125 gives
// 0.12 and 0.375 gives 0.38. 2.675 is stored slightly below its decimal form and gives 2.67, while
// 0.05 is stored slightly above and gives 0.1. A negative value that rounds to zero keeps its
// sign.
TEST(Display, FixedRoundsExactValueHalfEven) {
  struct Case {
    double x;
    int decimals;
    std::string_view want;
    // Expected text when the third argument is true; commas go into the integer part only.
    std::string_view grouped;
  };
  const Case cases[] = {
      {0.125, 2, "0.12", "0.12"},
      {0.375, 2, "0.38", "0.38"},
      {2.5, 0, "2", "2"},
      {3.5, 0, "4", "4"},
      {0.5, 0, "0", "0"},
      {1.005, 2, "1.00", "1.00"},
      {2.675, 2, "2.67", "2.67"},
      {-0.001, 2, "-0.00", "-0.00"},
      {-0.0, 1, "-0.0", "-0.0"},
      {1e+22, 2, "10000000000000000000000.00", "10,000,000,000,000,000,000,000.00"},
      {5e-324, 3, "0.000", "0.000"},
      {999.995, 2, "1000.00", "1,000.00"},
      {0.05, 1, "0.1", "0.1"},
      {0.15, 1, "0.1", "0.1"},
      {0.25, 1, "0.2", "0.2"},
      {1.0, 3, "1.000", "1.000"},
      {123.456, 0, "123", "123"},
      {-1.5, 0, "-2", "-2"},
      {1e-07, 7, "0.0000001", "0.0000001"},
      {0.1, 20, "0.10000000000000000555", "0.10000000000000000555"},
      {1234567.891, 2, "1234567.89", "1,234,567.89"},
      {-1234.5, 1, "-1234.5", "-1,234.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed(c.x, c.decimals), c.want) << c.x;
    EXPECT_EQ(fixed(c.x, c.decimals, true), c.grouped) << c.x;
  }
  EXPECT_EQ(fixed(std::numeric_limits<double>::infinity(), 2), "inf");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");
  EXPECT_EQ(fixed(-std::nan(""), 2), "nan");
  // A sign, 309 integer digits, the point and one decimal make 312.
  EXPECT_EQ(fixed(-1.7976931348623157e308, 1).size(), 312u);
  const std::string tiny = fixed(5e-324, 1074);  // the exact value of the smallest subnormal
  // The value is 2^-1074, which needs exactly 1074 decimals, plus two characters for the leading
  // zero and the point.
  EXPECT_EQ(tiny.size(), 1076u);
  // Index 320 is the 319th decimal; the first nonzero digit is the 324th, so five zeros come
  // before it.
  EXPECT_EQ(tiny.substr(320, 20), "00000494065645841246");
  EXPECT_EQ(tiny.substr(1070), "265625");
  EXPECT_THROW(fixed(1.0, -1), std::invalid_argument);
  // The upper limit on decimals must admit the 1074 used above but not 5000.
  EXPECT_THROW(fixed(1.0, 5000), std::invalid_argument);
}

TEST(Display, RoundHalfEvenLikePythonRound) {
  struct Case {
    double x;
    int decimals;
    double want;
  };
  const Case cases[] = {
      {2.675, 2, 2.67},
      {0.125, 2, 0.12},
      {-0.001, 2, -0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {0.285, 2, 0.28},
      {1234.5678, 3, 1234.568},
      {1e-320, 2, 0.0},
      {5e-324, 400, 5e-324},
  };
  for (const auto& c : cases) {
    const double r = round_half_even(c.x, c.decimals);
    EXPECT_EQ(r, c.want) << c.x;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check; -0.001 must round
    // to -0.0.
    EXPECT_EQ(std::signbit(r), std::signbit(c.want)) << c.x;
  }
  // NaN compares unequal to itself and so cannot be a row in the table.
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  EXPECT_THROW(round_half_even(1.0, -1), std::invalid_argument);
}

// The text has the fewest digits that read back as the same double, and a whole number keeps its
// .0. Exponent form starts at 1e+16 and below 0.0001: 9999999999999998.0 and 0.0001 are written
// out, 1e+16 and 1e-05 are not. The exponent has a sign and at least two digits.
TEST(Display, ShortestFloatMatchesPythonRepr) {
  struct Case {
    double x;
    std::string_view want;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {4.0, "4.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e+16, "1e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e+16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1e+22, "1e+22"},
      {0.3333333333333333, "0.3333333333333333"},
      {100.0, "100.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e-07, "1e-07"},
      {1.5e-07, "1.5e-07"},
      {1e+100, "1e+100"},
      {-2.5, "-2.5"},
      {12345678.9, "12345678.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_float(c.x), c.want);
  EXPECT_EQ(shortest_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(shortest_float(-std::numeric_limits<double>::infinity()), "-inf");
  // The sign of a NaN is dropped, unlike that of infinity or zero.
  EXPECT_EQ(shortest_float(-std::nan("")), "nan");
}

}  // namespace
}  // namespace vq9
