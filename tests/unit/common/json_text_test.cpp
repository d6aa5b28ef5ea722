// Golden tables of the JSON text form; expected texts were produced by
// Python 3.11 json.dumps from the same values.
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace vq9 {
namespace {

using namespace std::literals;
using ojson = nlohmann::ordered_json;

const char* const kSample =
    R"({"kind": "qjson", "rows": 3, "ratio": 2.5, "ok": true, "none": null, "neg": -7, )"
    R"("list": [1, -2, 1e+16, 10.0, "it's", [], {}], )"
    R"("nested": {"\u00e9\ud83d\ude00": 1e-05, "big": 18446744073709551615, "a\nb": [false]}})";

TEST(JsonText, QuoteMatchesPython) {
  struct Case {
    std::string_view in;
    std::string_view ascii;      // json.dumps(s)
    std::string_view non_ascii;  // json.dumps(s, ensure_ascii=False)
  };
  // Inputs are UTF-8 bytes; invalid bytes stand for U+DC00 + byte.
  const Case cases[] = {
      {""sv, "\"\""sv, "\"\""sv},
      {"plain/slash"sv, "\"plain/slash\""sv, "\"plain/slash\""sv},
      {"\"\\"sv, "\"\\\"\\\\\""sv, "\"\\\"\\\\\""sv},
      {"\x08\x0c\n\r\t"sv, "\"\\b\\f\\n\\r\\t\""sv, "\"\\b\\f\\n\\r\\t\""sv},
      {"\x00\x01\x1f\x7f"sv, "\"\\u0000\\u0001\\u001f\\u007f\""sv, "\"\\u0000\\u0001\\u001f\x7f\""sv},
      {"caf\xc3\xa9"sv, "\"caf\\u00e9\""sv, "\"caf\xc3\xa9\""sv},
      {"\xf0\x9f\x98\x80"sv, "\"\\ud83d\\ude00\""sv, "\"\xf0\x9f\x98\x80\""sv},
      {"\xe2\x80\xa8\xef\xbf\xbf"sv, "\"\\u2028\\uffff\""sv, "\"\xe2\x80\xa8\xef\xbf\xbf\""sv},
      {"\xff"sv, "\"\\udcff\""sv, "\"\xff\""sv},
      {"a\xed\xa0\x80"sv, "\"a\\udced\\udca0\\udc80\""sv, "\"a\xed\xa0\x80\""sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.in), c.ascii) << c.ascii;
    EXPECT_EQ(json_quote(c.in, false), c.non_ascii) << c.ascii;
  }
}

TEST(JsonText, DefaultFormRoundTripsPythonText) {
  const ojson v = ojson::parse(kSample);
  // The sample is Python's own json.dumps output: writing it back is the identity.
  EXPECT_EQ(json_dumps(v), kSample);
}

TEST(JsonText, SortedIndentedAndCompactForms) {
  const ojson v = ojson::parse(kSample);
  EXPECT_EQ(json_dumps(v, true),
            R"({"kind": "qjson", "list": [1, -2, 1e+16, 10.0, "it's", [], {}], "neg": -7, )"
            R"("nested": {"a\nb": [false], "big": 18446744073709551615, "\u00e9\ud83d\ude00": 1e-05}, )"
            R"("none": null, "ok": true, "ratio": 2.5, "rows": 3})");
  EXPECT_EQ(json_dumps(v, false, 2),
            "{\n  \"kind\": \"qjson\",\n  \"rows\": 3,\n  \"ratio\": 2.5,\n  \"ok\": true,\n  \"none\": null,\n"
            "  \"neg\": -7,\n  \"list\": [\n    1,\n    -2,\n    1e+16,\n    10.0,\n    \"it's\",\n    [],\n"
            "    {}\n  ],\n  \"nested\": {\n    \"\\u00e9\\ud83d\\ude00\": 1e-05,\n"
            "    \"big\": 18446744073709551615,\n    \"a\\nb\": [\n      false\n    ]\n  }\n}");
  const ojson small = ojson::parse(R"({"a": [1, {}], "b": []})");
  EXPECT_EQ(json_dumps(small, false, 0), "{\n\"a\": [\n1,\n{}\n],\n\"b\": []\n}");
  EXPECT_EQ(json_dumps(small, false, -3), json_dumps(small, false, 0));
  EXPECT_EQ(json_dumps_compact(v, true),
            R"({"kind":"qjson","list":[1,-2,1e+16,10.0,"it's",[],{}],"neg":-7,)"
            R"("nested":{"a\nb":[false],"big":18446744073709551615,"\u00e9\ud83d\ude00":1e-05},)"
            R"("none":null,"ok":true,"ratio":2.5,"rows":3})");
  EXPECT_EQ(json_dumps(ojson::object(), false, 2), "{}");
  EXPECT_EQ(json_dumps(ojson::array(), false, 2), "[]");
  EXPECT_EQ(json_dumps(ojson(nullptr)), "null");
}

TEST(JsonText, SortsKeysByCodePoint) {
  // "\x80" stands for U+DC80: after U+00E9 though its first byte is smaller.
  ojson v = ojson::object();
  v["\x80"] = 1;
  v["\xc3\xa9"] = 2;
  v["b"] = 3;
  v["B"] = 4;
  v[""] = 5;
  v["\xf0\x9f\x98\x80"] = 6;
  v["\xef\xbf\xbf"] = 7;
  EXPECT_EQ(json_dumps(v, true),
            R"({"": 5, "B": 4, "b": 3, "\u00e9": 2, "\udc80": 1, "\uffff": 7, "\ud83d\ude00": 6})");
}

TEST(JsonText, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const ojson v = ojson::array({std::nan(""), inf, -inf, -0.0, 5e-324});
  EXPECT_EQ(json_dumps(v), "[NaN, Infinity, -Infinity, -0.0, 5e-324]");
  EXPECT_EQ(json_float(10.0), "10.0");
  EXPECT_EQ(json_float(8.49), "8.49");
  EXPECT_EQ(json_float(1e-05), "1e-05");
  EXPECT_EQ(json_float(1e16), "1e+16");
  EXPECT_EQ(json_dumps(ojson(-9223372036854775807LL - 1)), "-9223372036854775808");
}

TEST(JsonText, CustomSeparatorsAndNonAscii) {
  JsonTextOptions options;
  options.item_separator = ",";
  options.key_separator = ":";
  options.ensure_ascii = false;
  const ojson v = ojson::parse(R"({"k\u00fc": ["\u0001\u007f\u2028", "\ud83d\ude00"]})");
  EXPECT_EQ(json_text(v, options), "{\"k\xc3\xbc\":[\"\\u0001\x7f\xe2\x80\xa8\",\"\xf0\x9f\x98\x80\"]}");
  options.indent = 1;
  options.item_separator = ", ";
  EXPECT_EQ(json_text(ojson::array({1, 2}), options), "[\n 1, \n 2\n]");
}

TEST(JsonText, BinaryIsNotSerializable) {
  EXPECT_THROW(json_dumps(ojson::object({{"b", ojson::binary({1, 2})}})), std::invalid_argument);
}

TEST(JsonText, DeepNestingIsIterative) {
  constexpr int kDepth = 200000;
  ojson v = 1;
  for (int i = 0; i < kDepth; ++i) v = ojson::object({{"a", std::move(v)}});
  const std::string text = json_dumps(v, true);
  EXPECT_EQ(text.size(), kDepth * 7u + 1);
  EXPECT_EQ(text.substr(0, 14), R"({"a": {"a": {")");
}

TEST(JsonText, IndentedNesting) {
  ojson v = 1;
  for (int i = 0; i < 500; ++i) v = ojson::object({{"a", std::move(v)}});
  const std::string text = json_dumps(v, false, 1);
  EXPECT_EQ(text.size(), 254501u);  // len(json.dumps(v, indent=1)) in Python
  EXPECT_EQ(text.substr(0, 14), "{\n \"a\": {\n  \"a");
  EXPECT_EQ(text.substr(text.size() - 12), "  }\n  }\n }\n}");
}

}  // namespace
}  // namespace vq9
