/*
 * Turns a preset and a back-end name into BlockOptions and passes cells joined by line feeds to
 * encode_block, one payload at a time or across a pool. make_pool decides whether threads are
 * worth starting, and compress_many takes its null result as the request to work serially on the
 * calling thread.
 */
#include "codecs/columns/blocks.h"

#include <future>
#include <stdexcept>

#include "codecs/columns/block.h"

namespace columns {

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
  // Checked before anything else, so a bad preset or back-end throws even when payloads is empty.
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
  // Every future is waited for before the first error is rethrown, because the tasks hold
  // references into payloads, which the caller may free once this function exits.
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

}  // namespace columns
