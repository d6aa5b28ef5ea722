/*
 * Maps a caught exception's run-time type to a kind name and an error code, and tests kind names
 * for malformed input.
 */
#include "common/errors.h"

#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vq9 {

std::string error_kind_name(const std::exception& e) {
  // A cross-cast, as Error is no std::exception; tested first, or a KeyError would come out as
  // "IndexError" through its std::out_of_range base.
  if (const auto* k = dynamic_cast<const Error*>(&e)) return k->kind();
  // Derives from json::exception, so it must precede it.
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  // Must precede its base, runtime_error.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Error";
}

ErrorCode error_code(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->code();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return ErrorCode::kResourceExhausted;
  return ErrorCode::kFailed;
}

bool is_malformed_input_kind(const std::string& kind) {
  // Exact names only: "EOFError" or the fallback "Error" gives false.
  return kind == "VQ9Error" || kind == "LZMAError" || kind == "ValueError" || kind == "UnicodeDecodeError" ||
         kind == "IndexError" || kind == "KeyError";
}

}  // namespace vq9
