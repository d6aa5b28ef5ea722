// How the engine's programs report an error that ends a command: the kind of
// error and its message, as the suite's front end prints them.
#pragma once

#include <exception>
#include <string>

namespace tunewell {

// "VQ9Error: not an VQ9O container", "FileNotFoundError: [Errno 2] ...",
// "ValueError: ...", "MemoryError: ..." and so on.
std::string error_line(const std::exception& e);

}  // namespace tunewell
