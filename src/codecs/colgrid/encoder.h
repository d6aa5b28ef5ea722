// The two passes that turn delimited lines into qcolumnar streams: an
// analysis pass (column count, header, column types, row-group size) and a
// build pass that fills one row group at a time and compresses its blocks on
// the worker pool. encode() and encode_streaming() both run them, over bytes
// in memory and over the file, so they give the same streams.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "codecs/columns/block.h"
#include "codecs/columns/lines.h"
#include "common/codec.h"
#include "common/thread_pool.h"

namespace colgrid {

using namespace columns;

struct EncoderConfig {
  std::string delim = ",";
  bool quote_aware = false;
  bool bloom = false;
  std::optional<int64_t> row_group;  // nullopt or 0: chosen from the data
  std::optional<bool> header;        // whether the first line is a header; nullopt: detected
  BlockOptions block;
  vq9::ThreadPool* pool = nullptr;  // block work; nullptr: the default pool
  // When set, the bytes of the "blocks" stream go here in order as they are
  // made, and the result has no "blocks" stream: memory stays bounded by a
  // few row groups whatever the input size.
  std::function<void(std::string_view)> block_sink;
};

// `open` starts a new read of the input from its beginning at every call.
vq9::LinesResult encode_source(const std::function<LineStream()>& open, const EncoderConfig& cfg);

}  // namespace colgrid
