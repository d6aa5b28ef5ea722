// The error kinds that cross module boundaries.
#pragma once

#include <stdexcept>
#include <string>

namespace vq9 {

// Malformed/untrusted VQ-9 input -- rejected cleanly (never a raw traceback).
// An invalid-value error, so handlers of invalid values also catch it.
class VQ9Error : public std::invalid_argument {
 public:
  explicit VQ9Error(const std::string& message) : std::invalid_argument(message) {}
};

// A request to end the process with `status`. Library code throws it (the
// verify-before-write gate uses status 2); only a program's main or a
// server's request handler turns it into an exit status or an answer.
// Deliberately not derived from std::exception so generic handlers let it pass.
struct ExitRequest {
  int status = 1;
};

// An error kind with a name of its own, for the few places whose message
// carries the kind ("corrupt backend stream (LZMAError)").
class KindError : public std::invalid_argument {
 public:
  KindError(std::string kind, const std::string& message)
      : std::invalid_argument(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// A general (not invalid-value) error kind with a name of its own, such as
// the readers' "NotQueryable".
class NamedError : public std::runtime_error {
 public:
  NamedError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

}  // namespace vq9
