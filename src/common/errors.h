// The errors that cross module boundaries, their codes, and the one table
// from a code to the exit status of the suite's programs and the HTTP status
// of its services.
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
#include <type_traits>
#include <utility>

namespace vq9 {

// What went wrong, as a code every error carries (in the way of LevelDB's
// Status: a code plus the message). The code, never the message or the kind
// name, decides the exit status of a program and the HTTP status of a
// service's answer, both read from the one table below.
enum class ErrorCode : int {
  kOk = 0,
  // Any error that no more precise code describes.
  kFailed,
  // A codec, engine, command or shared library that is not part of this
  // build or cannot be loaded.
  kUnavailable,
  // A URL that cannot be opened or read: refused, an HTTP error, a stalled
  // or timed-out transfer.
  kUnreachable,
  // The integrity command on a container that carries no integrity trailer.
  kNoTrailer,
  // A file or folder that does not exist.
  kNotFound,
  // The operating system refused access to a file.
  kPermissionDenied,
  // Any other operating-system error on a file.
  kIoError,
  // Memory or another resource ran out.
  kResourceExhausted,
  // A command line or request that does not parse: unknown options, missing
  // arguments, a value of the wrong form.
  kUsage,
  // Container bytes that do not decode: a damaged block or stream, a
  // truncated file, a decoder's failure, a decoded size over its cap.
  kCorrupt,
  // Output refused: the verify-before-write gate or a round trip that does
  // not match, an integrity mismatch, an output that is one of the inputs.
  kRefused,
  // A query names a column or field the container does not have.
  kUnknownColumn,
  // A container that cannot be queried in place, asked for a query.
  kNotQueryable,
  // The codec rejected the input it was asked to compress.
  kBadInput,
};

// One row of the table: the code, its name (as services show it), the exit
// status of a program and the HTTP status of a service.
struct ErrorCodeInfo {
  ErrorCode code;
  const char* name;
  int exit_status;
  int http_status;
};

// Every code once, in the order of the enumeration: the one place that says
// which fault ends a program with which status and answers a request with
// which HTTP status.
inline constexpr ErrorCodeInfo kErrorCodeTable[] = {
    {ErrorCode::kOk, "ok", 0, 200},
    {ErrorCode::kFailed, "failed", 1, 500},
    {ErrorCode::kUnavailable, "unavailable", 1, 501},
    {ErrorCode::kUnreachable, "unreachable", 1, 502},
    {ErrorCode::kNoTrailer, "no_trailer", 1, 422},
    {ErrorCode::kNotFound, "not_found", 1, 404},
    {ErrorCode::kPermissionDenied, "permission_denied", 1, 403},
    {ErrorCode::kIoError, "io_error", 1, 500},
    {ErrorCode::kResourceExhausted, "resource_exhausted", 1, 503},
    {ErrorCode::kUsage, "usage", 2, 400},
    {ErrorCode::kCorrupt, "corrupt", 2, 422},
    {ErrorCode::kRefused, "refused", 2, 422},
    {ErrorCode::kUnknownColumn, "unknown_column", 2, 400},
    {ErrorCode::kNotQueryable, "not_queryable", 3, 415},
    {ErrorCode::kBadInput, "bad_input", 4, 422},
};

constexpr const ErrorCodeInfo& error_code_info(ErrorCode code) { return kErrorCodeTable[static_cast<int>(code)]; }
constexpr int exit_status(ErrorCode code) { return error_code_info(code).exit_status; }
constexpr int http_status(ErrorCode code) { return error_code_info(code).http_status; }

// The statuses under their older names, for callers that return a number.
// Which fault gives which status is the table's: name the ErrorCode.
enum ExitStatus : int {
  STATUS_OK = exit_status(ErrorCode::kOk),
  STATUS_ERROR = exit_status(ErrorCode::kFailed),
  STATUS_REFUSED = exit_status(ErrorCode::kRefused),
  STATUS_NOT_QUERYABLE = exit_status(ErrorCode::kNotQueryable),
  STATUS_BAD_INPUT = exit_status(ErrorCode::kBadInput),
};

// The base of this system's errors: a kind name (how messages show it) and
// the code that says what went wrong.
class Error {
 public:
  explicit Error(ErrorCode code) : code_(code) {}
  virtual ~Error() = default;
  virtual std::string kind() const = 0;
  ErrorCode code() const { return code_; }
  // The exit status of a program that ends with this error unhandled.
  int status() const { return exit_status(code_); }

 private:
  ErrorCode code_;
};

// Malformed/untrusted VQ-9 input -- rejected cleanly (never a raw traceback).
// An invalid-value error, so handlers of invalid values also catch it.
class VQ9Error : public std::invalid_argument, public Error {
 public:
  explicit VQ9Error(const std::string& message, ErrorCode code = ErrorCode::kCorrupt)
      : std::invalid_argument(message), Error(code) {}
  std::string kind() const override { return "VQ9Error"; }
};

// An error of the standard family `Base` with a kind of its own. Its code is
// kCorrupt for the invalid-value and lookup families (the decoders' errors
// on bad bytes) and kFailed for the others, unless the thrower names one.
template <class Base>
class ErrorWithKind : public Base, public Error {
 public:
  ErrorWithKind(std::string kind, const std::string& message)
      : ErrorWithKind(std::move(kind), message,
                      std::is_base_of_v<std::logic_error, Base> ? ErrorCode::kCorrupt : ErrorCode::kFailed) {}
  ErrorWithKind(std::string kind, const std::string& message, ErrorCode code)
      : Base(message), Error(code), kind_(std::move(kind)) {}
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
  explicit KeyError(const std::string& message, ErrorCode code = ErrorCode::kCorrupt)
      : std::out_of_range(message), Error(code) {}
  std::string kind() const override { return "KeyError"; }
};

// The output was refused or the input rejected as it stands, after the
// library reported why through the caller's sink (the gate's refusal line,
// the round-trip report): the caller turns its code into a status or an
// answer and prints nothing more. Like ExitRequest it is not a
// std::exception, so generic handlers let it pass.
class Refusal : public Error {
 public:
  explicit Refusal(std::string reason, ErrorCode code = ErrorCode::kRefused)
      : Error(code), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }
  std::string kind() const override { return "Refusal"; }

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

// The code of any exception: an Error's own; kResourceExhausted for an
// allocation failure, kFailed for any other.
ErrorCode error_code(const std::exception& e);

// True for the kinds that malformed container bytes surface as: VQ9Error,
// LZMAError, ValueError, UnicodeDecodeError, IndexError, KeyError.
bool is_malformed_input_kind(const std::string& kind);

}  // namespace vq9
