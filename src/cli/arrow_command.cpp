// vq9 arrow INPUT [OUTPUT] [--format ipc|feather]: a queryable container as
// an Arrow IPC stream or a Feather file.
//
// The export runs in the quiver program (beside this one, else on PATH), so
// that `vq9` itself never maps the Arrow libraries: every other command
// starts without them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "cli/commands.h"

extern char** environ;

namespace vq9::cli {

namespace {

// The quiver program beside the running one, or the bare name for PATH.
std::string quiver_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "quiver";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "quiver";
}

struct ChildResult {
  int status = 0;       // exit status, or 128 + signal
  std::string errors;   // what it wrote on standard error
};

// Runs argv (never through a shell) with standard input and output on
// /dev/null and standard error collected.
ChildResult run_child(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw FileError(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw NamedError("ModuleNotFoundError",
                     "the Arrow export program quiver cannot be run (" + std::string(std::strerror(rc)) + ")");
  }
  ChildResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (result.errors.size() < (1u << 20)) result.errors.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// The first code whose exit status is `status` (kFailed when none is).
ErrorCode code_of_status(int status) {
  for (const auto& info : kErrorCodeTable)
    if (info.exit_status == status && info.code != ErrorCode::kOk) return info.code;
  return ErrorCode::kFailed;
}

// The child's last error line "Kind: message" as an error of that kind that
// ends this program with the child's status.
[[noreturn]] void raise_child_error(const ChildResult& child) {
  std::string text = child.errors;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  size_t colon = line.find(": ");
  bool kind_form = colon != std::string::npos && colon > 0 && line.find(' ') > colon;
  const ErrorCode code = code_of_status(child.status);
  if (kind_form) throw NamedError(line.substr(0, colon), line.substr(colon + 2), code);
  throw NamedError("RuntimeError",
                   "the Arrow export failed with status " + std::to_string(child.status) +
                       (line.empty() ? "" : ": " + line),
                   code);
}

}  // namespace

int cmd_arrow(const Args& a) {
  const std::string output =
      a.output_opt && !a.output_opt->empty() ? *a.output_opt : a.input + (a.format == "ipc" ? ".arrow" : ".feather");
  ChildResult child = run_child({quiver_program(), "--to", a.format, "--out=" + output, "--", a.input});
  if (child.status != 0) raise_child_error(child);
  std::error_code ec;
  const uintmax_t size = fs::file_size(output, ec);
  if (ec) throw FileError(ec.value(), output);
  std::cout << "wrote " << with_thousands(static_cast<int64_t>(size)) << " bytes -> " << output << "  (" << a.format
            << ")" << std::endl;
  return STATUS_OK;
}

}  // namespace vq9::cli
