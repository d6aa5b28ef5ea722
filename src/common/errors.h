// The errors that cross module boundaries and the exit statuses of the
// suite's programs.
//
// Every error this system raises derives from vq9::Error as well as from the
// standard exception that says what family it belongs to (an invalid value,
// a lookup, a runtime failure), so generic handlers keep working. Its kind
// is the name under which messages show it ("VQ9Error", "LZMAError",
// "FileNotFoundError"...); it comes from the error's type, never from its
// message (error_kind_name).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace vq9 {

// The exit statuses of the command line and the engines, and the statuses
// an ExitRequest carries.
enum ExitStatus : int {
  // Done as asked (also after help or version).
  STATUS_OK = 0,
  // An error reported with "error: ..." (also any error no branch handles),
  // a module not in this build, a URL that cannot be opened, a container
  // without an integrity trailer to check.
  STATUS_ERROR = 1,
  // Output refused or input rejected as it stands: a usage error, the
  // verify-before-write gate or the round-trip report finding a mismatch, a
  // file that is not a valid (or not a queryable) container, an integrity
  // check that fails, an unknown column.
  STATUS_REFUSED = 2,
  // `vq9 sql` on a container that is not a queryable one (query reports
  // that case with STATUS_REFUSED).
  STATUS_NOT_QUERYABLE = 3,
  // The codec rejected the input it was asked to compress (a VQ9Error from
  // compress or fetch).
  STATUS_BAD_INPUT = 4,
};

// The base of this system's errors: a kind name and the status a program
// ends with when the error reaches its top level unhandled.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string kind() const = 0;
  virtual ExitStatus status() const { return STATUS_ERROR; }
};

// Malformed/untrusted VQ-9 input -- rejected cleanly (never a raw traceback).
// An invalid-value error, so handlers of invalid values also catch it.
class VQ9Error : public std::invalid_argument, public Error {
 public:
  explicit VQ9Error(const std::string& message) : std::invalid_argument(message) {}
  std::string kind() const override { return "VQ9Error"; }
};

// An error of the standard family `Base` with a kind of its own.
template <class Base>
class ErrorWithKind : public Base, public Error {
 public:
  ErrorWithKind(std::string kind, const std::string& message) : Base(message), kind_(std::move(kind)) {}
  std::string kind() const override { return kind_; }

 private:
  std::string kind_;
};

// An invalid-value error with a kind of its own ("LZMAError",
// "UnicodeDecodeError", "EOFError"...).
using KindError = ErrorWithKind<std::invalid_argument>;

// A general (not invalid-value) error with a kind of its own, such as the
// readers' "NotQueryable".
using NamedError = ErrorWithKind<std::runtime_error>;

// A key that a map does not hold; the message is the key quoted ("'meta'")
// or says what was looked up.
class KeyError : public std::out_of_range, public Error {
 public:
  explicit KeyError(const std::string& message) : std::out_of_range(message) {}
  std::string kind() const override { return "KeyError"; }
};

// The output was refused or the input rejected as it stands, after the
// library reported why through the caller's sink (the gate's refusal line,
// the round-trip report): the caller turns it into STATUS_REFUSED or an
// answer and prints nothing more. Like ExitRequest it is not a
// std::exception, so generic handlers let it pass.
class Refusal : public Error {
 public:
  explicit Refusal(std::string reason) : reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }
  std::string kind() const override { return "Refusal"; }
  ExitStatus status() const override { return STATUS_REFUSED; }

 private:
  std::string reason_;
};

// A request to end the process with `status` (an ExitStatus), for a
// program's own code (libraries refuse with Refusal instead); only a
// program's main or a server's request handler turns it into an exit status
// or an answer. Deliberately not derived from std::exception so generic
// handlers let it pass.
struct ExitRequest {
  int status = STATUS_ERROR;
};

// The kind name of any exception: an Error's own kind, else the name of the
// standard family ("ValueError", "IndexError", "KeyError" for a JSON lookup,
// "MemoryError", "OSError", "RuntimeError", ...).
std::string error_kind_name(const std::exception& e);

// True for the kinds that malformed container bytes surface as: VQ9Error,
// LZMAError, ValueError, UnicodeDecodeError, IndexError, KeyError.
bool is_malformed_input_kind(const std::string& kind);

}  // namespace vq9
