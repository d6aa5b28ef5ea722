#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <vector>

namespace vq9 {

namespace {

std::string quoted_path(const std::string& path) {
  // The platform quotes paths the way it prints texts: single quotes unless
  // the path holds a single quote and no double quote.
  char q = (path.find('\'') != std::string::npos && path.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : path) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

void write_all(int fd, BytesView data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

fs::path temp_root() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return "/tmp";
  return p;
}

// Six characters for a unique name, like mkstemp's.
std::string random_tag() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  std::string out(6, 'x');
  for (char& c : out) c = alphabet[rng() % (sizeof(alphabet) - 1)];
  return out;
}

// ---------------------------------------------------------------------------
// The registry of live temporaries. A slot is free, being filled, or holds a
// file or a folder; the handler reads only slots whose path is complete.

enum SlotState : int { SLOT_FREE = 0, SLOT_FILLING = 1, SLOT_FILE = 2, SLOT_FOLDER = 3 };

constexpr int REGISTRY_SLOTS = 256;
constexpr size_t REGISTRY_PATH_MAX = 4096;

struct RegistrySlot {
  std::atomic<int> state{SLOT_FREE};
  char path[REGISTRY_PATH_MAX]{};
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slot states");

// Initialised at compile time (all zero, every slot free): the megabyte of
// slots costs a program nothing until it enters a temporary, rather than a
// page fault per slot while the program starts.
constinit RegistrySlot registry[REGISTRY_SLOTS];

// The kernel's getdents64 record.
struct DirentRecord {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Removes the files directly inside `path`, then the folder, with system
// calls alone (async-signal-safe). Temporary folders hold plain files only.
void remove_folder_raw(const char* path) noexcept {
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    alignas(8) char buf[4096];
    // Removing entries while listing may hide some from the listing: list
    // again until a pass removes nothing.
    for (int pass = 0; pass < 8; ++pass) {
      bool removed = false;
      ::lseek(fd, 0, SEEK_SET);
      for (;;) {
        long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
          const auto* d = reinterpret_cast<const DirentRecord*>(buf + off);
          off += d->reclen;
          const char* name = d->name;
          if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
          if (::unlinkat(fd, name, 0) == 0) removed = true;
        }
      }
      if (!removed) break;
    }
    ::close(fd);
  }
  ::rmdir(path);
}

extern "C" void on_fatal_signal(int sig) {
  int saved = errno;
  temp_registry::remove_all_entered();
  // End by the same signal: its default action gives the usual status. The
  // signal stays blocked until this handler returns, then ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

namespace temp_registry {

int enter(const fs::path& path, bool folder) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  if (ec) full = path;
  const std::string& text = full.native();
  if (text.size() >= REGISTRY_PATH_MAX) return -1;
  for (int i = 0; i < REGISTRY_SLOTS; ++i) {
    int expected = SLOT_FREE;
    if (!registry[i].state.compare_exchange_strong(expected, SLOT_FILLING, std::memory_order_acquire)) continue;
    std::memcpy(registry[i].path, text.c_str(), text.size() + 1);
    registry[i].state.store(folder ? SLOT_FOLDER : SLOT_FILE, std::memory_order_release);
    return i;
  }
  return -1;
}

void clear(int slot) noexcept {
  if (slot >= 0 && slot < REGISTRY_SLOTS) registry[slot].state.store(SLOT_FREE, std::memory_order_release);
}

void remove_all_entered() noexcept {
  for (RegistrySlot& slot : registry) {
    int state = slot.state.load(std::memory_order_acquire);
    if (state == SLOT_FILE)
      ::unlink(slot.path);
    else if (state == SLOT_FOLDER)
      remove_folder_raw(slot.path);
  }
}

}  // namespace temp_registry

void install_temp_cleanup_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    // One clean-up at a time: the others wait until the process has ended.
    for (int sig : signals) sigaddset(&sa.sa_mask, sig);
    for (int sig : signals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

namespace {

ErrorCode file_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermissionDenied;
    default:
      return ErrorCode::kIoError;
  }
}

}  // namespace

FileError::FileError(int err, const std::string& path)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + quoted_path(path)),
      Error(file_error_code(err)),
      err_(err),
      path_(path) {}

