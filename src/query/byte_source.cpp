/*
 * Reads a container's directory through a ByteSource, keeps its small streams in memory, and later
 * fetches just the blocks a scan asks for. read_queryable_head() walks the directory through a
 * HeadBuffer window and fills a QueryableHead; scan_head() then needs that head with `queryable`
 * true, since it calls the codec opened there. Both must be given the same source, because the
 * head records file offsets and may already hold the first part of the blocks payload. Offsets and
 * lengths taken from the container are compared by subtraction before they are added, so a huge
 * value cannot wrap past a bound.
 */
#include "query/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "codecs/keystone/keystone.h"
#include "common/display.h"
#include "common/files.h"
#include "query/lectern.h"
#include "vq9/backend.h"
#include "vq9/codec_table.h"
#include "vq9/container.h"
#include "vq9/registry.h"

namespace slicer {

// The size is taken once, here, and later bounds checks use it even if the file changes.
FileSource::FileSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw vq9::FileError(errno, path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // Saves errno first, since close() may overwrite it. The destructor does not run when a
    // constructor throws, so the descriptor has to be closed by hand.
    int err = errno;
    close();
    throw vq9::FileError(err, path);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() { close(); }

// Resetting fd_ to -1 makes a second call, or the destructor after an explicit close, do nothing,
// and lets check_range() recognise a closed reader.
void FileSource::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Clips the length to the file's end: with 100 bytes, offset 90 and length 20 give 10 bytes. The
// early return also keeps the subtraction from wrapping.
vq9::Bytes FileSource::read_some(uint64_t offset, uint64_t length) {
  if (offset >= size_) return {};
  return read(offset, std::min(length, size_ - offset));
}

void FileSource::check_range(uint64_t offset, uint64_t length) const {
  if (fd_ < 0) throw std::runtime_error("reader is closed");
  // Written without offset + length, which could overflow and pass; the first test makes the
  // subtraction valid.
  if (offset > size_ || length > size_ - offset) throw vq9::VQ9Error("read past the end of file");
}

// pread may deliver less than asked or be interrupted by a signal, so the loop goes on from `got`.
// Callers run check_range() first, so reaching end of file here means the file became shorter
// after it was opened.
void FileSource::read_into(uint64_t offset, uint64_t length, char* out) {
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw vq9::FileError(errno, path_);
    if (n == 0) throw vq9::VQ9Error("file shrank while being read");
    got += static_cast<uint64_t>(n);
  }
}

vq9::Bytes FileSource::read(uint64_t offset, uint64_t length) {
  check_range(offset, length);
  vq9::Bytes out(length, '\0');
  read_into(offset, length, out.data());
  return out;
}

vq9::ByteBuffer FileSource::read_buffer(uint64_t offset, uint64_t length) {
  check_range(offset, length);
  vq9::ByteBuffer out = vq9::ByteBuffer::uninitialised(static_cast<size_t>(length));
  read_into(offset, length, out.data());
  return out;
}

namespace {

// A window of the container, [base, base + size), that grows at its end.
// The first read asks for `first` bytes; a later one for the bytes still
// missing plus `ahead` more, so the next directory entry (and the small
// streams that follow a long one) come with it. Positions are file offsets.
class HeadBuffer {
 public:
  HeadBuffer(ByteSource& source, uint64_t first, uint64_t ahead) : source_(source), ahead_(ahead) {
    buf_ = source_.read_some(0, first);
  }
  // Makes the window reach file offset `n` when the container has the bytes.
  void ensure(uint64_t n) {
    // Bytes before base_ were dropped by skip_to(), so a read there is an error of the calling
    // code, not of the container.
    if (n < base_) throw std::logic_error("head buffer read behind its window");
    if (n - base_ > kMaxHeadBytes) throw vq9::VQ9Error("container head too large");
    // With a window ending at 4096, n = 6000 and ahead_ = 4096, this asks for 1904 + 4096 = 6000
    // bytes at 4096. It loops because a source may answer with less; ending early is left for the
    // caller to notice.
    while (end() < n) {
      std::optional<uint64_t> size = source_.size();
      if (size && end() >= *size) return;
      vq9::Bytes more = source_.read_some(end(), n - end() + ahead_);
      if (more.empty()) return;  // the end, whether or not the size is known
      buf_ += more;
    }
  }
  // The same, failing when the container ends first.
  void need(uint64_t n) {
    ensure(n);
    if (end() < n) throw vq9::VQ9Error("truncated container");
  }
  // Moves on to file offset `pos`, past a payload that is not read: bytes
  // beyond the window start a new one there instead of being fetched.
  void skip_to(uint64_t pos) {
    if (pos <= end()) return;
    base_ = pos;
    buf_.clear();
  }
  // Asks for ten bytes but accepts fewer, as a varint may lie close to the container's end. `next`
  // counts from the window's start, so base_ turns it back into a file offset.
  uint64_t varint(uint64_t& pos) {
    ensure(pos + 10);
    if (pos > end()) throw vq9::VQ9Error("truncated container");
    auto [value, next] = keystone::decode_varint(vq9::BytesView(buf_), static_cast<size_t>(pos - base_));
    pos = base_ + next;
    return value;
  }
  // `length` bytes at file offset `pos`, which need() has brought in.
  vq9::BytesView view(uint64_t pos, uint64_t length) const {
    return vq9::BytesView(buf_).substr(pos - base_, length);
  }
  uint64_t end() const { return base_ + buf_.size(); }
  uint64_t base() const { return base_; }

