// The decoder and the block query of the queryable JSON codec.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "codecs/colgrid/colgrid.h"
#include "codecs/columns/block.h"
#include "codecs/columns/block_predicates.h"
#include "codecs/columns/numeric.h"
#include "codecs/keyloom/keyloom.h"
#include "common/errors.h"
#include "common/utf8.h"

namespace keyloom {

namespace {

using columns::DecodedBlock;
using columns::NormPredicate;
using Tag = NormPredicate::Tag;

[[noreturn]] void bad(const std::string& what) { throw vq9::VQ9Error("qjson: " + what); }

std::string_view block_bytes(std::string_view blocks, const vq9::BlockEntry& e) {
  if (e.length > blocks.size() || e.offset > blocks.size() - e.length) bad("block outside the blocks stream");
  return blocks.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.length));
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// The value of a JSON string cell as UTF-8 bytes (escapes resolved, a
// surrogate pair joined, other bytes kept as they stand); false when the
// cell is not one well-formed JSON string.
bool json_string_value(std::string_view cell, std::string& out) {
  out.clear();
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') return false;
  const std::string_view in = cell.substr(1, cell.size() - 2);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) return false;
    switch (in[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int u = hex4(in, i + 1);
        if (u < 0) return false;
        i += 4;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < in.size() && in[i + 1] == '\\' && in[i + 2] == 'u') {
          int lo = hex4(in, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            i += 6;
          }
        }
        vq9::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

Bytes QueryableJSON::decode(const StreamMap& streams) {
  Bytes whole;
  decode_pieces(streams, SIZE_MAX, [&whole](Bytes&& piece) { whole = std::move(piece); });
  return whole;
}

void QueryableJSON::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  decode_pieces(streams, decode_piece, emit);
}

void QueryableJSON::decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit) {
  const Meta m = read_meta(streams.at("meta"));
  const std::vector<std::string> segs = parse_template(streams.at("template"));
  const std::vector<vq9::BlockEntry> entries = read_index(streams.at("index"), m);
  const std::string_view blocks = streams.at("blocks");
  const std::string_view verbatim = streams.at("verbatim");
  const std::string_view modes = streams.at("row_modes");
  const size_t ncols = static_cast<size_t>(m.ncols);
  if (!entries.empty() && segs.size() < ncols + 1) bad("template has fewer segments than columns + 1");

  Bytes out;
  uint64_t emitted = 0;  // bytes already handed to `emit`, never over max_output
  std::vector<DecodedBlock> dec(ncols);
  uint64_t g = 0;
  size_t row = 0, rows = 0;
  auto load_group = [&] {
    for (size_t c = 0; c < ncols; ++c)
      columns::decode_block_into(block_bytes(blocks, entries[static_cast<size_t>(g * m.ncols + c)]), true, dec[c],
                                 true);
    rows = ncols ? dec[0].size() : 0;
    for (size_t c = 1; c < ncols; ++c)
      if (dec[c].size() != rows) bad("inconsistent cell counts within a row group");
    row = 0;
    ++g;
  };
  size_t vpos = 0;  // start of the next verbatim line; npos once all are taken
  uint64_t vused = 0;
  for (size_t k = 0; k < modes.size(); ++k) {
    if (out.size() >= piece) {
      emitted += out.size();
      emit(std::move(out));
      out = Bytes();
    }
    if (k) out += '\n';
    if (modes[k] == '\x01') {
      while (row == rows) {
        if (g >= m.nrg) bad("row modes ask for more structured rows than stored");
        load_group();
      }
      for (size_t c = 0; c < ncols; ++c) {
        out += segs[c];
        out += dec[c].cell(row);
      }
      out += segs[ncols];
      ++row;
    } else {
      if (vpos == std::string_view::npos) bad("row modes ask for more verbatim lines than stored");
      size_t nl = verbatim.find('\n', vpos);
      out += verbatim.substr(vpos, nl == std::string_view::npos ? std::string_view::npos : nl - vpos);
      vpos = nl == std::string_view::npos ? std::string_view::npos : nl + 1;
      ++vused;
    }
    if (out.size() > max_output - emitted) bad("decoded output exceeds the ceiling");
  }
  // Every stored line has its place: leftovers mean the streams disagree.
  if (row < rows || (g < m.nrg && ncols > 0)) bad("structured rows left that the row modes never use");
  if (vpos != std::string_view::npos && !(vused == 0 && verbatim.empty()))
    bad("verbatim lines left that the row modes never use");
  if (m.trailing != 0) out += '\n';
  emit(std::move(out));
}

namespace {

// Narrows `mask` to the cells whose numeric value lies in [flo, fhi]; a cell
// that is not a number fails the query (std::invalid_argument).
void apply_frange(const DecodedBlock& b, const NormPredicate& p, std::vector<uint8_t>& mask) {
  std::string scratch;
  for (size_t i = 0; i < b.size(); ++i) {
    if (!mask[i]) continue;
    double v;
    if (b.method == columns::M_INT && b.is_num(i)) {
      v = static_cast<double>(b.ivals[i]);
    } else if (b.method == columns::M_DEC && b.is_num(i) && std::abs(b.ivals[i]) < (int64_t{1} << 53)) {
      // Exact: both operands are exact doubles and the quotient is rounded once.
      v = static_cast<double>(b.ivals[i]) / static_cast<double>(columns::pow10_i64(b.scales[i]));
    } else {
      v = columns::as_float(b.cell_text(i, scratch));
    }
    mask[i] = v >= p.flo && v <= p.fhi;
  }
}

// The cell equals the value as it stands, without its CSV-style quotes, or as
// the value of a JSON string.
bool cell_equals(std::string_view cell, const std::string& want, std::string& scratch) {
  if (cell == want) return true;
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
    if (colgrid::unquote(cell) == want) return true;
    if (json_string_value(cell, scratch) && scratch == want) return true;
  }
  return false;
}

