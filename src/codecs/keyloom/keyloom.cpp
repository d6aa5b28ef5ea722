// keyloom: the tokenizer, the codec object and the parse operations of the
// layout. The encoders are in keyloom_encode.cpp, decode and query in
// keyloom_query.cpp.
#include "codecs/keyloom/keyloom.h"

#include <cstring>
#include <stdexcept>

#include "codecs/columns/blocks.h"
#include "codecs/keystone/keystone.h"
#include "common/errors.h"

namespace keyloom {

namespace {

// Decimal digits and the digit-compatible characters of ISO-8859-1
// (superscript two, three and one).
inline bool is_digit_char(unsigned char c) { return (c >= '0' && c <= '9') || c == 0xB2 || c == 0xB3 || c == 0xB9; }

inline bool is_number_char(unsigned char c) {
  return is_digit_char(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// White space of the key pattern: the characters of ISO-8859-1 with the
// Unicode white-space property.
inline bool is_key_space(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

// Index just past the string whose opening quote precedes `j` (a backslash
// skips the next character); may pass the end by one or two.
inline size_t skip_string(std::string_view s, size_t j) {
  const size_t n = s.size();
  while (j < n) {
    char c = s[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '"') {
      break;
    } else {
      ++j;
    }
  }
  return j + 1;
}

[[noreturn]] void truncated(const char* what) { throw vq9::VQ9Error(std::string("qjson ") + what + ": truncated"); }

}  // namespace

// ---- tokenizer ----------------------------------------------------------------

size_t balanced_end(std::string_view s, size_t i) {
  int64_t depth = 0;
  size_t j = i;
  const size_t n = s.size();
  while (j < n) {
    char c = s[j];
    if (c == '"') {
      j = skip_string(s, j + 1);
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return j + 1;
    }
    ++j;
  }
  return n;
}

void scan_value_spans(std::string_view s, std::vector<Span>& out) {
  out.clear();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      size_t end = skip_string(s, i + 1);
      size_t k = end;
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (!(k < n && s[k] == ':')) out.emplace_back(i, end);  // a key records nothing
      i = end;
    } else if (c == '[') {
      size_t end = balanced_end(s, i);
      out.emplace_back(i, end);
      i = end;
    } else if (c == '-' || is_digit_char(c)) {
      size_t j = i + 1;
      while (j < n && is_number_char(static_cast<unsigned char>(s[j]))) ++j;
      out.emplace_back(i, j);
      i = j;
    } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 4, "null") == 0) {
      out.emplace_back(i, i + 4);
      i += 4;
    } else if (s.compare(i, 5, "false") == 0) {
      out.emplace_back(i, i + 5);
      i += 5;
    } else {
      ++i;
    }
  }
}

std::vector<Span> scan_value_spans(std::string_view s) {
  std::vector<Span> out;
  scan_value_spans(s, out);
  return out;
}

SplitLine split_line(std::string_view s) {
  SplitLine r;
  size_t prev = 0;
  auto slice = [&](size_t a, size_t b) {
    a = std::min(a, s.size());
    b = std::min(b, s.size());
    return std::string(s.substr(a, b > a ? b - a : 0));
  };
  for (const auto& [a, b] : scan_value_spans(s)) {
    r.segments.push_back(slice(prev, a));
    r.values.push_back(slice(a, b));
    prev = b;
  }
  r.segments.push_back(slice(prev, s.size()));
  return r;
}

// The first match, from the start, of a quoted key (escapes allowed)
// followed by optional white space, a colon and optional white space up to
// the end of the segment. Inside a key only an unescaped quote can close it,
// so each start position has one candidate.
std::string field_name(std::string_view seg, size_t c) {
  const size_t n = seg.size();
  for (size_t i = 0; i < n; ++i) {
    if (seg[i] != '"') continue;
    size_t j = i + 1;
    bool closed = false;
    while (j < n) {
      if (seg[j] == '\\') {
        if (j + 1 >= n) break;
        j += 2;
      } else if (seg[j] == '"') {
        closed = true;
        break;
      } else {
        ++j;
      }
    }
    if (!closed) continue;
    size_t k = j + 1;
    while (k < n && is_key_space(static_cast<unsigned char>(seg[k]))) ++k;
    if (k >= n || seg[k] != ':') continue;
    ++k;
    while (k < n && is_key_space(static_cast<unsigned char>(seg[k]))) ++k;
    if (k == n) return std::string(seg.substr(i + 1, j - i - 1));
  }
  return "[" + std::to_string(c) + "]";
}

// ---- codec object and parse operations -------------------------------------------

QueryableJSON::QueryableJSON(std::optional<int64_t> row_group) {
  if (row_group && *row_group < 0) throw std::invalid_argument("row group must be positive");
  row_group_ = row_group && *row_group > 0 ? *row_group : default_row_group;
  stored_streams = {"blocks"};
}

