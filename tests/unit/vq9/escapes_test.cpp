// Backslash escapes of command-line texts, as the delimiter option decodes them.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "vq9/escapes.h"

namespace vq9 {
namespace {

TEST(Escapes, DecodesLikeTheUnicodeEscapeCodec) {
  struct {
    std::string in, out;
  } cases[] = {
      {"\\t", "\t"},
      {",", ","},
      {";", ";"},
      {"\\\\", "\\"},
      {"\\'", "'"},
      {"\\\"", "\""},
      {"\\n\\r", "\n\r"},
      {"\\a\\b\\f\\v", "\a\b\f\v"},
      {"\\\n", ""},
      {"\\x41", "A"},
      {"\\101", "A"},
      {"\\0", std::string(1, '\0')},
      {"\\1234", "S4"},
      {"\\u00e9", "\xe9"},
      {"\\U000000e9", "\xe9"},
      {"\\q", "\\q"},
      {"\xc3\xa9", "\xc3\xa9"},  // non-ASCII: one character per UTF-8 byte
      {"\\\xc3\xa9", "\\\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_escapes(c.in), c.out) << c.in;
}

TEST(Escapes, MalformedEscapesFail) {
  for (const char* bad :
       {"\\", "a\\", "\\x4", "\\xzz", "\\u12", "\\U0000", "\\N{TAB}", "\\u20ac", "\\777", "\\U00110000"}) {
    try {
      decode_escapes(bad);
      ADD_FAILURE() << bad;
    } catch (const KindError& e) {
      EXPECT_EQ(e.kind(), "UnicodeDecodeError") << bad;
    }
  }
}

}  // namespace
}  // namespace vq9
