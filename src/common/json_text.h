// The JSON text form written to ledgers, manifests, sidecars and API answers:
// byte for byte what Python's json.dumps writes with the same options.
//
// Default form: members separated by ", ", key and value by ": ", insertion
// order (or keys sorted by code point), non-ASCII and control characters as
// \uXXXX escapes (surrogate pairs above U+FFFF), floats in their shortest
// round-trip form with ".0" on whole values ("1.0", "1e-05", "1e+16") and
// NaN, Infinity, -Infinity for the specials. Writing is iterative: any
// nesting depth is safe. Text bytes that are not valid UTF-8 are written as
// the escape of the lone surrogate U+DC00 + byte (\udcXX).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq9 {

struct JsonTextOptions {
  bool sort_keys = false;
  // Pretty form: a new line and `indent` spaces per level (negative counts
  // as 0). With an indent the item separator defaults to ",".
  std::optional<int> indent;
  // Defaults: ", " (or "," with an indent) and ": ".
  std::optional<std::string> item_separator;
  std::optional<std::string> key_separator;
  // False: characters from U+007F up are written as they are (UTF-8) and
  // invalid bytes pass through unchanged; control characters stay escaped.
  bool ensure_ascii = true;
};

// json.dumps(value, sort_keys=sort_keys, indent=indent).
std::string json_dumps(const nlohmann::ordered_json& value, bool sort_keys = false,
                       std::optional<int> indent = std::nullopt);

// json.dumps(value, sort_keys=sort_keys, separators=(",", ":")).
std::string json_dumps_compact(const nlohmann::ordered_json& value, bool sort_keys = false);

// json.dumps with any combination of the options above. Binary and discarded
// values cannot be written: std::invalid_argument
// ("Object of type bytes is not JSON serializable").
std::string json_text(const nlohmann::ordered_json& value, const JsonTextOptions& options);

// The quoted JSON string of a UTF-8 text (json.dumps of a str).
std::string json_quote(std::string_view text, bool ensure_ascii = true);

// A float as json.dumps writes it: repr(float), or NaN / Infinity / -Infinity.
std::string json_float(double x);

}  // namespace vq9
