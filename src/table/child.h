// Running a helper program as a child process: an argument vector passed to
// exec directly (never through a shell), standard output and standard error
// captured, and a time limit after which the child is killed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rowstack {

struct ChildResult {
  // The exit status when the child exited, else nothing (killed by a signal).
  std::optional<int> exit_status;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  bool timed_out = false;
  std::string out;  // captured standard output (at most the capture cap)
  std::string err;  // captured standard error (at most the capture cap)

  bool ok() const { return exit_status && *exit_status == 0 && !timed_out; }
};

// Starts `argv[0]` (a path; no search) with `argv`, standard input from
// /dev/null, in a process group of its own (a terminal interrupt meant for
// the caller does not break into it) and with the caller's death delivering
// SIGTERM to it (no orphan goes on writing after the caller died). Waits for
// it; when `limit` passes first, ends its process group (SIGTERM, then
// SIGKILL after five seconds). Each captured
// stream keeps its first 1 MiB. FileError when the program cannot be
// started (not found, not executable). A non-empty `workdir` is the child's
// working folder (FileError when it cannot be entered).
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::string& workdir = "");

// The program `name` in the folder of the running executable, else in the
// first absolute folder of PATH that holds an executable of that name;
// nothing when neither has one.
std::optional<std::string> find_program(const std::string& name);

}  // namespace rowstack