FileError::FileError(int err, const std::string& path, const std::string& what)
    : FileError(err, path, what, file_error_code(err)) {}

FileError::FileError(int err, const std::string& path, const std::string& what, ErrorCode code)
    : std::runtime_error(what), Error(code), err_(err), path_(path) {}

std::string FileError::kind() const {
  switch (err_) {
    case ENOENT:
      return "FileNotFoundError";
    case EEXIST:
      return "FileExistsError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    default:
      return "OSError";
  }
}

SameFileError::SameFileError(const std::string& output, const std::string& input)
    : FileError(
          EEXIST, output,
          "refusing to write " + quoted_path(output) + ": it is the same file as the input " + quoted_path(input),
          ErrorCode::kRefused) {}

void refuse_same_file(const fs::path& output, std::initializer_list<fs::path> inputs) {
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return;
  for (const fs::path& input : inputs) {
    struct stat in {};
    if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      throw SameFileError(output.string(), input.string());
  }
}

Bytes read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw FileError(e, path.string());
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw FileError(EISDIR, path.string());
  }
  // Read straight into the result, sized from the file's length plus the
  // byte of room that the read finding the end needs; it doubles when the
  // file turns out longer (or its length is unknown).
  Bytes out(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{1} << 16, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw FileError(e, path.string());
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

Bytes read_file_range(const fs::path& path, uint64_t offset, uint64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path.string());
  // Read straight into the result, at most 1 MiB of room at a time, so that
  // a count beyond the file's end costs no more memory than the bytes there.
  constexpr uint64_t STEP = uint64_t{1} << 20;
  Bytes out;
  while (n > 0) {
    const size_t at = out.size();
    const size_t want = static_cast<size_t>(n < STEP ? n : STEP);
    out.resize(at + want);
    ssize_t got = ::pread(fd, out.data() + at, want, static_cast<off_t>(offset));
    out.resize(at + static_cast<size_t>(got > 0 ? got : 0));
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw FileError(e, path.string());
    }
    if (got == 0) break;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
  ::close(fd);
  return out;
}

TempFile::TempFile(const std::string& suffix, const fs::path& dir, const std::string& prefix) {
  fs::path base = dir.empty() ? temp_root() : dir;
  for (int attempt = 0; attempt < 100; ++attempt)
    if (create(base / (prefix + random_tag() + suffix))) return;
  throw FileError(EEXIST, (base / (prefix + "XXXXXX" + suffix)).string());
}

std::optional<TempFile> TempFile::create_exact(const fs::path& path) {
  TempFile t{Unopened{}};
  if (!t.create(path)) return std::nullopt;
  return t;
}

bool TempFile::create(const fs::path& path) {
  // A name that is already taken is never entered in the registry, so a
  // signal cannot remove a file that belongs to someone else.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  int slot = temp_registry::enter(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    temp_registry::clear(slot);
    if (e == EEXIST) return false;
    throw FileError(e, path.string());
  }
  fd_ = fd;
  path_ = path;
  slot_ = slot;
  owned_ = true;
  return true;
}

void TempFile::forget() noexcept {
  temp_registry::clear(slot_);
  slot_ = -1;
  owned_ = false;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)),
      shown_(std::move(other.shown_)),
      fd_(other.fd_),
      owned_(other.owned_),
      slot_(other.slot_) {
  other.fd_ = -1;
  other.owned_ = false;
  other.slot_ = -1;
}

TempFile::~TempFile() {
  close();
  if (owned_ && !path_.empty()) remove_quietly(path_);
  temp_registry::clear(slot_);
}

void TempFile::write(BytesView data) {
  if (fd_ < 0) throw FileError(EBADF, shown());
  write_all(fd_, data, shown());
}

void TempFile::sync_and_close() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) {
    int e = errno;
    close();
    throw FileError(e, shown());
  }
  close();
}

void TempFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
  }
  // No such line (a kernel before 4.7): set and restore it, once, under a lock.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