Meta QueryableJSON::read_meta(BytesView meta) {
  Meta m;
  size_t pos;
  std::tie(m.nlines, pos) = keystone::decode_varint(meta, 0);
  if (pos >= meta.size()) truncated("meta");
  m.trailing = static_cast<unsigned char>(meta[pos++]);
  std::tie(m.ncols, pos) = keystone::decode_varint(meta, pos);
  std::tie(m.rg, pos) = keystone::decode_varint(meta, pos);
  std::tie(m.n_struct, pos) = keystone::decode_varint(meta, pos);
  std::tie(m.nrg, pos) = keystone::decode_varint(meta, pos);
  // Fewer type bytes than columns is reported by the index parser, which
  // needs them; trailing bytes are ignored.
  size_t have = std::min<uint64_t>(m.ncols, meta.size() - pos);
  for (size_t i = 0; i < have; ++i) m.coltypes.push_back(static_cast<unsigned char>(meta[pos + i]));
  return m;
}

Json QueryableJSON::meta_json(const Meta& m) {
  Json j = Json::object();
  j["nlines"] = m.nlines;
  j["trailing"] = m.trailing;
  j["ncols"] = m.ncols;
  j["rg"] = m.rg;
  j["n_struct"] = m.n_struct;
  j["nrg"] = m.nrg;
  j["coltypes"] = m.coltypes;
  return j;
}

namespace {

std::vector<std::string> read_framed(BytesView s, const char* what) {
  auto [count, pos] = keystone::decode_varint(s, 0);
  // Each entry takes at least its one-byte length.
  if (count > s.size() - pos) truncated(what);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len;
    std::tie(len, pos) = keystone::decode_varint(s, pos);
    if (len > s.size() - pos) truncated(what);
    out.emplace_back(s.substr(pos, static_cast<size_t>(len)));
    pos += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace

std::vector<std::string> QueryableJSON::parse_template(BytesView templ) { return read_framed(templ, "template"); }

std::vector<std::string> QueryableJSON::parse_paths(BytesView paths) {
  if (paths.empty()) return {};
  return read_framed(paths, "paths");
}

std::vector<std::string> QueryableJSON::field_names(const StreamMap& streams) {
  const Bytes* p = streams.find("paths");
  return p ? parse_paths(*p) : std::vector<std::string>{};
}

std::vector<vq9::BlockEntry> QueryableJSON::read_index(BytesView index, const Meta& m) {
  std::vector<vq9::BlockEntry> out;
  if (m.nrg == 0 || m.ncols == 0) return out;
  // Every entry takes at least one byte: a count beyond the stream is damage,
  // found before anything is allocated for it.
  if (m.ncols > index.size() || m.nrg > index.size() / m.ncols) truncated("index");
  if (m.coltypes.size() < m.ncols) throw vq9::VQ9Error("qjson meta: fewer column types than columns");
  out.reserve(static_cast<size_t>(m.nrg * m.ncols));
  size_t pos = 0;
  uint64_t offset = 0;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    for (uint64_t c = 0; c < m.ncols; ++c) {
      vq9::BlockEntry e;
      std::tie(e.length, pos) = keystone::decode_varint(index, pos);
      const int t = m.coltypes[static_cast<size_t>(c)];
      if (t == vq9::T_INT) {
        int64_t lo, hi;
        std::tie(lo, pos) = keystone::decode_signed_varint(index, pos);
        std::tie(hi, pos) = keystone::decode_signed_varint(index, pos);
        e.zmin = lo;
        e.zmax = hi;
      } else if (t == vq9::T_DEC) {
        if (index.size() - pos < 16) throw vq9::VQ9Error("qjson index: decimal zone map truncated");
        double v[2];
        for (int k = 0; k < 2; ++k) {
          uint64_t u = 0;
          for (int b = 0; b < 8; ++b) u |= uint64_t{static_cast<unsigned char>(index[pos + 8 * k + b])} << (8 * b);
          std::memcpy(&v[k], &u, 8);
        }
        pos += 16;
        e.zmin = v[0];
        e.zmax = v[1];
      }
      e.offset = offset;
      if (e.length > UINT64_MAX - offset) throw vq9::VQ9Error("qjson index: block lengths overflow");
      offset += e.length;
      out.push_back(e);
    }
  }
  return out;
}

Json QueryableJSON::parse_meta(BytesView meta) const { return meta_json(read_meta(meta)); }

std::vector<vq9::BlockEntry> QueryableJSON::parse_index(BytesView index, const Json& meta) const {
  Meta m;
  m.ncols = meta.at("ncols").get<uint64_t>();
  m.nrg = meta.at("nrg").get<uint64_t>();
  for (const auto& t : meta.at("coltypes")) m.coltypes.push_back(t.get<int>());
  return read_index(index, m);
}

Bytes QueryableJSON::block_decompress(BytesView block) const { return columns::block_decompress(block); }

}  // namespace keyloom
