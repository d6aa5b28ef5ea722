#include "query/slicer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "codecs/keyloom.h"
#include "codecs/keystone.h"
#include "common/display.h"
#include "common/files.h"
#include "vq9/backend.h"
#include "vq9/container.h"
#include "vq9/registry.h"

namespace slicer {

namespace {

// Ceilings for what the stream directory may claim: a stream name, and the
// decompressed size of one small stream (meta, index, paths...).
constexpr uint64_t kMaxName = 4096;
constexpr uint64_t kMaxSmallStream = uint64_t{1} << 30;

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

RangeReader::RangeReader(const std::string& path) : path_(path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw vq9::FileError(errno, path);
  file_size_ = static_cast<uint64_t>(st.st_size);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw vq9::FileError(errno, path);
  try {
    vq9::Bytes magic = read_range(0, std::min<uint64_t>(4, file_size_));
    if (magic != vq9::MAGIC) throw NotQueryable(vq9::repr_str(path) + " is not an VQ-9 file");
    const vq9::CodecDescriptor* d = nullptr;
    if (file_size_ > 4) d = vq9::find_codec(static_cast<unsigned char>(read_range(4, 1)[0]));
    if (!d || !d->in_place) throw NotQueryable(vq9::repr_str(path) + " is not a queryable (qcolumnar/qjson) file");
    kind_ = d->domain == "qjson" ? "qjson" : "qcolumnar";

    // The directory, read in chunks as the walk needs them.
    uint64_t chunk_start = 5;
    vq9::Bytes chunk;
    auto view_at = [&](uint64_t pos, uint64_t want) -> vq9::BytesView {
      // Bytes from `pos` on, at least `want` of them when the file has them.
      uint64_t have_end = chunk_start + chunk.size();
      if (pos < chunk_start || pos + want > have_end) {
        chunk_start = pos;
        uint64_t n = std::min<uint64_t>(file_size_ - std::min(pos, file_size_), std::max<uint64_t>(want, 65536));
        chunk = read_range(pos, n);
      }
      return vq9::BytesView(chunk).substr(pos - chunk_start);
    };
    auto varint = [&](uint64_t& pos) {
      vq9::BytesView v = view_at(pos, 10);
      auto [value, used] = keystone::decode_varint(v, 0);
      pos += used;
      return value;
    };
    uint64_t pos = 5;
    uint64_t count = varint(pos);
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t name_len = varint(pos);
      if (name_len > kMaxName || name_len > file_size_ - pos) throw vq9::VQ9Error("stream name out of range");
      std::string name(view_at(pos, name_len).substr(0, name_len));
      pos += name_len;
      if (pos >= file_size_) throw vq9::VQ9Error("truncated stream directory");
      int backend = static_cast<unsigned char>(view_at(pos, 1)[0]);
      pos += 1;
      uint64_t clen = varint(pos);
      if (clen > file_size_ - pos) throw vq9::VQ9Error("stream " + vq9::repr_str(name) + " runs past the end of file");
      if (name == "blocks") {
        if (backend != vq9::B_STORED) throw vq9::VQ9Error("blocks stream is not stored");
        has_blocks_ = true;
        blocks_offset_ = pos;
        blocks_length_ = clen;
        break;
      }
      vq9::Bytes payload = clen <= 65536 ? vq9::Bytes(view_at(pos, clen).substr(0, clen)) : read_range(pos, clen);
      streams_.set(name, vq9::backend_decompress(payload, backend, kMaxSmallStream));
      pos += clen;
    }

    std::unique_ptr<vq9::Codec> codec = vq9::make_codec(std::string(d->domain));
    codec_.reset(dynamic_cast<vq9::QueryableCodec*>(codec.get()));
    if (!codec_) throw NotQueryable(vq9::repr_str(path) + " is not a queryable (qcolumnar/qjson) file");
    (void)codec.release();  // owned by codec_ now
    const vq9::Bytes* meta = streams_.find("meta");
    const vq9::Bytes* index = streams_.find("index");
    if (!meta || !index) throw vq9::VQ9Error("queryable container without meta or index stream");
    meta_ = codec_->parse_meta(*meta);
    entries_ = codec_->parse_index(*index, meta_);
    ncols_ = meta_.value("ncols", int64_t{0});
    if (ncols_ < 0) throw vq9::VQ9Error("negative column count");
    if (meta_.contains("coltypes") && meta_["coltypes"].is_array())
      for (const auto& t : meta_["coltypes"]) coltypes_.push_back(t.is_number_integer() ? t.get<int>() : vq9::T_TEXT);
    if (coltypes_.size() < static_cast<uint64_t>(ncols_)) throw vq9::VQ9Error("coltypes shorter than ncols");
  } catch (...) {
    close();
    throw;
  }
}

RangeReader::~RangeReader() { close(); }

void RangeReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

vq9::Bytes RangeReader::read_range(uint64_t offset, uint64_t length) {
  if (fd_ < 0) throw std::runtime_error("reader is closed");
  if (offset > file_size_ || length > file_size_ - offset) throw vq9::VQ9Error("read past the end of file");
  vq9::Bytes out(length, '\0');
  uint64_t got = 0;
  while (got < length) {
    ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw vq9::FileError(errno, path_);
    if (n == 0) throw vq9::VQ9Error("file shrank while being read");
    got += static_cast<uint64_t>(n);
  }
  return out;
}

std::optional<std::vector<std::string>> RangeReader::column_names() {
  if (names_) return *names_;
  std::optional<std::vector<std::string>> names;
  if (kind_ == "qjson") {
    names = keyloom::QueryableJSON::field_names(streams_);
  } else if (meta_.value("nrg", int64_t{0}) > 0 && ncols_ > 0) {
    if (static_cast<uint64_t>(ncols_) > entries_.size()) throw vq9::VQ9Error("index shorter than one row group");
    names.emplace();
    for (int64_t c = 0; c < ncols_; ++c) {
      const vq9::BlockEntry& e = entries_[static_cast<size_t>(c)];
      if (e.offset > blocks_length_ || e.length > blocks_length_ - e.offset)
        throw vq9::VQ9Error("block outside the blocks stream");
      vq9::Bytes plain = codec_->block_decompress(read_range(blocks_offset_ + e.offset, e.length));
      names->push_back(plain.substr(0, plain.find('\n')));
    }
  }
  names_ = names;
  return names;
}

int64_t RangeReader::resolve(const std::string& col) {
  int64_t idx = 0;
  bool overflow = false;
  if (decimal_index(col, idx, overflow)) {
    if (overflow || idx < 0 || idx >= ncols_) throw UnknownColumn("unknown column/field " + vq9::repr_str(col));
    return idx;
  }
  auto names = column_names();
  if (names)
    for (size_t i = 0; i < names->size(); ++i)
      if ((*names)[i] == col) return static_cast<int64_t>(i);
  if (col.size() > 1 && (col[0] == 'c' || col[0] == 'C') && col[1] != '-' &&
      decimal_index(col.substr(1), idx, overflow) && !overflow && idx >= 0 && idx < ncols_)
    return idx;
  throw UnknownColumn("unknown column/field " + vq9::repr_str(col));
}

int RangeReader::coltype(const std::string& col) { return coltypes_[static_cast<size_t>(resolve(col))]; }

vq9::QueryResult RangeReader::scan(const std::vector<std::pair<std::string, vq9::Predicate>>& where,
                                   const std::optional<std::vector<std::string>>& select) {
  vq9::PredicateMap map;
  for (const auto& [ref, p] : where) map.add(resolve(ref), p);
  vq9::Projection proj;
  if (select) {
    proj.emplace();
    for (const auto& ref : *select) proj->push_back(resolve(ref));
  }
  return scan_indices(map, proj);
}

vq9::QueryResult RangeReader::scan_indices(const vq9::PredicateMap& where, const vq9::Projection& select) {
  for (const auto& [c, p] : where)
    if (c < 0 || c >= ncols_) throw UnknownColumn("unknown column/field " + std::to_string(c));
  if (select)
    for (int64_t c : *select)
      if (c < 0 || c >= ncols_) throw UnknownColumn("unknown column/field " + std::to_string(c));
  uint64_t block_bytes = 0;
  vq9::QueryResult res = codec_->query(streams_, where, select, [&](uint64_t offset, uint64_t length) {
    if (offset > blocks_length_ || length > blocks_length_ - offset)
      throw vq9::VQ9Error("block outside the blocks stream");
    vq9::Bytes b = read_range(blocks_offset_ + offset, length);
    block_bytes += length;
    return b;
  });
  res.stats["total_block_bytes"] = blocks_length_;
  res.stats["file_size"] = file_size_;
  res.stats["file_bytes_read"] = file_size_ - blocks_length_ + block_bytes;
  res.stats["block_bytes_read"] = block_bytes;
  return res;
}

}  // namespace slicer
