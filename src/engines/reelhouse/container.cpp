/*
 * Defines the byte layout of a media container, for writing and for reading. The parts follow in
 * order: a header, one fixed-size record per frame, a digest of all payloads, a seal over
 * everything before it, and the payloads. ContainerWriter gathers frames through add and then
 * emits them, while read_index parses the same layout from any Source and _payload fetches a
 * frame's bytes relative to payload_start. serialize_index and read_index must change together, as
 * each spells out the field order and widths by itself.
 */
#include "engines/reelhouse/container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "engines/reelhouse/binary16.h"

namespace reelhouse {

namespace {

uint64_t get_le(const char* p, int n) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant one: bytes 34 12 (hex) give 0x1234. The cast to
  // uint8_t prevents a negative char from spreading its sign over the upper bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Writes the low `n` bytes and silently drops the rest, so callers must pass values that fit;
// ContainerWriter::add checks this for the record fields.
void put_le(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

float f32_at(const char* p) { return std::bit_cast<float>(static_cast<uint32_t>(get_le(p, 4))); }

}  // namespace

Bytes Source::read(uint64_t offset, uint64_t n) {
  Bytes out;
  // The reservation is capped at what the source still holds, so a damaged length of 4 GB in a
  // small file does not allocate 4 GB. The result may be shorter than `n`.
  if (offset < size()) out.reserve(static_cast<size_t>(std::min<uint64_t>(n, size() - offset)));
  stream(offset, n, [&](BytesView piece) { out.append(piece); });
  return out;
}

FileSource::FileSource(const std::filesystem::path& path) : path_(path.string()) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw vq9::FileError(errno, path_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // errno is saved first because close may overwrite it. The descriptor has to be closed by hand
    // here, since the destructor does not run when a constructor throws.
    int e = errno;
    ::close(fd_);
    throw vq9::FileError(e, path_);
  }
  // Opening a directory read-only succeeds on POSIX systems, so it has to be refused explicitly.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw vq9::FileError(EISDIR, path_);
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read_some(uint64_t offset, char* buf, size_t len) {
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone. It may deliver fewer
    // bytes than asked, and 0 means the end of the file; only an interrupted call is repeated.
    ssize_t got = ::pread(fd_, buf, len, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) throw vq9::FileError(errno, path_);
  }
}

size_t MemorySource::read_some(uint64_t offset, char* buf, size_t len) {
  // Tested first because the subtraction below would wrap for an offset past the end.
  if (offset >= data_.size()) return 0;
  size_t n = std::min<uint64_t>(len, data_.size() - offset);
  std::copy_n(data_.data() + offset, n, buf);
  return n;
}

Index read_index(Source& src) {
  const Bytes head = src.read(0, HEADER_SIZE);
  const BytesView magic = BytesView(head).substr(0, std::min<size_t>(head.size(), MAGIC.size()));
  // The magic is judged before the length, so a short file of another kind is called foreign, and
  // one with the right magic is called truncated.
  if (magic != MAGIC && magic != MAGIC_UNSEALED) throw vq9::VQ9Error("not an VQ-9 media container");
  if (head.size() < HEADER_SIZE) throw vq9::VQ9Error("truncated media header");
  Index idx;
  idx.sealed = magic == MAGIC;
  const uint64_t seal_size = idx.sealed ? SHA_SIZE : 0;
  const uint64_t n = get_le(head.data() + 8, 4);
  // The feature count comes from the file and sets the record size, so containers with a count
  // other than FDIM can be read too.
  idx.fd = static_cast<uint8_t>(head[12]);
  idx.fps = f32_at(head.data() + 13);
  const uint64_t rec_size = RSZ + SHA_SIZE + 2 * uint64_t{idx.fd};
  // n < 2^32 and rec_size < 2^10: the product cannot overflow. The whole
  // index must be present before anything is reserved for it.
  const uint64_t index_size = n * rec_size + SHA_SIZE + seal_size;
  // The subtraction cannot wrap, as a full header has already been read.
  if (index_size > src.size() - HEADER_SIZE) throw vq9::VQ9Error("truncated media index");
  const Bytes body = src.read(HEADER_SIZE, index_size);
  // Catches a source that delivers less than its size promised, for instance a file shortened
  // after it was opened.
  if (body.size() != index_size) throw vq9::VQ9Error("truncated media index");
  if (idx.sealed) {
    // The seal covers the header and the whole index except the seal itself, including the payload
    // digest. It is checked before any record is parsed.
    vq9::Sha256 seal;
    seal.update(head);
    seal.update(BytesView(body).substr(0, body.size() - SHA_SIZE));
    if (seal.digest() != BytesView(body).substr(body.size() - SHA_SIZE)) throw IndexDamaged();
  }
  idx.records.resize(n);
  // Features lie in flat arrays with `fd` values per record, so those of record i start at i * fd.
  // The raw bits are kept beside the widened values.
  idx.feats.resize(n * idx.fd);
  idx.raw_feats.resize(n * idx.fd);
  const auto& widen = binary16_widening_table();
  const char* p = body.data();
  for (uint64_t i = 0; i < n; ++i, p += rec_size) {
    Record& r = idx.records[i];
    r.off = get_le(p, 8);
    r.ln = static_cast<uint32_t>(get_le(p + 8, 4));
    r.t = f32_at(p + 12);
    r.H = static_cast<uint16_t>(get_le(p + 16, 2));
    r.W = static_cast<uint16_t>(get_le(p + 18, 2));
    r.C = static_cast<uint8_t>(p[20]);
    std::copy_n(reinterpret_cast<const uint8_t*>(p + RSZ), SHA_SIZE, r.sha.begin());
    float* f = idx.feats.data() + i * idx.fd;
    uint16_t* h = idx.raw_feats.data() + i * idx.fd;
    for (uint64_t j = 0; j < idx.fd; ++j) {
      h[j] = static_cast<uint16_t>(get_le(p + RSZ + SHA_SIZE + 2 * j, 2));
      f[j] = widen[h[j]];
    }
  }
  // The loop has moved `p` past the last record, to the digest over all payloads. With no records
  // it is still at the start of the body.
  std::copy_n(reinterpret_cast<const uint8_t*>(p), SHA_SIZE, idx.global_sha.begin());
  idx.payload_start = HEADER_SIZE + index_size;
  return idx;
}

Opened _index(const std::filesystem::path& path) {
  Opened o;
  o.src = std::make_unique<FileSource>(path);
  o.index = read_index(*o.src);
  return o;
}

// A record that points past the end yields empty or shortened bytes and no error, so callers have
// to compare the digest, as checked_payload does.
Bytes _payload(Source& src, const Index& index, const Record& r) {
  // payload_start <= size (read_index checked it); an offset beyond the end
  // reads nothing, and Source::read clamps the length.
  const uint64_t room = src.size() - index.payload_start;
  if (r.off > room) return {};
  return src.read(index.payload_start + r.off, r.ln);
}

size_t resolve_frame(int64_t i, size_t n) {
  // Negative indices count from the end: with 10 frames, -1 is 9 and -10 is 0, while -11 and 10
  // are refused. With no frames every index is out of range.
  const int64_t sn = static_cast<int64_t>(n);
  if (i < -sn || i >= sn)
    throw std::out_of_range("frame index " + std::to_string(i) + " out of range (" + std::to_string(n) + " frames)");
  return static_cast<size_t>(i < 0 ? i + sn : i);
}

std::string hex(std::span<const uint8_t> bytes) {
  return vq9::to_hex(BytesView(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Digest digest_of(BytesView data) {
  const Bytes d = vq9::sha256(data);
  Digest out;
  std::copy_n(reinterpret_cast<const uint8_t*>(d.data()), out.size(), out.begin());
  return out;
}

float header_fps(double fps) {
  // Tested before the cast because converting a double beyond float's range is undefined. Zero and
  // negative rates pass.
  if (!std::isfinite(fps) || std::fabs(fps) > std::numeric_limits<float>::max())
    throw std::invalid_argument("fps out of range for the media header");
  return static_cast<float>(fps);
}

void ContainerWriter::add(BytesView payload, double t, uint64_t H, uint64_t W, uint64_t C,
                          const std::array<uint16_t, FDIM>& feat) {
  const size_t i = records_.size();
  auto field = [&](const char* name, uint64_t v, uint64_t max) {
    if (v > max)
      throw std::invalid_argument("frame " + std::to_string(i) + ": " + name + " " + std::to_string(v) +
                                  " does not fit the index (at most " + std::to_string(max) + ")");
  };
  // All limits are tested before the writer changes, so a refused frame leaves the earlier ones
  // intact.
  field("height", H, 0xffff);
  field("width", W, 0xffff);
  field("channels", C, 0xff);
  field("payload length", payload.size(), 0xffffffffu);
  if (i >= 0xffffffffu) throw std::invalid_argument("too many frames for one media container");
  // The offset is the payload size so far, so the record must be made before the append: payloads
  // of 100 and 50 bytes get offsets 0 and 100.
  records_.push_back({payloads_.size(), payload.size(), t, H, W, C, digest_of(payload), feat});
  payloads_.append(payload);
}

Bytes ContainerWriter::serialize_index(double fps) const {
  const float f = header_fps(fps);
  Bytes out;
  out.reserve(HEADER_SIZE + records_.size() * RECORD_SIZE + 2 * SHA_SIZE);
  out.append(MAGIC);
  put_le(out, records_.size(), 4);
  out.push_back(static_cast<char>(FDIM));
  put_le(out, std::bit_cast<uint32_t>(f), 4);
  for (const Pending& r : records_) {
    put_le(out, r.off, 8);
    put_le(out, r.ln, 4);
    // Times are narrowed to 32-bit floats in the file, so a reader gets the nearest float and not
    // the exact i / fps.
    put_le(out, std::bit_cast<uint32_t>(static_cast<float>(r.t)), 4);
    put_le(out, r.H, 2);
    put_le(out, r.W, 2);
    put_le(out, r.C, 1);
    out.append(reinterpret_cast<const char*>(r.sha.data()), r.sha.size());
    for (uint16_t h : r.feat) put_le(out, h, 2);
  }
  out.append(vq9::sha256(payloads_));
  // Must come last: it hashes all the bytes gathered so far, including the payload digest just
  // appended, which is the range read_index checks.
  out.append(vq9::sha256(out));
  return out;
}

Bytes ContainerWriter::serialize(double fps) const { return serialize_index(fps) + payloads_; }

uint64_t ContainerWriter::write(const std::filesystem::path& path, double fps) const {
  // Serialized first, so an fps that does not fit throws before a temporary file exists.
  const Bytes head = serialize_index(fps);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw vq9::FileError(EISDIR, path.string());
  vq9::TempFile tmp = vq9::temp_file_beside(path);
  tmp.write(head);
  tmp.write(payloads_);
  // The target is replaced only after both parts have been written.
  tmp.commit_to(path);
  return std::filesystem::file_size(path);
}

}  // namespace reelhouse
