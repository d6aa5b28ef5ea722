// The codec protocol: how the pipeline talks to every domain codec.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/arriving.h"
#include "common/bytes.h"

namespace vq9 {

class ThreadPool;

using Json = nlohmann::ordered_json;

struct EncodeResult {
  StreamMap streams;
  Json stats = Json::object();
  Bytes data;  // exactly the bytes that were encoded
};

struct LinesResult {
  StreamMap streams;
  Json stats = Json::object();
};

// The piece size of the codecs that hand out their decoded output in pieces.
inline constexpr size_t DECODE_PIECE = size_t{1} << 20;

// encode()'s result for a codec that encodes a whole file held in memory:
// `encode_bytes(data)` makes the (streams, stats) of the file's bytes.
template <typename EncodeBytes>
EncodeResult encode_whole_file(Bytes data, EncodeBytes encode_bytes) {
  EncodeResult res;
  res.data = std::move(data);
  auto [streams, stats] = encode_bytes(res.data);
  res.streams = std::move(streams);
  res.stats = std::move(stats);
  return res;
}

class Codec {
 public:
  virtual ~Codec() = default;

  // Encodes the file (or its first `max_lines` lines).
  virtual EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) = 0;
  // Rebuilds the encoded bytes from the streams alone.
  virtual Bytes decode(const StreamMap& streams) = 0;
  // The bytes decode() rebuilds, handed to `emit` in order as pieces whose
  // concatenation is decode()'s result; a failure may come after some pieces
  // went out. Codecs that build their output line by line override it to hold
  // one piece at a time.
  virtual void decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) { emit(decode(streams)); }

  // The name of a stream that decode reads once, front to back, so that it
  // can be handed over in pieces as they are decompressed (decode_fed);
  // empty when there is none.
  virtual std::string fed_stream() const { return {}; }
  // The size of the pieces decode_fed is handed.
  size_t fed_piece = DECODE_PIECE;
  // decode_to with the stream fed_stream() left out of `streams`: each call
  // of `feed` sets the stream's next piece and returns false at its end.
  virtual void decode_fed(const StreamMap& /*streams*/, const std::function<bool(Bytes&)>& /*feed*/,
                          const std::function<void(Bytes&&)>& /*emit*/) {
    throw std::logic_error("codec reads no stream in pieces");
  }

  // Names of streams decode reads front to back (a stream of columns: each
  // column front to back), so that it can begin while they are still being
  // decompressed (decode_arriving); empty when there are none.
  virtual std::vector<std::string> arriving_streams() const { return {}; }
  // decode_to with the streams `arriving` finds left out of `streams`: their
  // bytes arrive while decode reads them.
  virtual void decode_arriving(const StreamMap& /*streams*/, const ArrivingStreams& /*arriving*/,
                               const std::function<void(Bytes&&)>& /*emit*/) {
    throw std::logic_error("codec reads no arriving streams");
  }

  // Line codecs: one chunk of ISO-8859-1 lines without their line feeds.
  virtual bool has_encode_lines() const { return false; }
  virtual LinesResult encode_lines(const std::vector<std::string>& /*lines*/, bool /*trailing_nl*/) {
    throw std::logic_error("codec has no encode_lines");
  }

  // Streams to store without back-end compression; read after encode returns.
  std::vector<std::string> stored_streams;
  // Every stream name decode may read, for codecs whose names are fixed;
  // empty when any name may be read. A container holding another name is
  // refused before any stream is decompressed.
  std::vector<std::string> read_streams;
  // The size at which decode_to hands out a piece, for codecs that build
  // their output in pieces (each piece ends at the first line end at or past
  // it).
  size_t decode_piece = DECODE_PIECE;
  // Compressor choice for column blocks of queryable codecs ("auto" or "zstd").
  std::string block_backend = "auto";
  // The pool a codec that spreads its work over threads runs it on; nullptr:
  // default_pool() (common/thread_pool.h).
  ThreadPool* pool = nullptr;
};

}  // namespace vq9
