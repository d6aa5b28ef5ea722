/*
 * Cuts a byte source into pieces at line feeds, with one loop in next serving both files and
 * memory. beg_ to end_ marks the bytes not yet handed out; next searches that window and, in file
 * mode, calls fill when it holds no line feed. A memory source starts with eof_ set, so it never
 * reaches fill.
 */
#include "codecs/columns/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace columns {

LineStream::LineStream(const std::string& path, size_t chunk) : path_(path), file_mode_(true) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw vq9::FileError(errno, path);
  buf_.resize(chunk < 4096 ? 4096 : chunk);
}

LineStream LineStream::from_memory(std::string_view data) {
  LineStream s;
  s.mem_ = data;
  s.end_ = data.size();
  s.eof_ = true;
  return s;
}

LineStream::~LineStream() {
  if (fd_ >= 0) ::close(fd_);
}

LineStream::LineStream(LineStream&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      buf_(std::move(o.buf_)),
      mem_(o.mem_),
      file_mode_(o.file_mode_),
      beg_(o.beg_),
      end_(o.end_),
      eof_(o.eof_),
      done_(o.done_),
      consumed_(o.consumed_) {
  // The moved-from stream gives up the descriptor; otherwise its destructor would close the file
  // under the new owner.
  o.fd_ = -1;
}

void LineStream::fill() {
  // Keep the unread tail at the front, grow the buffer when a single piece
  // fills it, then read until the buffer is full or the file ends.
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  while (end_ < buf_.size()) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vq9::FileError(errno, path_);
    }
    if (n == 0) {
      eof_ = true;
      return;
    }
    end_ += static_cast<size_t>(n);
  }
}

bool LineStream::next(std::string_view& piece) {
  if (done_) return false;
  const char* base = file_mode_ ? buf_.data() : mem_.data();
  size_t scan = beg_;
  for (;;) {
    const void* nl = end_ > scan ? std::memchr(base + scan, '\n', end_ - scan) : nullptr;
    if (nl) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
      piece = std::string_view(base + beg_, at - beg_);
      consumed_ += at - beg_ + 1;
      beg_ = at + 1;
      return true;
    }
    if (eof_) {
      piece = std::string_view(base + beg_, end_ - beg_);
      // No line feed ended this piece, so none is counted.
      consumed_ += end_ - beg_;
      beg_ = end_;
      done_ = true;
      return true;
    }
    size_t seen = end_ - beg_;
    fill();
    // fill may have reallocated buf_, which leaves the old pointer stale.
    base = buf_.data();
    // Skips what was already searched: after 4096 unread bytes without a line feed, the search
    // resumes at offset 4096, since fill has moved the window to 0.
    scan = beg_ + seen;
  }
}

}  // namespace columns
