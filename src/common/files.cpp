#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

}  // namespace

FileError::FileError(int err, const std::string& path)
    : std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + quoted_path(path)),
      err_(err),
      path_(path) {}

FileError::FileError(int err, const std::string& path, const std::string& what)
    : std::runtime_error(what), err_(err), path_(path) {}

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
          "refusing to write " + quoted_path(output) + ": it is the same file as the input " + quoted_path(input)) {}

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
  Bytes out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw FileError(e, path.string());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Bytes read_file_range(const fs::path& path, uint64_t offset, uint64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path.string());
  Bytes out;
  std::vector<char> buf(1 << 20);
  while (n > 0) {
    size_t want = n < buf.size() ? static_cast<size_t>(n) : buf.size();
    ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw FileError(e, path.string());
    }
    if (got == 0) break;
    out.append(buf.data(), static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
  ::close(fd);
  return out;
}

TempFile::TempFile(const std::string& suffix, const fs::path& dir, const std::string& prefix) {
  fs::path base = dir.empty() ? temp_root() : dir;
  std::string templ = (base / (prefix + "XXXXXX" + suffix)).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw FileError(errno, templ);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  path_ = fs::path(buf.data());
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = -1;
  other.owned_ = false;
}

TempFile::~TempFile() {
  close();
  if (owned_ && !path_.empty()) remove_quietly(path_);
}

void TempFile::write(BytesView data) {
  if (fd_ < 0) throw FileError(EBADF, path_.string());
  write_all(fd_, data, path_.string());
}

void TempFile::sync_and_close() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) {
    int e = errno;
    close();
    throw FileError(e, path_.string());
  }
  close();
}

void TempFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TempFile::commit_to(const fs::path& target) {
  if (fd_ >= 0) {
    // A committed file gets the usual permissions of a new file (umask applied).
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
  }
  sync_and_close();
  if (::rename(path_.c_str(), target.c_str()) != 0) throw FileError(errno, target.string());
  owned_ = false;
}

fs::path TempFile::release() {
  close();
  owned_ = false;
  return path_;
}

TempFile temp_file_beside(const fs::path& target) {
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw FileError(ENOENT, target.string());
  return TempFile(".tmp", dir, "." + target.filename().string() + ".");
}

void write_file_atomic(const fs::path& path, BytesView data) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw FileError(EISDIR, path.string());
  TempFile tmp = temp_file_beside(path);
  tmp.write(data);
  tmp.commit_to(path);
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (temp_root() / (prefix + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw FileError(errno, templ);
  path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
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
