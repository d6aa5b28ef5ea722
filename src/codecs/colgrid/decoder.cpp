// QueryableColumnar::decode: rebuilds the input from the streams alone.

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <memory>

#include "codecs/colgrid/colgrid.h"
#include "codecs/colgrid/format.h"
#include "codecs/colgrid/record.h"
#include "codecs/columns/block.h"
#include "codecs/columns/checksum.h"
#include "common/errors.h"

namespace colgrid {

namespace {

[[noreturn]] void bad(const std::string& what) { throw vq9::VQ9Error("qcolumnar: " + what); }

// Testing len first keeps the subtraction from wrapping, and off + len is never formed, since it
// could overflow. In a stream of 100 bytes, a block of 30 may start at 70 at the latest.
std::string_view slice_block(std::string_view blocks, uint64_t off, uint64_t len) {
  if (len > blocks.size() || off > blocks.size() - len) bad("block outside the blocks stream");
  return blocks.substr(static_cast<size_t>(off), static_cast<size_t>(len));
}

using Group = std::vector<DecodedBlock>;

// The bytes [off, off+len) of the blocks stream; `scratch` may hold them.
using FetchBlock = std::function<std::string_view(uint64_t off, uint64_t len, vq9::ByteBuffer& scratch)>;

// Entries lie group by group, with the columns of a group side by side: with 3 columns, column 1
// of group 2 is entry 7. The one scratch buffer serves each fetch in turn, so a fetched view must
// be used up before the next fetch.
Group decode_group(const FetchBlock& fetch, const std::vector<Entry>& entries, const Meta& m, uint64_t g) {
  Group out;
  out.reserve(static_cast<size_t>(m.ncols));
  const uint64_t cells = m.group_cells(g);
  vq9::ByteBuffer scratch;
  for (uint64_t c = 0; c < m.ncols; ++c) {
    const Entry& e = entries[static_cast<size_t>(g * m.ncols + c)];
    try {
      out.push_back(decode_block(fetch(e.offset, e.length, scratch), true, m.checked()));
      // The writing loop takes the row count from column 0 and indexes every column with it, so
      // all columns must have the same size.
      if (out.back().size() != cells) bad("block cell count does not match its row group");
      // Decoding does not need the bloom filters, but whoever checks a file
      // by decoding it relies on them being checked too.
      if (m.checked() && e.bloom_length > 0) unseal(fetch(e.bloom_offset, e.bloom_length, scratch), "bloom filter");
    } catch (...) {
      rethrow_for_block(c, g);
    }
  }
  return out;
}

// Rebuilds the input into `out`; with `emit`, hands `out` over and clears it
// whenever it passes `flush_at` bytes, so that memory stays bounded.
void decode_impl(const vq9::StreamMap& streams, const FetchBlock& fetch, uint64_t blocks_size,
                 vq9::ThreadPool* own_pool, std::string& out, const std::function<void(std::string_view)>& emit,
                 size_t flush_at) {
  const Meta m = read_meta(streams.at("meta"));
  const std::vector<Entry> entries = read_index(streams.at("index"), m);
  check_blocks_length(entries, blocks_size);
  const std::vector<std::pair<uint8_t, uint64_t>> runs = line_kinds(streams, m);
  uint64_t n_verb = 0;
  for (auto [k, n] : runs)
    if (k == K_VERBATIM) n_verb += n;
  const Bytes* verb_p = streams.find("verbatim");

  // Verbatim lines: "verbatim" split at "\n"; an absent stream is one empty line.
  std::string_view verb = verb_p ? open_stream(*verb_p, m, "verbatim") : std::string_view();
  if (n_verb == 0 && !verb.empty()) bad("verbatim lines without a place");
  size_t vpos = 0;
  uint64_t vtaken = 0;
  // Newlines separate the lines, so n_verb lines hold n_verb - 1 of them and the last runs to the
  // end of the text. For "x\ny" and n_verb 2, the first call returns x and the second finds no
  // newline and returns y. Setting vpos past the end marks the text as used up.
  auto next_verbatim = [&]() -> std::string_view {
    size_t nl = verb.find('\n', vpos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      if (vtaken + 1 != n_verb || vpos > verb.size()) bad("verbatim line count");
      line = verb.substr(vpos);
      vpos = verb.size() + 1;
    } else {
      // A newline after the last expected line means that the stream holds more lines than the
      // kinds announce.
      if (vtaken + 1 >= n_verb) bad("verbatim line count");
      line = verb.substr(vpos, nl - vpos);
      vpos = nl + 1;
    }
    ++vtaken;
    return line;
  };

  // Groups decode on the pool a few ahead of the rows being written.
  WorkerPool* pool = nullptr;
  if (worker_count() > 1 && m.nrg > 1) pool = vq9::spread_pool(own_pool);
  const size_t ahead = pool ? pool->size() + 1 : 1;
  std::deque<std::future<Group>> queued;
  uint64_t next_group = 0;
  // Tops the queue up to its limit in group order, so the front future is always the next group to
  // write and at most that many decoded groups wait in memory.
  auto schedule = [&] {
    while (pool && queued.size() < ahead && next_group < m.nrg) {
      uint64_t g = next_group++;
      queued.push_back(pool->submit([&fetch, &entries, &m, g] { return decode_group(fetch, entries, m, g); }));
    }
  };
  Group cur;
  uint64_t cur_rows = 0, row = 0;
  const std::string& delim = m.delim;

  // Reserves three times the size of the blocks as a guess; the cap keeps the product within 64
  // bits.
  if (!emit) out.reserve(static_cast<size_t>(std::min<uint64_t>(blocks_size, uint64_t(1) << 40) * 3));
  uint64_t line_no = 0;
  try {
    for (auto [kind, count] : runs) {
      for (uint64_t k = 0; k < count; ++k, ++line_no) {
        // The newline goes before every line but the first, so the last line gets none here.
        if (line_no) out += '\n';
        if (emit && out.size() >= flush_at) {
          emit(out);
          out.clear();
        }
        if (kind == K_VERBATIM) {
          out.append(next_verbatim());
          // Verbatim lines advance line_no but not row, as they take no place in a row group.
          continue;
        }
        // Both counters start at 0, so the first structured row loads group 0; later groups load
        // only once a row needs them.
        if (row == cur_rows) {
          if (pool) {
            schedule();
            if (queued.empty()) bad("more rows than row groups");
            // Rethrows here whatever the job threw.
            cur = queued.front().get();
            queued.pop_front();
          } else {
            if (next_group >= m.nrg) bad("more rows than row groups");
            cur = decode_group(fetch, entries, m, next_group++);
          }
          cur_rows = cur.empty() ? 0 : cur[0].size();
          row = 0;
          // Without this check, row 0 would be read from columns that have no cells.
          if (cur_rows == 0) bad("empty row group");
        }
        // Missing cells may only form the tail of a row, and they write no delimiter. With 3
        // columns, a,b comes back as it was when the third cell is flagged missing, while an empty
        // third cell without the flag gives a,b, with its last comma.
        bool ended = false;
        for (uint64_t c = 0; c < m.ncols; ++c) {
          const DecodedBlock& b = cur[c];
          uint8_t f = b.flag(row);
          if (f & F_MISSING) {
            ended = true;
            continue;
          }
          if (ended) bad("cell after a missing cell");
          if (c) out += delim;
          append_field(out, b.cell(row), f & F_QUOTED);
        }
        if (kind == K_ROW_CR) out += '\r';
        ++row;
      }
    }
  } catch (...) {
    // If get() threw, its future is still at the front but no longer valid, and waiting on it
    // would be undefined.
    for (auto& f : queued)  // jobs refer to this frame
      if (f.valid()) f.wait();
    throw;
  }
  if (row != cur_rows || queued.size() || next_group != m.nrg) bad("rows left over");
  if (n_verb && vtaken != n_verb) bad("verbatim line count");
  if (m.trailing) out += '\n';
  if (emit) {
    // Hands over what is left since the last flush, even when that is empty.
    emit(out);
    out.clear();
  }
}

}  // namespace

Bytes QueryableColumnar::decode(const vq9::StreamMap& streams) {
  const Bytes* blocks_p = streams.find("blocks");
  std::string_view blocks = blocks_p ? std::string_view(*blocks_p) : std::string_view();
  // Blocks are views into the stream held in memory, so the scratch buffer stays unused.
  FetchBlock fetch = [blocks](uint64_t off, uint64_t len, vq9::ByteBuffer&) { return slice_block(blocks, off, len); };
  std::string out;
  decode_impl(streams, fetch, blocks.size(), this->pool, out, nullptr, 0);
  return out;
}

void QueryableColumnar::decode_spilled(const vq9::StreamMap& streams, const vq9::ReadBlock& read_block,
                                       uint64_t spilled_size, const std::function<void(std::string_view)>& emit) {
  // With a pool, several jobs can call this at once, so read_block must allow concurrent calls.
  // Each decode_group call brings its own scratch, which owns the bytes behind the returned view.
  FetchBlock fetch = [&read_block, spilled_size](uint64_t off, uint64_t len,
                                                 vq9::ByteBuffer& scratch) -> std::string_view {
    if (len > spilled_size || off > spilled_size - len) bad("block outside the blocks stream");
    scratch = read_block(off, len);
    if (scratch.size() != len) bad("short read of the blocks stream");
    return scratch.view();
  };
  std::string out;
  // Output is handed over in pieces of about 4 MiB; a piece can run over by the line that crossed
  // the limit.
  decode_impl(streams, fetch, spilled_size, this->pool, out, emit, size_t(4) << 20);
}

}  // namespace colgrid
