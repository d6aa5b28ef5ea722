// The media container "VQ9VID02": byte layout, the index reader and payload
// reader, and the writer shared by every operation that creates a container.
//
// Layout (all integers unsigned little-endian, floats IEEE 754 little-endian,
// no gaps):
//   0   8  magic "VQ9VID02"
//   8   4  u32 n, number of frames
//   12  1  u8 fd, feature values per record (writers store FDIM = 64)
//   13  4  binary32 fps
//   17  n records of 53 + 2*fd bytes:
//          u64 off (from the payload start), u32 ln, binary32 t,
//          u16 H, u16 W, u8 C, 32-byte SHA-256 of the payload,
//          fd binary16 feature values
//   then 32 bytes: SHA-256 of all payloads concatenated in record order
//   then 32 bytes: the index seal, SHA-256 of every byte before it
//   then the payload region (payload start = 81 + n*(53 + 2*fd)).
// The seal covers magic, header, records and the payload digest; each
// payload digest covers its payload. Containers written before the seal
// existed ("VQ9VID01": no seal, payload start = 49 + n*(53 + 2*fd)) are
// still read, their index unchecked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"

namespace reelhouse {

using vq9::Bytes;
using vq9::BytesView;

inline constexpr std::string_view MAGIC = "VQ9VID02";
inline constexpr std::string_view MAGIC_UNSEALED = "VQ9VID01";
inline constexpr uint64_t HEADER_SIZE = 17;  // magic, n, fd, fps
inline constexpr uint64_t RSZ = 21;          // fixed part of a record: off, ln, t, H, W, C
inline constexpr uint64_t SHA_SIZE = 32;
inline constexpr uint64_t FDIM = 64;                                // feature values that writers store
inline constexpr uint64_t RECORD_SIZE = RSZ + SHA_SIZE + 2 * FDIM;  // 181

using Digest = std::array<uint8_t, 32>;

struct Record {
  uint64_t off = 0;
  uint32_t ln = 0;
  double t = 0;  // the stored binary32 time, widened
  uint16_t H = 0;
  uint16_t W = 0;
  uint8_t C = 1;
  Digest sha{};
};

// Random read access to a container's bytes, counting what it hands out.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // At most n bytes from offset; fewer (possibly none) at the end.
  Bytes read(uint64_t offset, uint64_t n);
  // Feeds the bytes of [offset, offset + n) that exist to `sink` in pieces;
  // returns how many there were.
  template <class Sink>
  uint64_t stream(uint64_t offset, uint64_t n, Sink&& sink);
  uint64_t bytes_read() const { return bytes_read_; }

 protected:
  // Fills buf with up to len bytes from offset; returns the count (0 at the end).
  virtual size_t read_some(uint64_t offset, char* buf, size_t len) = 0;

 private:
  uint64_t bytes_read_ = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t size() const override { return size_; }

 protected:
  size_t read_some(uint64_t offset, char* buf, size_t len) override;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(BytesView data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }

 protected:
  size_t read_some(uint64_t offset, char* buf, size_t len) override;

 private:
  BytesView data_;
};

// Header and index of a container.
struct Index {
  std::vector<Record> records;
  std::vector<float> feats;         // records.size() * fd values, record after record
  std::vector<uint16_t> raw_feats;  // the same values as stored (binary16 bits)
  Digest global_sha{};
  uint64_t payload_start = 0;
  double fps = 0;  // the stored binary32 rate, widened
  uint8_t fd = 0;
  bool sealed = true;  // false for a container written before the seal

  size_t size() const { return records.size(); }
  std::span<const float> feat(size_t i) const { return {feats.data() + i * fd, fd}; }
};

// Reads magic, header, every record, the global digest and the seal (the
// bytes before the payload start) and nothing of the payload region.
// VQ9Error "not an VQ-9 media container" for a foreign or short magic,
// "truncated media index" when the file ends before the index does, and
// IndexDamaged when the seal does not match.
Index read_index(Source& src);

// A sealed index or header that no longer matches its seal.
class IndexDamaged : public vq9::VQ9Error {
 public:
  IndexDamaged() : vq9::VQ9Error("media index integrity check failed (header or index damaged)") {}
};

// An opened container: the source stays open for payload reads.
struct Opened {
  std::unique_ptr<Source> src;
  Index index;
};
Opened _index(const std::filesystem::path& path);

// The payload of `r`: the ln bytes at payload start + off, clamped to the end
// of the source (a damaged range yields the bytes that exist, never more).
Bytes _payload(Source& src, const Index& index, const Record& r);

// Resolves a frame index as given by a caller: negative values count from the
// end. std::out_of_range when there is no such frame.
size_t resolve_frame(int64_t i, size_t n);

std::string hex(std::span<const uint8_t> bytes);
Digest digest_of(BytesView data);

// Assembles a container in memory: payloads are appended one by one with
// their record fields; finish() checks every field width and writes the file
// in one pass through a temporary file beside the target, renamed over it
// only when complete.
class ContainerWriter {
 public:
  // Appends a payload; `feat` holds FDIM binary16 values.
  void add(BytesView payload, double t, uint64_t H, uint64_t W, uint64_t C, const std::array<uint16_t, FDIM>& feat);
  size_t frames() const { return records_.size(); }
  // Header, index and global digest.
  Bytes serialize_index(double fps) const;
  // The whole container file.
  Bytes serialize(double fps) const;
  // Writes serialize(fps) to path; returns the size of the written file.
  uint64_t write(const std::filesystem::path& path, double fps) const;

 private:
  struct Pending {
    uint64_t off, ln;
    double t;
    uint64_t H, W, C;
    Digest sha;
    std::array<uint16_t, FDIM> feat;
  };
  std::vector<Pending> records_;
  Bytes payloads_;
};

template <class Sink>
uint64_t Source::stream(uint64_t offset, uint64_t n, Sink&& sink) {
  if (offset >= size()) return 0;
  const uint64_t left = size() - offset;
  if (n > left) n = left;
  std::vector<char> buf(static_cast<size_t>(n < (1u << 20) ? n : (1u << 20)));
  uint64_t done = 0;
  while (done < n) {
    const uint64_t want64 = n - done < buf.size() ? n - done : buf.size();
    const size_t got = read_some(offset + done, buf.data(), static_cast<size_t>(want64));
    if (got == 0) break;
    bytes_read_ += got;
    sink(BytesView(buf.data(), got));
    done += got;
  }
  return done;
}

// The binary32 value of fps as the header stores it; std::invalid_argument
// when it is not finite or does not fit binary32.
float header_fps(double fps);

}  // namespace reelhouse
