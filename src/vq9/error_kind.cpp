/*
 * Turns a caught exception into the kind name that messages show, and tells which of those names
 * stand for malformed container bytes. The lookup is a chain of dynamic_cast tests where the first
 * match wins, so a derived type has to be tested before its base. The second function compares
 * names only, so a name changed in one has to change in the other.
 */
#include "vq9/error_kind.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/files.h"
#include "vq9/bench.h"
#include "vq9/fetch.h"
#include "vq9/registry.h"

namespace vq9 {

namespace {

// Both permission errno values share one name, and an errno without a case of its own becomes the
// general "OSError".
std::string file_error_kind(int err) {
  switch (err) {
    case ENOENT:
      return "FileNotFoundError";
    case EEXIST:
      return "FileExistsError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    default:
      return "OSError";
  }
}

}  // namespace

std::string error_kind_name(const std::exception& e) {
  if (dynamic_cast<const VQ9Error*>(&e)) return "VQ9Error";
  if (const auto* k = dynamic_cast<const KindError*>(&e)) return k->kind();
  if (const auto* k = dynamic_cast<const NamedError*>(&e)) return k->kind();
  if (const auto* f = dynamic_cast<const FileError*>(&e)) return file_error_kind(f->err());
  if (const auto* f = dynamic_cast<const FetchError*>(&e)) return f->kind();
  if (dynamic_cast<const BenchAssertion*>(&e)) return "AssertionError";
  if (dynamic_cast<const CodecUnavailable*>(&e)) return "ModuleNotFoundError";
  // Tested before json::exception, its base class; the other way round a missing JSON key would
  // come out as "ValueError".
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (const auto* r = dynamic_cast<const std::out_of_range*>(&e)) {
    // A missing key is reported as its quoted name ("'meta'").
    std::string_view m = r->what();
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    return m.size() >= 2 && m.front() == '\'' && m.back() == '\'' ? "KeyError" : "IndexError";
  }
  if (const auto* v = dynamic_cast<const std::invalid_argument*>(&e)) {
    std::string_view m = v->what();
    return m.find("codec can't decode") != std::string_view::npos ? "UnicodeDecodeError" : "ValueError";
  }
  // std::system_error derives from std::runtime_error, so this test has to stay above the next.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Error";
}

bool is_malformed_input_kind(const std::string& kind) {
  return kind == "VQ9Error" || kind == "LZMAError" || kind == "ValueError" || kind == "UnicodeDecodeError" ||
         kind == "IndexError" || kind == "KeyError";
}

}  // namespace vq9
