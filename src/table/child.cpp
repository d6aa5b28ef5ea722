/*
 * Runs one program to its end and hands back what it printed and how it ended. run_child forks
 * with three pipes: two carry the output streams, the third tells the parent whether exec
 * succeeded. The parent drains both streams until they close or the limit passes, then reaps the
 * child before it reports the result or a failed start. find_program turns a bare name into a
 * path, as run_child does no search of its own.
 */
#include "table/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"

namespace rowstack {

namespace {

constexpr size_t CAPTURE_CAP = size_t{1} << 20;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Close-on-exec keeps these descriptors out of the program, and out of programs started by other
// threads. The copies that dup2 makes at 0, 1 and 2 do not carry the flag and survive.
void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw vq9::FileError(errno, "pipe");
  r.fd = p[0];
  w.fd = p[1];
}

// Asks the child's process group to end (SIGTERM, so that it removes its
// temporary files), and kills it when it has not ended within five seconds.
void stop_child(pid_t pid) {
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    // WNOWAIT: the child stays waitable for the caller's waitpid.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return;
    ::usleep(20000);
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::string& workdir) {
  if (argv.empty()) throw std::invalid_argument("run_child: empty argument vector");
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer to argv's own strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd out_r, out_w, err_r, err_w, exec_r, exec_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(exec_r, exec_w);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) throw vq9::FileError(errno, "/dev/null");
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(devnull);
    throw vq9::FileError(e, argv[0]);
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    // SIGTERM lets the program remove its temporary files before it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // shows that.
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    ::dup2(out_w.fd, 1);
    ::dup2(err_w.fd, 2);
    // The folder changes first, so a relative argv[0] is looked up in workdir. execv returns only
    // on failure, so the errno saved below belongs to it or to chdir.
    if (workdir.empty() || ::chdir(workdir.c_str()) == 0) ::execv(args[0], args.data());
    const int e = errno;
    (void)!::write(exec_w.fd, &e, sizeof e);
    ::_exit(127);
  }
  ::close(devnull);
  // While the parent held these write ends, its reads would never see the end of a stream, and the
  // read of the exec pipe would block after a successful exec.
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  ChildResult res;
  int exec_errno = 0;
  {
    // The exec pipe closes on a successful exec; a failed one sends errno.
    ssize_t n;
    do n = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open_out = true, open_err = true;
  char buf[65536];
  while ((open_out || open_err) && exec_errno == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      stop_child(pid);
      break;
    }
    pollfd fds[2];
    int nfds = 0;
    if (open_out) fds[nfds++] = {out_r.fd, POLLIN, 0};
    if (open_err) fds[nfds++] = {err_r.fd, POLLIN, 0};
    const int rc = ::poll(fds, nfds, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      stop_child(pid);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      throw vq9::FileError(e, "poll");
    }
    for (int i = 0; i < nfds; ++i) {
      // A hangup can come without POLLIN; the read then returns 0 and that stream leaves the poll
      // set.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool is_out = fds[i].fd == out_r.fd;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (is_out ? open_out : open_err) = false;
        continue;
      }
      std::string& dst = is_out ? res.out : res.err;
      // Output past the cap is read and thrown away, since a child blocked on a full pipe would
      // never end. With 1,048,000 bytes held and 65,536 read, 576 are kept.
      if (dst.size() < CAPTURE_CAP) dst.append(buf, std::min(static_cast<size_t>(n), CAPTURE_CAP - dst.size()));
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw vq9::FileError(errno, "waitpid");
  }
  // Thrown only after waitpid, so a failed start leaves no zombie.
  if (exec_errno != 0) throw vq9::FileError(exec_errno, argv[0]);
  if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

std::optional<std::string> find_program(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / name;
    if (executable_file(beside)) return beside.string();
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    // For the last entry colon is npos: substr then takes the whole rest and the loop ends below.
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Relative entries (and the empty one, meaning the working folder) are
    // skipped: what they name changes with the caller's working folder.
    if (!dir.empty() && dir.front() == '/') {
      const std::filesystem::path cand = std::filesystem::path(std::string(dir)) / name;
      if (executable_file(cand)) return cand.string();
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace rowstack
