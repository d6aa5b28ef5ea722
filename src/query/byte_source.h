// Byte sources of queryable containers and the shared reading of a
// container's head. A container is MAGIC, one codec id byte, then a stream
// directory whose "blocks" stream is stored and written last, so a block's
// index offset plus the file position of the "blocks" payload is a file
// offset. The local byte-range reader (file ranges) and the remote reader
// (HTTP ranges) both open containers through `read_queryable_head`, so they
// accept and refuse exactly the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/queryable.h"

namespace slicer {

// Where the bytes of one container come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly `length` bytes at `offset`; VQ9Error (or the transport's error)
  // when the source cannot deliver all of them.
  virtual vq9::Bytes read(uint64_t offset, uint64_t length) = 0;
  // At most `length` bytes at `offset`, fewer only where the resource ends
  // (none at or past the end).
  virtual vq9::Bytes read_some(uint64_t offset, uint64_t length) = 0;
  // As read(), into a buffer the source may fill without clearing it first
  // (the block reads of a scan). By default the bytes read() gives.
  virtual vq9::ByteBuffer read_buffer(uint64_t offset, uint64_t length) { return read(offset, length); }
  // The resource's total size, once known.
  virtual std::optional<uint64_t> size() const = 0;
};

// A local file read with pread; FileError for a missing or unreadable path.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  vq9::Bytes read(uint64_t offset, uint64_t length) override;
  vq9::Bytes read_some(uint64_t offset, uint64_t length) override;
  // pread straight into uninitialised memory; every byte is written or the
  // read fails.
  vq9::ByteBuffer read_buffer(uint64_t offset, uint64_t length) override;
  std::optional<uint64_t> size() const override { return size_; }
  void close();

 private:
  // Throws unless the reader is open and [offset, offset + length) lies
  // within the file.
  void check_range(uint64_t offset, uint64_t length) const;
  // Exactly `length` bytes at `offset` into `out`.
  void read_into(uint64_t offset, uint64_t length, char* out);

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// What opening a queryable container establishes.
struct QueryableHead {
  bool magic = false;      // the file starts with the container magic
  int codec_id = -1;       // byte 4; -1 when missing
  bool queryable = false;  // codec_id names a codec the table marks in place
  std::string kind;        // its domain when queryable
  vq9::StreamMap streams;  // every stream but "blocks", decompressed
  uint64_t blocks_offset = 0;
  uint64_t blocks_length = 0;
  std::unique_ptr<vq9::QueryableCodec> codec;
  vq9::Json meta;
  std::vector<vq9::BlockEntry> entries;
  int64_t ncols = 0;
  std::vector<int> coltypes;  // at least ncols codes
  // Bytes of the blocks payload that came in with the head (file offsets
  // [blocks_seen_at, blocks_seen_at + blocks_seen.size())): blocks within
  // them are not fetched again.
  uint64_t blocks_seen_at = 0;
  vq9::Bytes blocks_seen;
};

// Ceilings on what a directory may claim: streams, a stream name, the stored
// bytes before "blocks", and one small stream once decompressed.
inline constexpr uint64_t kMaxStreams = 64;
inline constexpr uint64_t kMaxName = 4096;
inline constexpr uint64_t kMaxHeadBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxSmallStream = uint64_t{1} << 30;

// The first read of a container's head, and what every later read of it asks
// for beyond the bytes still missing. A head (meta, index and the small
// streams) is usually well under 4 KiB, and whatever the first read brings
// past it is a share of the file a selective query pays for.
inline constexpr uint64_t kFirstHeadRead = 4096;
inline constexpr uint64_t kHeadReadAhead = 4096;

// Reads the head of the container in `source`: the first read asks for
// `first_read` bytes at offset 0 (an answer that also states the file's size
// bounds every stream length against it); when the head runs past what is
// there, a later read asks for exactly the bytes still missing of the stream
// being read plus `read_ahead`, so a head larger than the first read takes
// one more read as a rule. Streams that follow "blocks" are read too; the
// blocks payload itself is skipped. A stream length is checked against the
// file's size (when known) and against kMaxHeadBytes before anything is read
// for it. Returns with
// `queryable` false (and nothing else filled in) when the magic or the codec
// byte rules the file out, so each reader words that refusal itself.
// VQ9Error for a damaged directory: "bad stream count", "truncated container",
// "stream name out of range", "not a queryable container (missing
// meta/index/blocks)", "blocks stream is not stored", "container head too
// large", "stream '<name>' runs past the end of file", and the back-end's and
// codec's parse errors.
QueryableHead read_queryable_head(ByteSource& source, uint64_t first_read = kFirstHeadRead,
                                  uint64_t read_ahead = kHeadReadAhead);

// Column index of a reference: a decimal index text ("3", one optional
// "-"), a column name (exact), or "c"/"C" followed by an index. `names` are
// the container's column names, asked for only when the reference is not a
// decimal index. UnknownColumn "unknown column/field '<ref>'" otherwise.
int64_t resolve_column(const std::string& col, int64_t ncols,
                       const std::function<std::optional<std::vector<std::string>>()>& names);

// A scan over `head` whose blocks come from `source`, every block checked to
// lie inside the "blocks" payload; `block_bytes` grows by each block read.
// The part of a block that the head's reads already brought is taken from
// there instead of being read again.
// Column indices outside 0..ncols-1 fail with UnknownColumn before any read.
vq9::QueryResult scan_head(QueryableHead& head, ByteSource& source, const vq9::PredicateMap& where,
                           const vq9::Projection& select, uint64_t& block_bytes);

}  // namespace slicer
