// Number syntaxes of the queryable columnar codec: which cell texts count as
// integers or decimals for typing, zone maps and range predicates, and the
// exact fixed-point form that decimal blocks store as scaled integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace columns {

// -?(0|[1-9][0-9]*) whose value fits int64, "-0" excluded: the text is the
// shortest decimal form of its value.
bool parse_canonical_int(std::string_view s, int64_t& value);
bool is_canonical_int(std::string_view s);

// The decimal syntax of typing and range predicates on decimal columns:
// [+-]?(D+(.D*)?|.D+)([eE][+-]?D+)? with a finite double value (nearest
// double, as strtod rounds). No white space, no inf/nan.
bool parse_decimal(std::string_view s, double& value);
// The same syntax without computing the value (an overflowing exponent
// passes here and fails parse_decimal).
bool decimal_syntax(std::string_view s);

// parse_decimal with a fast path for fixed-point texts (same result).
bool decimal_value(std::string_view s, double& value);

// Fixed-point text stored exactly as (mantissa, scale):
// -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 18 digits in all and a non-zero
// mantissa when negative, so that format_fixed(mantissa, scale) gives the
// text back. The value is mantissa / 10^scale.
bool parse_fixed(std::string_view s, int64_t& mantissa, int& scale);
void append_fixed(std::string& out, int64_t mantissa, int scale);

// Python float() of a text: surrounding white space (ISO-8859-1 Unicode
// spaces), an optional sign, digits with single underscores between them,
// a fraction, an exponent, or inf/infinity/nan in any letter case.
// Throws std::invalid_argument "could not convert string to float: ...".
double as_float(std::string_view s);

// 10^k for 0 <= k <= 18.
int64_t pow10_i64(int k);

}  // namespace columns
