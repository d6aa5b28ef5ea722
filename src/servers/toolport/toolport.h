// toolport: the tool server for AI assistants. It speaks the Model Context
// Protocol (JSON-RPC 2.0, one message a line) over standard input and output
// and offers four tools that run the `vq9` command line as a child process:
// vq9_compress, vq9_info, vq9_query and vq9_verify_integrity. The child gets
// an argument vector (never a shell), its own standard output and standard
// error captured apart, and a time limit after which it is killed.
//
// The client's words follow "--", so that a query text or a domain that
// starts with "-" is never taken for an option of vq9.
//
// Every path a client names must lie inside the allowed roots once symbolic
// links and ".." are resolved; the child is given the resolved absolute
// path, so what it opens is what was checked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace toolport {

using Json = nlohmann::ordered_json;

inline constexpr const char* SERVER_NAME = "vq9";
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{600};

struct Settings {
  // The vq9 program the tools run.
  std::string vq9;
  // The child's working folder (the folder that holds vq9).
  std::string workdir;
  // Folders that every path argument must lie in (at least one).
  std::vector<std::string> roots;
  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
  // Tool calls that run at once; further calls wait for a turn.
  unsigned max_parallel_calls = 4;
};

// A tool call that failed as a whole (the child could not start or ran out
// of time): the client gets it as a tool error, with no result text.
class ToolFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A child's result text: its standard output, then a line feed and its
// standard error when that holds more than white space, trimmed at both
// ends; "(exit <status>, no output)" when nothing remains.
std::string join_output(const std::string& out, const std::string& err, int status);

// The default output of a compression: the input with its last extension
// replaced by ".vq9" (dots that start the file name do not count).
std::string default_output(const std::string& input);

// A child's result text and its exit status (128 + the signal that ended it).
struct RunResult {
  std::string text;
  int status = 0;
};

class ToolServer {
 public:
  // std::invalid_argument when no root is given or a root is not a folder.
  explicit ToolServer(Settings settings);

  // The canonical absolute form of `path` (relative to the working folder of
  // this process) when it lies inside an allowed root; nothing otherwise. The
  // path need not exist; the part of it that exists has its links resolved.
  std::optional<std::string> confine(const std::string& path) const;

  // Runs vq9 with `words`; the result text (join_output). ToolFailure when it
  // cannot start or runs out of time.
  std::string run(const std::vector<std::string>& words) const;

  // The four tools; each returns its result text.
  std::string vq9_compress(const std::string& input_path, const std::string& output_path, const std::string& domain,
                           bool queryable) const;
  std::string vq9_info(const std::string& vq9_path) const;
  std::string vq9_query(const std::string& vq9_path, const std::string& sql) const;
  std::string vq9_verify_integrity(const std::string& vq9_path) const;

  // The tools as the protocol lists them, in registration order.
  static const Json& tool_list();

  // One protocol message (a parsed line) to its answer; nothing for a
  // notification. Tool calls run here, on the calling thread.
  std::optional<Json> handle(const Json& message) const;
  // One line of input to the line of its answer (no line feed), nothing when
  // none is due; a line that is not JSON gets the parse error.
  std::optional<std::string> handle_line(const std::string& line) const;

  // Reads messages from `in` until it ends and writes the answers to `out`,
  // one a line. Tool calls run on threads of their own (up to
  // `max_parallel_calls` at once) so that the session stays responsive; the
  // loop waits for them before it returns. Returns 0.
  int serve(std::istream& in, std::ostream& out);

 private:
  RunResult run_child(const std::vector<std::string>& words) const;
  std::string path_error(const char* what, const std::string& path) const;

  Settings settings_;
  std::vector<std::string> roots_;  // canonical
};

// The text form of an answer: compact JSON, UTF-8, invalid bytes replaced.
std::string dump_message(const Json& message);

}  // namespace toolport
