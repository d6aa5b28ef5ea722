/*
 * Turns an exception into one line of text by testing its dynamic type against a chain of classes,
 * the first match choosing the label.
 */
#include "engines/tunewell/error_line.h"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/errors.h"
#include "common/files.h"

namespace tunewell {

std::string error_line(const std::exception& e) {
  // The label left when no test matches, as for the plain std::runtime_error of a failed FFTW
  // plan.
  std::string kind = "RuntimeError";
  if (dynamic_cast<const vq9::VQ9Error*>(&e)) {
    kind = "VQ9Error";
  } else if (const auto* f = dynamic_cast<const vq9::FileError*>(&e)) {
    switch (f->err()) {
      case ENOENT:
        kind = "FileNotFoundError";
        break;
      case EISDIR:
        kind = "IsADirectoryError";
        break;
      case ENOTDIR:
        kind = "NotADirectoryError";
        break;
      case EACCES:
      case EPERM:
        kind = "PermissionError";
        break;
      // A code without its own case, such as ENOSPC, is reported as OSError.
      default:
        kind = "OSError";
    }
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    kind = "MemoryError";
  } else if (dynamic_cast<const std::out_of_range*>(&e)) {
    kind = "IndexError";
  } else if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
    kind = "ValueError";
  } else if (dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::overflow_error*>(&e)) {
    kind = "OverflowError";
  }
  return kind + ": " + e.what();
}

}  // namespace tunewell