void apply_equal(const DecodedBlock& b, const NormPredicate& p, std::vector<uint8_t>& mask) {
  std::string scratch, text;
  if (b.method == columns::M_DICT) {
    std::vector<uint8_t> hit(b.dict.size());
    for (size_t k = 0; k < b.dict.size(); ++k) hit[k] = cell_equals(b.dict_entry(k), p.value, scratch);
    for (size_t i = 0; i < b.size(); ++i)
      if (mask[i]) mask[i] = b.codes[i] < hit.size() && hit[b.codes[i]];
    return;
  }
  for (size_t i = 0; i < b.size(); ++i)
    if (mask[i]) mask[i] = cell_equals(b.cell_text(i, text), p.value, scratch);
}

}  // namespace

vq9::QueryResult QueryableJSON::query(const StreamMap& streams, const vq9::PredicateMap& where,
                                      const vq9::Projection& select, const vq9::ReadBlock& read_block) {
  const Meta m = read_meta(streams.at("meta"));
  const std::vector<vq9::BlockEntry> entries = read_index(streams.at("index"), m);
  const Bytes* blocks_p = streams.find("blocks");
  const std::string_view blocks = blocks_p ? std::string_view(*blocks_p) : std::string_view();
  const size_t ncols = static_cast<size_t>(m.ncols);
  std::vector<int> coltypes = m.coltypes;
  coltypes.resize(std::min(coltypes.size(), ncols));
  const columns::NormPredicates preds = columns::norm_block_predicates(where, coltypes, field_names(streams));

  std::vector<size_t> proj;
  if (select) {
    for (int64_t c : *select) {
      if (c < 0 || static_cast<uint64_t>(c) >= m.ncols)
        throw std::out_of_range("qjson: column index " + std::to_string(c) + " out of range (" +
                                std::to_string(m.ncols) + " columns)");
      proj.push_back(static_cast<size_t>(c));
    }
  } else {
    for (size_t c = 0; c < ncols; ++c) proj.push_back(c);
  }
  std::vector<size_t> needed = proj;
  for (const auto& pr : preds) needed.push_back(static_cast<size_t>(pr.first));
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  auto pos_of = [&](size_t c) {
    return static_cast<size_t>(std::lower_bound(needed.begin(), needed.end(), c) - needed.begin());
  };

  vq9::QueryResult res;
  uint64_t scanned = 0, blocks_read = 0, bytes_read = 0;
  std::vector<vq9::ResultColumn> columns(proj.size());
  size_t nrows = 0;
  std::vector<DecodedBlock> dec(needed.size());
  std::vector<uint8_t> mask;
  Bytes fetched;
  for (uint64_t g = 0; g < m.nrg; ++g) {
    auto entry = [&](size_t c) -> const vq9::BlockEntry& { return entries[static_cast<size_t>(g * m.ncols + c)]; };
    bool skip = false;
    for (const auto& [c, p] : preds) {
      const vq9::BlockEntry& e = entry(static_cast<size_t>(c));
      if (p.tag == Tag::Range) {
        if (const auto* lo = std::get_if<int64_t>(&e.zmin)) {
          if (std::get<int64_t>(e.zmax) < p.ilo || *lo > p.ihi) skip = true;
        }
      } else if (p.tag == Tag::FRange) {
        if (const auto* lo = std::get_if<double>(&e.zmin)) {
          if (std::get<double>(e.zmax) < p.flo || *lo > p.fhi) skip = true;
        }
      }
      if (skip) break;
    }
    if (skip) continue;
    ++scanned;
    for (size_t k = 0; k < needed.size(); ++k) {
      const vq9::BlockEntry& e = entry(needed[k]);
      std::string_view raw;
      if (read_block) {
        fetched = read_block(e.offset, e.length);
        if (fetched.size() != e.length) bad("short block read");
        raw = fetched;
      } else {
        raw = block_bytes(blocks, e);
      }
      bytes_read += e.length;
      ++blocks_read;
      columns::decode_block_into(raw, false, dec[k], true);
    }
    const size_t n = needed.empty() ? 0 : dec[0].size();
    for (size_t k = 1; k < needed.size(); ++k)
      if (dec[k].size() != n) bad("inconsistent cell counts within a row group");
    mask.assign(n, 1);
    for (const auto& [c, p] : preds) {
      const DecodedBlock& b = dec[pos_of(static_cast<size_t>(c))];
      if (p.tag == Tag::Range)
        columns::apply(b, p, mask);
      else if (p.tag == Tag::FRange)
        apply_frange(b, p, mask);
      else
        apply_equal(b, p, mask);
    }
    // The matching cells, column by column: one chunk per projected column
    // and row group, without a string per cell.
    size_t matched = 0;
    for (size_t i = 0; i < n; ++i) matched += mask[i] != 0;
    if (matched == 0) continue;
    nrows += matched;
    for (size_t k = 0; k < proj.size(); ++k) {
      const DecodedBlock& b = dec[pos_of(proj[k])];
      vq9::ResultColumn::Chunk chunk;
      chunk.ends.reserve(matched);
      for (size_t i = 0; i < n; ++i) {
        if (!mask[i]) continue;
        b.append_cell(i, chunk.text);
        if (chunk.text.size() > UINT32_MAX) bad("result chunk too large");
        chunk.ends.push_back(static_cast<uint32_t>(chunk.text.size()));
      }
      columns[k].append(std::move(chunk));
    }
  }
  res.rows = vq9::ResultRows(std::move(columns), nrows);
  res.set_scan_stats(scanned, m.nrg, blocks_read, bytes_read, blocks.size());
  return res;
}

}  // namespace keyloom
