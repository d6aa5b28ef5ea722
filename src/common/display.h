// The printed forms of texts, numbers and stats maps in messages, reports and
// summaries. They follow the conventions of Python 3 (repr of str, bytes,
// float, dict and list; format specs ",", ".Nf"), because the exact bytes of
// these texts are part of the interface: logs are compared, hashed and parsed.
//
// Texts are UTF-8. A byte that does not belong to a valid UTF-8 sequence
// stands for the lone surrogate U+DC00 + byte (the "surrogateescape" rule), so
// every input has a defined printed form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace vq9 {

// The quoted form of a text: single quotes, or double quotes when the text
// holds a ' and no "; \\, \n, \r, \t and the chosen quote escaped; other
// non-printable code points as \xhh, \uhhhh or \Uhhhhhhhh. Equals Python's
// repr(str).
std::string repr_str(std::string_view text);

// Byte-literal notation b'...': printable ASCII stands for itself, \\ and the
// chosen quote escaped, \t \n \r, every other byte \xhh. Equals repr(bytes).
std::string repr_bytes(BytesView bytes);

// List notation of texts: ['a', 'b'] (repr of a list of str).
std::string repr_str_list(std::span<const std::string> items);

// Map and list notation of a JSON-like value: repr of the equivalent Python
// dict/list/str/int/float/bool/None. Binary values print as byte literals.
// Iterative: any nesting depth is safe.
std::string repr_json(const nlohmann::ordered_json& value);

// Decodes the code point at s[pos] and advances pos past it; a byte that does
// not start a valid UTF-8 sequence gives U+DC00 + byte and advances by one.
// Requires pos < s.size().
char32_t next_code_point(std::string_view s, size_t& pos);

// True when Python's str.isprintable() holds for the one code point.
bool is_printable(char32_t cp);
// The Unicode version of the printable table.
std::string_view printable_table_unicode_version();

// 1234567 -> "1,234,567"; -1234 -> "-1,234" (format(n, ",")).
std::string with_thousands(int64_t n);

// The text padded on the left with spaces to `width` code points; a longer
// text is returned whole (str.rjust).
std::string rjust(std::string_view text, size_t width);

// Fixed-point text of the exact double value correctly rounded to `decimals`
// digits after the point, ties to even: format(x, ".Nf") or, with
// `group_thousands`, format(x, ",.Nf"). "inf", "-inf", "nan" for the specials.
// Throws std::invalid_argument when decimals is negative or above 1100.
std::string fixed(double x, int decimals, bool group_thousands = false);

// Python's round(x, decimals) for decimals >= 0: the double nearest to the
// exact value rounded half-even to that many decimals. Throws
// std::invalid_argument for negative decimals.
double round_half_even(double x, int decimals);

// Python's repr(float): the shortest text that reads back as x; ".0" on whole
// values; exponent form below 1e-4 and from 1e16 on, at least two exponent
// digits ("1e-05", "1e+16"); "inf", "-inf", "nan", "-0.0".
std::string shortest_float(double x);

}  // namespace vq9
