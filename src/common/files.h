// Files: whole-file reads, private temporary files and folders, and
// write-to-temp-then-rename so that a target is replaced whole or not at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/errors.h"

namespace vq9 {

namespace fs = std::filesystem;

// An operating-system error on a file, worded like the platform's:
// "[Errno 2] No such file or directory: 'in.log'".
class FileError : public std::runtime_error, public Error {
 public:
  // The code follows the error number: kNotFound, kPermissionDenied or
  // kIoError.
  FileError(int err, const std::string& path);
  FileError(int err, const std::string& path, const std::string& what);
  FileError(int err, const std::string& path, const std::string& what, ErrorCode code);
  int err() const { return err_; }
  const std::string& path() const { return path_; }
  // FileNotFoundError, PermissionError, ... by the error number.
  std::string kind() const override;

 private:
  int err_;
  std::string path_;
};

// An output that names the same file as one of the command's inputs: writing
// it would destroy the input it is made from. Refused (exit status 2).
class SameFileError : public FileError {
 public:
  SameFileError(const std::string& output, const std::string& input);
  std::string kind() const override { return "SameFileError"; }
};

// Every writer calls this before it creates or replaces anything: throws
// SameFileError when `output` is the same file (same device and inode, so
// links, symbolic links and ".." are seen through) as any existing path of
// `inputs`. An output that does not exist yet matches nothing.
void refuse_same_file(const fs::path& output, std::initializer_list<fs::path> inputs);

// The whole file, or FileError.
Bytes read_file(const fs::path& path);
// At most `n` bytes from `offset`; fewer at the end of the file.
Bytes read_file_range(const fs::path& path, uint64_t offset, uint64_t n);

// Writes `data` to a private temporary file in the target's folder, flushes
// and syncs it, then renames it over `path`. On any failure the temporary
// file is removed and the existing target is untouched. The kinds of target
// are handled as output_target describes.
void write_file_atomic(const fs::path& path, BytesView data);

// What an output path names, and so how a writer delivers to it:
// - nothing yet, or a regular file: a temporary file beside it, renamed over it;
// - a symbolic link (or a chain of them): the file it finally names, in that
//   file's folder, so the link stays and keeps naming the new file;
// - a character device or a FIFO: written through once every check has
//   passed (the temporary file lives in the system temporary folder and is
//   copied into the target, never renamed over it);
// - a folder, a socket or a block device: refused with FileError.
struct OutputTarget {
  fs::path path;             // the path to replace or write through
  bool write_through = false;
};
OutputTarget output_target(const fs::path& target);

// The temporary files and folders of this process that a fatal signal must
// not leave behind (partial plaintext among them). A fixed table that the
// signal handler reads without locks or allocation: a path is entered before
// its file is created and cleared once the file is gone or renamed, so the
// handler can remove every temporary that may exist. TempFile and TempDir
// enter themselves; other writers of temporaries use these directly.
namespace temp_registry {
// Enters `path` (made absolute); the slot to clear later, or -1 when the
// table is full or the path too long (the file then relies on its owner's
// clean-up alone).
int enter(const fs::path& path, bool folder = false);
void clear(int slot) noexcept;
// Removes every entered path now (what the signal handler does).
void remove_all_entered() noexcept;
}  // namespace temp_registry

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGXFSZ that remove every
// entered temporary, then end the process by the same signal with its default
// action (so the exit status is the usual 128 + N). A signal ignored when the
// program started stays ignored. Programs that write files call it once at
// the start of main.
void install_temp_cleanup_handlers();

// The process's file-creation mask, read without changing it (so other
// threads never create a file under a cleared mask).
mode_t process_umask();

// A private (0600, O_EXCL) temporary file, removed when this object dies
// unless released. `dir` empty means the system temporary folder.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = "", const fs::path& dir = {}, const std::string& prefix = "vq9-");
  // A private temporary file with exactly the name `path` (never following a
  // symbolic link); nothing when that name is already taken.
  static std::optional<TempFile> create_exact(const fs::path& path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept;

  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Appends bytes through the open descriptor.
  void write(BytesView data);
  // Flushes to disk and closes the descriptor (the file stays).
  void sync_and_close();
  void close();
  // Delivers the file to `target` as output_target says (renamed over a
  // regular file or the file a link names, copied into a device or FIFO)
  // and forgets it.
  void commit_to(const fs::path& target);
  // Keeps the file on disk past this object's life.
  fs::path release();

 private:
  friend TempFile temp_file_beside(const fs::path& target);
  struct Unopened {};
  explicit TempFile(Unopened) {}
  // The name errors give: the target a temporary beside it stands for, so
  // that no message shows the temporary's own name.
  std::string shown() const { return shown_.empty() ? path_.string() : shown_.string(); }
  // Creates `path` exclusively, entered in the registry first; false when
  // the name is taken, FileError on any other failure.
  bool create(const fs::path& path);
  void forget() noexcept;
  // Copies the file into a character device or FIFO, then removes it.
  void deliver_through(const fs::path& device);

  fs::path path_;
  fs::path shown_;
  int fd_ = -1;
  bool owned_ = true;
  int slot_ = -1;
};

// A private temporary file in the folder of the file `target` names (see
// output_target), to be delivered to it with commit_to. FileError when that
// folder does not exist or the target is of a kind that is refused. Its
// errors name `target`, never the temporary.
TempFile temp_file_beside(const fs::path& target);

// A private temporary folder, removed recursively when this object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vq9-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int slot_ = -1;
};

// Forces the folder's entries (files created, renamed or removed in it) to the
// storage device, so that a rename survives a power loss before whatever the
// caller does next. FileError when the folder cannot be opened or synced.
void sync_dir(const fs::path& dir);

// Removes a file, ignoring every error.
void remove_quietly(const fs::path& path) noexcept;

// The last component of a path, as summaries name their input ("a/b/c.log" -> "c.log").
std::string base_name(std::string_view path);

}  // namespace vq9
