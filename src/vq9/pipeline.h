// The whole-file, framed and verification pipelines.
#pragma once

#include <cstdint>
#include <future>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/settings.h"
#include "common/sink.h"
#include "common/thread_pool.h"
#include "vq9/codec_table.h"
#include "vq9/container.h"
#include "vq9/streamset.h"

namespace vq9 {

struct CompressOptions {
  int preset = vq9::DEFAULT_PRESET;
  std::optional<std::string> template_csv;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  bool quote_aware = false;
  int backend = B_XZ;
  std::optional<int64_t> row_group;
  bool bloom = false;
  bool quiet = false;
  bool keep_queryable = false;
  std::string block_backend = "auto";
  std::optional<bool> header;  // qcolumnar: the first line is a header (nullopt: detected)
};

// The raw candidate of an input: its bytes through a back-end, compressed on
// the shared pool from construction on when a pool thread is free to take it,
// else by the first thread that asks for the payload (on a pool thread always
// so; with `start` false only ever so). Dying waits for a compression that
// has started.
class RawCandidate {
 public:
  RawCandidate(Bytes data, int backend, int preset, bool start = true);
  ~RawCandidate();
  RawCandidate(const RawCandidate&) = delete;
  RawCandidate& operator=(const RawCandidate&) = delete;

  const Bytes& data() const { return data_; }
  // True when payload() is backend_compress(data, backend, preset).
  bool makes(BytesView data, int backend, int preset) const;
  // The compressed bytes (waits for them; a failure of the job is rethrown).
  const Bytes& payload();
  // True once the compressed bytes are being made or are made.
  bool started() const { return job_.taken(); }

 private:
  Bytes data_;
  int backend_;
  int preset_;
  AheadJob<Bytes> job_;
};

// Work already done on an input, for compress to take over instead of doing
// it again: the raw candidate of the whole input, and the automatic choice's
// trial of the chosen codec when its sample was the whole input. Each part
// records the settings that made it and is taken only where the settings
// compress is asked for make the same bytes.
struct PriorWork {
  std::shared_ptr<RawCandidate> raw;

  std::string domain;
  CodecOptions codec_options;    // what `codec` was made with
  std::unique_ptr<Codec> codec;  // the codec that encoded (its stored_streams); nullptr: no encode
  EncodeResult enc;              // codec->encode(input_path) without a line limit
  std::optional<Packed> packed;  // pack(enc.streams, packed_preset, packed_backend, codec->stored_streams)
  int packed_backend = B_XZ;
  int packed_preset = vq9::DEFAULT_PRESET;
};

// The operations below report on `sink`: their summaries as lines, and a
// refusal as its line followed by a Refusal error (nothing written).

// Encodes, packs, proves the packed streams decode back to the input with a
// fresh codec (else the refusal), builds the raw fallback, keeps the smaller
// (or the queryable one when asked), appends the trailer and replaces
// `output_path` atomically. Returns the bytes written. `prior`, when given,
// is work done on `input_path` that is taken over (moved out) where it
// matches `domain` and `options`; the bytes written are those made without it.
uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options, Sink& sink, PriorWork* prior = nullptr);

// Bounded-memory queryable encoder (qcolumnar, qjson): the codec encodes in
// passes holding one row group at a time; the packed streams are proven
// against the input before the container is written. Never falls back to raw.
// `block_backend` is the codec's block back-end ("auto" or "zstd").
uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, int preset, const std::string& delimiter,
                                      int backend, std::optional<int64_t> row_group, Sink& sink,
                                      const std::string& block_backend = "auto");

// Restores a bundle (codec id 12) at `path` into the folder `outdir` and
// returns the written paths. The bundle module installs it; until then
// decompress refuses bundles as a codec this build lacks.
using BundleExtractor = std::vector<std::string> (*)(const std::string& path, const std::string& outdir, Sink& sink);
void set_bundle_extractor(BundleExtractor extractor);

// Restores any container kind; the output replaces `output_path` only after
// the trailer digest matched (a bundle extracts into the folder `output_path`).
void decompress(const std::string& input_path, const std::string& output_path, Sink& sink);

struct VerifyOptions {
  std::optional<std::string> template_csv;
  int preset = vq9::DEFAULT_PRESET;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  bool quote_aware = false;
};

// Round-trip report; true when exact, else a Refusal after the report.
bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& options, Sink& sink);

// The byte budget of one framed chunk: a chunk of lines closes early when the
// next line would take it past this, and a line longer than this goes out in
// raw frames of at most this many bytes as it is read. It also bounds the
// memory of the framed encoder: the xz encoder of a chunk fits its tables to
// the chunk's size, and at 32 MiB the whole encoder stays below what `xz -9`
// takes on a large file.
inline constexpr int64_t DEFAULT_CHUNK_BYTES = int64_t{32} << 20;

struct StreamOptions {
  int preset = vq9::DEFAULT_PRESET;
  int64_t chunk_lines = 500000;
  int64_t chunk_bytes = DEFAULT_CHUNK_BYTES;
  std::string delimiter = ",";
  bool quote_aware = false;
  int backend = B_XZ;
  std::optional<std::string> label;
};

// Framed container: chunks of whole lines, each encoded and checked on its
// own; memory is bounded by `chunk_bytes` whatever the input's line lengths
// (see LineChunker). Reads `input_path` (or `*input` when given, left open). The file is
// written beside the target and renamed over it only when every chunk passed.
uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& options, Sink& sink, std::istream* input = nullptr);

// Decodes a framed container (without its trailer) to `output_path`; the
// output replaces the target only after the digest matched. A framed
// container without its digest is refused.
void decompress_stream(BytesView blob, const std::string& output_path, const std::optional<Bytes>& expected,
                       Sink& sink);

// The line splitter of the framed encoder: the chunk's lines without their
// line feeds, and whether the chunk ended with one.
std::pair<std::vector<std::string>, bool> chunk_to_lines(BytesView chunk);

// Pulls the input apart into pieces whose concatenation is the input: chunks
// of up to `chunk_lines` whole lines (at least one line each) and at most
// `chunk_bytes` bytes, and, for a line longer than `chunk_bytes`, slices of it
// of at most `chunk_bytes` bytes each, handed out as they are read (the last
// slice ends with the line's line feed, if it has one). Holds at most about
// `chunk_bytes` plus one read of input at a time.
class LineChunker {
 public:
  LineChunker(std::istream& in, int64_t chunk_lines, int64_t chunk_bytes = DEFAULT_CHUNK_BYTES)
      : in_(in),
        chunk_lines_(chunk_lines < 1 ? 1 : chunk_lines),
        chunk_bytes_(chunk_bytes < 1 ? 1 : static_cast<size_t>(chunk_bytes)) {}
  // The next piece; false at the end of the input (an empty input gives
  // none). `whole` (when given) is set for a chunk of whole lines and cleared
  // for a slice of an over-long line.
  bool next(Bytes& chunk, bool* whole = nullptr);

 private:
  // Reads more input onto the buffer; false at the end of the input.
  bool fill();
  // Hands out the next slice of an over-long line; false when the line was
  // already complete.
  bool next_slice(Bytes& chunk);

  std::istream& in_;
  int64_t chunk_lines_;
  size_t chunk_bytes_;
  Bytes buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool in_long_line_ = false;
};

}  // namespace vq9
