// Pieces of a byte source split at every "\n": from a file read in chunks
// (never whole) or from bytes in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace columns {

class LineStream {
 public:
  // Reads the file at `path` in chunks; vq9::FileError when it cannot be
  // opened or read.
  explicit LineStream(const std::string& path, size_t chunk = size_t{1} << 22);
  // Splits bytes the caller keeps alive.
  static LineStream from_memory(std::string_view data);
  ~LineStream();
  LineStream(LineStream&& other) noexcept;
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  LineStream& operator=(LineStream&&) = delete;

  // The next piece without its "\n"; the view stays valid until the next
  // call. Every piece comes out, the final one too: the empty piece after a
  // final "\n", and one empty piece for an empty source. False at the end.
  bool next(std::string_view& piece);
  // True when the piece last returned was the final piece of the source.
  bool last() const { return done_; }
  // Bytes handed out so far, line feeds included.
  size_t bytes_read() const { return consumed_; }

 private:
  LineStream() = default;
  void fill();

  std::string path_;
  int fd_ = -1;
  std::string buf_;
  std::string_view mem_;  // memory mode: the data; file mode: unused
  bool file_mode_ = false;
  size_t beg_ = 0, end_ = 0;  // unread window of buf_ (file) or mem_ (memory)
  bool eof_ = false;
  bool done_ = false;
  size_t consumed_ = 0;
};

}  // namespace columns