void TempFile::commit_to(const fs::path& target) {
  const OutputTarget out = output_target(target);
  if (out.write_through) {
    deliver_through(out.path);
    return;
  }
  if (fd_ >= 0) {
    // A committed file gets the usual permissions of a new file (umask applied).
    ::fchmod(fd_, 0666 & ~process_umask());
  }
  sync_and_close();
  if (::rename(path_.c_str(), out.path.c_str()) != 0) throw FileError(errno, target.string());
  forget();
}

void TempFile::deliver_through(const fs::path& device) {
  close();
  int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw FileError(errno, path_.string());
  int out = ::open(device.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw FileError(e, device.string());
  }
  Bytes buf(size_t{1} << 20, '\0');
  try {
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno, path_.string());
      }
      if (n == 0) break;
      write_all(out, BytesView(buf.data(), static_cast<size_t>(n)), device.string());
    }
  } catch (...) {
    ::close(in);
    ::close(out);
    throw;
  }
  ::close(in);
  if (::close(out) != 0 && errno != EINTR) throw FileError(errno, device.string());
  remove_quietly(path_);
  forget();
}

fs::path TempFile::release() {
  close();
  forget();
  return path_;
}

void sync_dir(const fs::path& dir) {
  const fs::path d = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, d.string());
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    throw FileError(e, d.string());
  }
  ::close(fd);
}

OutputTarget output_target(const fs::path& target) {
  // What the path finally names, links followed: a device or FIFO is
  // written through by this very path (so that the system's own links, such
  // as /dev/stdout, keep working).
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return {target, true};
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, target.string());
    if (!S_ISREG(st.st_mode))
      throw FileError(EINVAL, target.string(),
                      "refusing to write " + quoted_path(target.string()) +
                          ": not a regular file, a character device or a FIFO");
  } else if (errno != ENOENT) {
    throw FileError(errno, target.string());
  }
  // A regular file or nothing yet: the name to replace is the last of the
  // chain of links, followed by hand so that it is known even when it does
  // not exist yet (a link to a file still to be made).
  fs::path p = target;
  for (int hop = 0;; ++hop) {
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return {p, false};
      throw FileError(errno, target.string());
    }
    if (!S_ISLNK(st.st_mode)) return {p, false};
    if (hop >= 40) throw FileError(ELOOP, target.string());
    std::error_code ec;
    fs::path link = fs::read_symlink(p, ec);
    if (ec) throw FileError(ec.value(), target.string());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
}

TempFile temp_file_beside(const fs::path& target) {
  const OutputTarget out = output_target(target);
  // A device or FIFO gets its bytes only once they are proven: until then
  // they wait in the system temporary folder.
  if (out.write_through) {
    TempFile tmp(".tmp", {}, "vq9-out-");
    tmp.shown_ = target;
    return tmp;
  }
  fs::path dir = out.path.parent_path().empty() ? fs::path(".") : out.path.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw FileError(ENOENT, target.string());
  // ".<name>.<tag>.tmp" must stay a valid file name where <name> is one.
  std::string name = out.path.filename().string();
  const size_t room = NAME_MAX - 16;
  if (name.size() > room) name.resize(room);
  try {
    TempFile tmp(".tmp", dir, "." + name + ".");
    tmp.shown_ = target;
    return tmp;
  } catch (const FileError& e) {
    throw FileError(e.err(), target.string());
  }
}

void write_file_atomic(const fs::path& path, BytesView data) {
  TempFile tmp = temp_file_beside(path);
  tmp.write(data);
  tmp.commit_to(path);
}

TempDir::TempDir(const std::string& prefix) {
  fs::path base = temp_root();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (prefix + random_tag());
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    int slot = temp_registry::enter(candidate, true);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      path_ = candidate;
      slot_ = slot;
      return;
    }
    int e = errno;
    temp_registry::clear(slot);
    if (e != EEXIST) throw FileError(e, candidate.string());
  }
  throw FileError(EEXIST, (base / (prefix + "XXXXXX")).string());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  temp_registry::clear(slot_);
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace vq9
