// The whole-file, framed and verification pipelines.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "vq9/container.h"

namespace vq9 {

struct CompressOptions {
  int preset = 9;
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

// Encodes, packs, proves the packed streams decode back to the input with a
// fresh codec (refusal: ExitRequest{STATUS_REFUSED}, nothing written), builds the raw
// fallback, keeps the smaller (or the queryable one when asked), appends the
// trailer and replaces `output_path` atomically. Returns the bytes written.
uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options = {});

// Bounded-memory queryable encoder (qcolumnar, qjson): the codec encodes in
// passes holding one row group at a time; the packed streams are proven
// against the input before the container is written. Never falls back to raw.
uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, int preset = 9,
                                      const std::string& delimiter = ",", int backend = B_XZ,
                                      std::optional<int64_t> row_group = std::nullopt);

// Restores any container kind; the output replaces `output_path` only after
// the trailer digest matched (a bundle extracts into the folder `output_path`).
void decompress(const std::string& input_path, const std::string& output_path);

struct VerifyOptions {
  std::optional<std::string> template_csv;
  int preset = 9;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  bool quote_aware = false;
};

// Round-trip report; true when exact, else ExitRequest{STATUS_REFUSED} after the report.
bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& options = {});

struct StreamOptions {
  int preset = 9;
  int64_t chunk_lines = 500000;
  std::string delimiter = ",";
  bool quote_aware = false;
  int backend = B_XZ;
  std::optional<std::string> label;
};

// Framed container: chunks of whole lines, each encoded and checked on its
// own. Reads `input_path` (or `*input` when given, left open). The file is
// written beside the target and renamed over it only when every chunk passed.
uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& options = {}, std::istream* input = nullptr);

// Decodes a framed container (without its trailer) to `output_path`; the
// output replaces the target only after the digest matched. A framed
// container without its digest is refused.
void decompress_stream(BytesView blob, const std::string& output_path, const std::optional<Bytes>& expected);

// The line splitter of the framed encoder: the chunk's lines without their
// line feeds, and whether the chunk ended with one.
std::pair<std::vector<std::string>, bool> chunk_to_lines(BytesView chunk);

// Pulls chunks of up to `chunk_lines` whole lines (at least one line each).
class LineChunker {
 public:
  LineChunker(std::istream& in, int64_t chunk_lines) : in_(in), chunk_lines_(chunk_lines < 1 ? 1 : chunk_lines) {}
  // The next chunk; false at the end of the input (an empty input gives none).
  bool next(Bytes& chunk);

 private:
  std::istream& in_;
  int64_t chunk_lines_;
  Bytes buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace vq9
