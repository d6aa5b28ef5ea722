#include "codecs/colgrid/colgrid.h"

#include <cmath>
#include <cstring>
#include <future>
#include <stdexcept>

#include "codecs/colgrid/block.h"
#include "codecs/colgrid/encoder.h"
#include "codecs/colgrid/format.h"
#include "codecs/keystone.h"
#include "common/files.h"

namespace colgrid {

namespace {

BlockOptions block_options(int preset, const std::string& backend) {
  BlockOptions o;
  if (preset < 0 || preset > 9) throw std::invalid_argument("block preset must be 0 to 9");
  o.preset = preset;
  if (backend == "zstd")
    o.zstd_only = true;
  else if (backend != "auto")
    throw std::invalid_argument("unknown block back-end: " + backend);
  return o;
}

template <class Cells>
int col_type_of(const Cells& cells) {
  if (cells.empty()) return T_TEXT;
  bool all_int = true;
  for (const auto& c : cells)
    if (!is_canonical_int(c)) {
      all_int = false;
      break;
    }
  if (all_int) return T_INT;
  for (const auto& c : cells) {
    try {
      as_float(c);
    } catch (const std::invalid_argument&) {
      return T_TEXT;
    }
  }
  return T_DEC;
}

template <class Cells>
void zonemap_of(int type, const Cells& cells, std::string& out) {
  if (type == T_INT) {
    int64_t lo = INT64_MAX, hi = INT64_MIN, v;
    for (const auto& c : cells)
      if (parse_canonical_int(c, v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    keystone::append_signed_varint(out, lo);
    keystone::append_signed_varint(out, hi);
  } else if (type == T_DEC) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    bool nan = false;
    for (const auto& c : cells) {
      double v;
      try {
        v = as_float(c);
      } catch (const std::invalid_argument&) {
        continue;
      }
      if (std::isnan(v)) nan = true;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (nan) lo = -HUGE_VAL, hi = HUGE_VAL;
    for (double d : {lo, hi}) {
      uint64_t u;
      std::memcpy(&u, &d, 8);
      for (int i = 0; i < 8; ++i) out += static_cast<char>(u >> (8 * i));
    }
  }
}

}  // namespace

int col_type(std::span<const std::string> cells) { return col_type_of(cells); }
int col_type(std::span<const std::string_view> cells) { return col_type_of(cells); }

std::string unquote(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string out;
  std::string_view in = t.substr(1, t.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '"') {
      if (i + 1 < in.size() && in[i + 1] == '"')
        ++i;
      else
        return std::string(t);  // a lone quote inside: not one quoted field
    }
    out += in[i];
  }
  return out;
}

Bytes block_compress(BytesView data, int preset, const std::string& backend) {
  return encode_block(ColumnCells::from_joined(data), block_options(preset, backend));
}

Bytes block_decompress(BytesView block) { return block_text(block); }

std::unique_ptr<WorkerPool> make_pool(size_t nblocks) {
  size_t w = std::min(worker_count(), nblocks);
  if (w < 2) return nullptr;
  return std::make_unique<WorkerPool>(w);
}

std::vector<Bytes> compress_many(const std::vector<Bytes>& payloads, int preset, WorkerPool* pool,
                                 const std::string& backend) {
  BlockOptions opt = block_options(preset, backend);
  std::vector<Bytes> out;
  out.reserve(payloads.size());
  if (!pool || payloads.size() < 2) {
    for (const auto& p : payloads) out.push_back(encode_block(ColumnCells::from_joined(p), opt));
    return out;
  }
  std::vector<std::future<Bytes>> futs;
  for (const auto& p : payloads)
    futs.push_back(pool->submit([&p, opt] { return encode_block(ColumnCells::from_joined(p), opt); }));
  std::exception_ptr err;
  for (auto& f : futs) {
    try {
      out.push_back(f.get());
    } catch (...) {
      if (!err) err = std::current_exception();
    }
  }
  if (err) std::rethrow_exception(err);
  return out;
}

void encode_zonemap(int type, std::span<const std::string> cells, std::string& out) { zonemap_of(type, cells, out); }
void encode_zonemap(int type, std::span<const std::string_view> cells, std::string& out) {
  zonemap_of(type, cells, out);
}

// ---- QueryableColumnar -------------------------------------------------------

QueryableColumnar::QueryableColumnar(std::string delimiter, std::optional<int64_t> row_group, bool bloom,
                                     bool quote_aware)
    : delim_(std::move(delimiter)), row_group_(row_group), bloom_(bloom), quote_aware_(quote_aware) {
  if (delim_.empty()) throw std::invalid_argument("delimiter must not be empty");
  if (row_group_ && *row_group_ < 0) throw std::invalid_argument("row group must be positive");
  stored_streams = {"blocks"};
}

namespace {

EncoderConfig config_of(const QueryableColumnar& q, const std::string& backend, std::optional<int64_t> rg) {
  EncoderConfig cfg;
  cfg.delim = q.delim();
  cfg.quote_aware = q.quote_aware();
  cfg.bloom = q.bloom();
  cfg.row_group = rg;
  cfg.block = block_options(QueryableColumnar::block_preset, backend);
  cfg.pool = q.pool;
  return cfg;
}

}  // namespace

vq9::EncodeResult QueryableColumnar::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  vq9::EncodeResult res;
  res.data = vq9::read_file(input_path);
  if (max_lines) {
    // The first max_lines lines (all but the last |max_lines| when negative).
    std::vector<std::string_view> lines;
    LineStream ls = LineStream::from_memory(res.data);
    std::string_view piece;
    while (ls.next(piece)) lines.push_back(piece);
    bool trailing = lines.size() > 1 && lines.back().empty();
    if (trailing) lines.pop_back();
    int64_t n = static_cast<int64_t>(lines.size());
    int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    std::string raw;
    for (int64_t i = 0; i < keep; ++i) {
      if (i) raw += '\n';
      raw += lines[static_cast<size_t>(i)];
    }
    if (trailing) raw += '\n';
    res.data = std::move(raw);
  }
  const Bytes& data = res.data;
  auto lr =
      encode_source([&data] { return LineStream::from_memory(data); }, config_of(*this, block_backend, row_group_));
  res.streams = std::move(lr.streams);
  res.stats = std::move(lr.stats);
  return res;
}

vq9::LinesResult QueryableColumnar::encode_streaming(const std::string& input_path, std::optional<int64_t> row_group) {
  std::optional<int64_t> rg = (row_group && *row_group != 0) ? row_group : row_group_;
  auto lr = encode_source([&input_path] { return LineStream(input_path); }, config_of(*this, block_backend, rg));
  lr.stats["streaming"] = true;
  return lr;
}

vq9::Json QueryableColumnar::parse_meta(BytesView meta) const { return meta_json(read_meta(meta)); }

std::vector<vq9::BlockEntry> QueryableColumnar::parse_index(BytesView index, const vq9::Json& meta) const {
  Meta m = meta_from_json(meta);
  std::vector<vq9::BlockEntry> out;
  for (const Entry& e : read_index(index, m)) {
    vq9::BlockEntry b;
    b.offset = e.offset;
    b.length = e.length;
    if (e.zone.type == T_INT) {
      b.zmin = e.zone.imin;
      b.zmax = e.zone.imax;
    } else if (e.zone.type == T_DEC) {
      b.zmin = e.zone.dmin;
      b.zmax = e.zone.dmax;
    }
    out.push_back(b);
  }
  return out;
}

}  // namespace colgrid
