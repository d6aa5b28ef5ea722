// The size table of the structure-aware encoding against the general-purpose
// compressors: gzip -9, bzip2 -9, xz -9, zstd -19 and brotli q11.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/settings.h"
#include "common/sink.h"

namespace vq9 {

// The assertion failure of a benchmark whose encoding does not decode back.
class BenchAssertion : public std::logic_error, public Error {
 public:
  explicit BenchAssertion(const std::string& message) : std::logic_error(message), Error(ErrorCode::kFailed) {}
  std::string kind() const override { return "AssertionError"; }
};

struct BenchOptions {
  std::optional<std::string> template_csv;
  int preset = vq9::DEFAULT_PRESET;
  std::optional<int64_t> max_lines;
  std::string delimiter = ",";
  bool quote_aware = false;
};

struct BenchRow {
  std::string name;
  uint64_t size = 0;
};

// Encoded sizes of `data` by each competitor, counted without keeping the output.
uint64_t gzip_size(BytesView data, int level = 9);
uint64_t bzip2_size(BytesView data, int block_size_100k = 9);
uint64_t xz_size(BytesView data, int preset);
uint64_t zstd_size(BytesView data, int level = 19);
uint64_t brotli_size(BytesView data, int quality = 11, int lgwin = 22);

// The competitor rows in the order they are made (gzip, bzip2, xz, zstd, brotli).
std::vector<BenchRow> competitor_rows(BytesView raw);

// The report: title, original size, header, rule and one line per row ordered
// by size (stable). `vq9_size` names the row shown with "--".
void print_bench_report(Sink& out, const std::string& domain, const std::string& input_path,
                        std::optional<int64_t> max_lines, uint64_t n_raw, const std::vector<BenchRow>& rows);

// Encodes the input with the domain's codec, proves the packed streams decode
// to the encoded bytes (else BenchAssertion "VQ-9 not lossless -- aborting
// bench", nothing reported) and reports the table on `sink`.
void bench(const std::string& domain, const std::string& input_path, const BenchOptions& options, Sink& sink);

}  // namespace vq9
