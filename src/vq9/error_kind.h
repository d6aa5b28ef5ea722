// The names under which messages show the kinds of errors.
#pragma once

#include <exception>
#include <string>

namespace vq9 {

// VQ9Error, LZMAError (and the other kinds a KindError carries), ValueError,
// UnicodeDecodeError, IndexError, KeyError, FileNotFoundError and the other
// file-error kinds, AssertionError, MemoryError, RuntimeError, ...
std::string error_kind_name(const std::exception& e);

// True for the kinds that malformed container bytes surface as: VQ9Error,
// LZMAError, ValueError, UnicodeDecodeError, IndexError, KeyError.
bool is_malformed_input_kind(const std::string& kind);

}  // namespace vq9