 private:
  ByteSource& source_;
  uint64_t ahead_;
  uint64_t base_ = 0;
  vq9::Bytes buf_;
};

}  // namespace

QueryableHead read_queryable_head(ByteSource& source, uint64_t first_read, uint64_t read_ahead) {
  QueryableHead head;
  HeadBuffer hb(source, std::max<uint64_t>(first_read, 1), read_ahead);
  // ensure() and not need(): a file under five bytes must come back as "no magic" or "no codec
  // byte", not as a truncated container.
  hb.ensure(5);
  // Points into the window's buffer, so it must not be used after a later call that may grow or
  // clear that buffer.
  const vq9::BytesView b = hb.view(0, hb.end());
  if (b.size() < 4 || b.substr(0, 4) != vq9::BytesView(vq9::MAGIC)) return head;
  head.magic = true;
  if (b.size() < 5) return head;
  head.codec_id = static_cast<unsigned char>(b[4]);
  const vq9::CodecDescriptor* d = vq9::find_codec(static_cast<unsigned char>(head.codec_id));
  if (!d || !d->in_place) return head;
  head.kind = d->domain;

  std::optional<uint64_t> size = source.size();
  uint64_t pos = 5;
  uint64_t count = hb.varint(pos);
  if (count > kMaxStreams) throw vq9::VQ9Error("bad stream count");
  bool has_blocks = false;
  // Our writer puts "blocks" last; streams another writer puts after it are
  // read as well, without fetching the blocks payload in between.
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t name_len = hb.varint(pos);
    if (name_len > kMaxName) throw vq9::VQ9Error("stream name out of range");
    // The extra byte is the back-end id that follows the name.
    hb.need(pos + name_len + 1);
    std::string name(hb.view(pos, name_len));
    pos += name_len;
    int backend = static_cast<unsigned char>(hb.view(pos, 1)[0]);
    pos += 1;
    uint64_t clen = hb.varint(pos);
    // Asked again for each stream, because a remote source may learn the size only from an answer
    // received meanwhile.
    size = source.size();
    if (size && (pos > *size || clen > *size - pos))
      throw vq9::VQ9Error("stream " + vq9::repr_str(name) + " runs past the end of file");
    // Covers a source of unknown size: pos + clen is computed below and must not wrap.
    if (clen > UINT64_MAX - pos) throw vq9::VQ9Error("stream " + vq9::repr_str(name) + " runs past the end of file");
    if (name == "blocks") {
      // Blocks are later read at blocks_offset plus their index offset, which works only if the
      // payload is stored uncompressed.
      if (backend != vq9::B_STORED) throw vq9::VQ9Error("blocks stream is not stored");
      has_blocks = true;
      head.blocks_offset = pos;
      head.blocks_length = clen;
      // Keeps what reads of the head brought along. With the payload at 300 and the window ending
      // at 4096, up to 3796 bytes are saved, before skip_to() can clear them.
      if (hb.end() > pos) {
        head.blocks_seen_at = pos;
        head.blocks_seen = vq9::Bytes(hb.view(pos, std::min(hb.end() - pos, clen)));
      }
      pos += clen;
      hb.skip_to(pos);
      continue;
    }
    if (clen > kMaxHeadBytes - (pos - hb.base())) throw vq9::VQ9Error("container head too large");
    hb.need(pos + clen);
    head.streams.set(name, vq9::backend_decompress(hb.view(pos, clen), backend, kMaxSmallStream));
    pos += clen;
  }
  const vq9::Bytes* meta = head.streams.find("meta");
  const vq9::Bytes* index = head.streams.find("index");
  if (!has_blocks || !meta || !index) throw vq9::VQ9Error("not a queryable container (missing meta/index/blocks)");

