// Strict UTF-8 checking and ISO-8859-1 <-> UTF-8 transcoding.
#pragma once

#include <string>
#include <string_view>

namespace vq9 {

// Throws std::invalid_argument worded like the platform's decoder
// ("'utf-8' codec can't decode byte 0xff in position 0: invalid start byte")
// when `s` is not strict UTF-8 (no surrogates, no overlong forms).
void check_utf8(std::string_view s);
bool is_utf8(std::string_view s);
// Each byte as the code point of the same value, written as UTF-8.
std::string latin1_to_utf8(std::string_view s);
// Appends the UTF-8 form of one code point (below U+110000).
void append_utf8(std::string& out, char32_t cp);
// Code points written as UTF-8.
std::string utf8_of(std::u32string_view text);

}  // namespace vq9
