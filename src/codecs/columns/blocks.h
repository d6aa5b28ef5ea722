// Column blocks as the codecs use them: a block from cells joined by "\n",
// its plain bytes back, and many blocks at once on a thread pool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codecs/columns/block.h"
#include "common/queryable.h"
#include "common/thread_pool.h"

namespace columns {

using vq9::Bytes;
using vq9::BytesView;
using vq9::T_DEC;
using vq9::T_INT;
using vq9::T_TEXT;
using WorkerPool = vq9::ThreadPool;
using vq9::worker_count;

// The block options of a preset (0..9) and a back-end ("auto" or "zstd");
// std::invalid_argument for anything else.
BlockOptions block_options(int preset, const std::string& backend);

// One self-describing block from cells joined by "\n". `backend` is "auto"
// (per block the smaller of Zstandard and LZMA2) or "zstd"; `preset` 0..9.
// The same payload, preset and back-end always give the same bytes.
Bytes block_compress(BytesView data, int preset, const std::string& backend);
// The plain bytes of a block (cells joined by "\n"); vq9::VQ9Error when the
// block is malformed.
Bytes block_decompress(BytesView block);

// A worker pool for `nblocks` blocks, or nullptr when one thread is enough
// (fewer than two blocks or one worker). Size: worker_count(), at most nblocks.
std::unique_ptr<WorkerPool> make_pool(size_t nblocks);
// block_compress of every payload, in order, spread over the pool when given.
std::vector<Bytes> compress_many(const std::vector<Bytes>& payloads, int preset, WorkerPool* pool,
                                 const std::string& backend);

}  // namespace columns