  head.codec = vq9::open_in_place(*d);
  if (!head.codec) return head;
  // The order matters: parsing the index takes the parsed meta.
  head.meta = head.codec->parse_meta(*meta);
  head.entries = head.codec->parse_index(*index, head.meta);
  head.ncols = head.meta.value("ncols", int64_t{0});
  // Must precede the coltypes check, where a negative count cast to unsigned would become huge.
  if (head.ncols < 0) throw vq9::VQ9Error("negative column count");
  if (head.meta.contains("coltypes") && head.meta["coltypes"].is_array())
    for (const auto& t : head.meta["coltypes"])
      head.coltypes.push_back(t.is_number_integer() ? t.get<int>() : vq9::T_TEXT);
  if (head.coltypes.size() < static_cast<uint64_t>(head.ncols)) throw vq9::VQ9Error("coltypes shorter than ncols");
  head.queryable = true;
  return head;
}

namespace {

// True means "written as a decimal number", even when the value does not fit; `overflow` tells
// that case apart, and `out` is then unusable. A lone "-" or an empty text is not a number.
bool decimal_index(const std::string& s, int64_t& out, bool& overflow) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  overflow = r.ec != std::errc();
  return true;
}

}  // namespace

int64_t resolve_column(const std::string& col, int64_t ncols,
                       const std::function<std::optional<std::vector<std::string>>()>& names_of) {
  int64_t idx = 0;
  bool overflow = false;
  if (decimal_index(col, idx, overflow)) {
    // A decimal text is settled here and never tried as a name, so "7" with five columns fails
    // even if a column is called "7".
    if (overflow || idx < 0 || idx >= ncols) throw lectern::UnknownColumn("unknown column/field " + vq9::repr_str(col));
    return idx;
  }
  auto names = names_of();
  if (names)
    for (size_t i = 0; i < names->size(); ++i)
      if ((*names)[i] == col) return static_cast<int64_t>(i);
  // Tried after the names, so a column really called "c1" wins over index 1. The '-' test rejects
  // "c-0", which would otherwise parse as 0.
  if (col.size() > 1 && (col[0] == 'c' || col[0] == 'C') && col[1] != '-' &&
      decimal_index(col.substr(1), idx, overflow) && !overflow && idx >= 0 && idx < ncols)
    return idx;
  throw lectern::UnknownColumn("unknown column/field " + vq9::repr_str(col));
}

vq9::QueryResult scan_head(QueryableHead& head, ByteSource& source, const vq9::PredicateMap& where,
                           const vq9::Projection& select, uint64_t& block_bytes) {
  for (const auto& [c, p] : where)
    if (c < 0 || c >= head.ncols) throw lectern::UnknownColumn("unknown column/field " + std::to_string(c));
  if (select)
    for (int64_t c : *select)
      if (c < 0 || c >= head.ncols) throw lectern::UnknownColumn("unknown column/field " + std::to_string(c));
  return head.codec->query(head.streams, where, select, [&](uint64_t offset, uint64_t length) {
    if (offset > head.blocks_length || length > head.blocks_length - offset)
      throw vq9::VQ9Error("block outside the blocks stream");
    // Counts the whole block, including any part served from blocks_seen, so it can exceed the
    // bytes actually fetched.
    block_bytes += length;
    const uint64_t at = head.blocks_offset + offset;
    const uint64_t seen_end = head.blocks_seen_at + head.blocks_seen.size();
    // With nothing seen, both limits are 0 and blocks take this path.
    if (length == 0 || at < head.blocks_seen_at || at >= seen_end) return source.read_buffer(at, length);
    // The block starts within what the head brought: only its rest is read.
    const uint64_t have = std::min(length, seen_end - at);
    vq9::Bytes b = head.blocks_seen.substr(static_cast<size_t>(at - head.blocks_seen_at), static_cast<size_t>(have));
    if (have < length) b += source.read(at + have, length - have);
    return vq9::ByteBuffer(std::move(b));
  });
}

}  // namespace slicer
