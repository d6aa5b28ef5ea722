/*
 * Decodes backslash escapes in one left-to-right pass that builds the result byte by byte. Plain
 * bytes are copied, and numeric escapes go through a shared range check because each one must fit
 * a single output byte. Malformed input ends in an exception that names the position of the
 * escape, so no partial result is returned.
 */
#include "vq9/escapes.h"

#include <cstdint>

#include "common/errors.h"

namespace vq9 {

namespace {

// Gives -1 for a character that is no hex digit, which the caller uses to detect a truncated
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `end` is exclusive but the message shows an inclusive range: start 0 and end 3 print "0-2". A
// single position can name byte 0x5c outright, because `start` is the index of a backslash.
[[noreturn]] void fail(size_t start, size_t end, const std::string& reason) {
  std::string where = end > start + 1 ? "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1)
                                      : "byte 0x5c in position " + std::to_string(start);
  throw KindError("UnicodeDecodeError", "'unicodeescape' codec can't decode " + where + ": " + reason, ErrorCode::kFailed);
}

}  // namespace

std::string decode_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  auto put = [&](uint32_t cp, size_t start, size_t end) {
    if (cp > 0xFF) fail(start, end, "character U+" + std::to_string(cp) + " is outside the byte range");
    out += static_cast<char>(cp);
  };
  while (i < n) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    const size_t start = i;
    if (i + 1 >= n) fail(start, n, "\\ at end of string");
    char e = text[i + 1];
    i += 2;
    switch (e) {
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        // The first digit is already in `v`, so at most two more follow: "\101" runs 1, 8, 65 and
        // yields 'A'. "\777" reaches 511 and is refused by put.
        for (int k = 0; k < 2 && i < n && text[i] >= '0' && text[i] <= '7'; ++k)
          v = v * 8 + static_cast<uint32_t>(text[i++] - '0');
        put(v, start, i);
        break;
      }
      case 'x':
      case 'u':
      case 'U': {
        const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
          // The end of the text counts as a bad digit, so `text` is not read past its end.
          int h = i < n ? hex_value(text[i]) : -1;
          if (h < 0) {
            const char* form = e == 'x'   ? "truncated \\xXX escape"
                               : e == 'u' ? "truncated \\uXXXX escape"
                                          : "truncated \\UXXXXXXXX escape";
            fail(start, i, form);
          }
          // Eight hex digits fill exactly 32 bits, so `v` cannot overflow.
          v = v * 16 + static_cast<uint32_t>(h);
          ++i;
        }
        if (v > 0x10FFFF) fail(start, i, "illegal Unicode character");
        put(v, start, i);
        break;
      }
      case 'N':
        // fail does not return, so control cannot fall into the default case.
        fail(start, i, "named Unicode escapes (\\N{...}) are not supported");
      default:
        // An unknown escape keeps its backslash.
        out += '\\';
        out += e;
        break;
    }
  }
  return out;
}

}  // namespace vq9
