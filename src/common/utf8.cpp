/*
 * Checks text for strict UTF-8, and writes code points and ISO-8859-1 bytes as UTF-8. Both checks
 * share one scanner, which stops at the first bad sequence: is_utf8 keeps only the verdict, while
 * check_utf8 builds an error text from the position and reason it reports. The writers do no
 * checking of their own.
 */
#include "common/utf8.h"

#include <cstdio>
#include <stdexcept>

#include "common/errors.h"

namespace vq9 {

namespace {

// Returns the index of the first invalid byte, or npos; `reason` says why.
size_t find_invalid(std::string_view s, const char** reason, size_t* end_pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    // Bounds for the second byte only, narrowed below: 0xE0 and 0xF0 rule out overlong forms, 0xED
    // the surrogates, 0xF4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end in the start-byte error,
    // as do stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      *reason = "invalid start byte";
      *end_pos = i + 1;
      return i;
    }
    for (size_t k = 1; k <= need; ++k) {
      // The bytes present are judged before a missing one: E2 28 at the end is a bad continuation,
      // not a cut-off sequence.
      if (i + k >= n) {
        *reason = "unexpected end of data";
        *end_pos = n;
        return i;
      }
      unsigned char d = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) {
        *reason = "invalid continuation byte";
        *end_pos = i + k;
        return i;
      }
    }
    i += need + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void check_utf8(std::string_view s) {
  const char* reason = nullptr;
  size_t end_pos = 0;
  size_t bad = find_invalid(s, &reason, &end_pos);
  if (bad == std::string_view::npos) return;
  char buf[200];
  // A cut-off sequence of several bytes is named as an inclusive range: 61 E2 82 gives bad = 1 and
  // end_pos = 3, worded "position 1-2".
  if (end_pos > bad + 1 && std::string_view(reason) == "unexpected end of data")
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", bad, end_pos - 1,
                  reason);
  else
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                  static_cast<unsigned char>(s[bad]), bad, reason);
  throw KindError("UnicodeDecodeError", buf);
}

bool is_utf8(std::string_view s) {
  const char* reason = nullptr;
  size_t end_pos = 0;
  return find_invalid(s, &reason, &end_pos) == std::string_view::npos;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // c >> 6 is 2 or 3 here, so the lead byte is 0xC2 or 0xC3: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C, written E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_of(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

}  // namespace vq9
