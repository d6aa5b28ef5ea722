// Pieces the delimited-table codec's source files share; not an interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/thread_pool.h"

#include "codecs/tabula/tabula.h"

namespace tabula {

// Parses lines into fields without copying where it can: cells are views of
// the line, or of the parser's scratch buffer for quoted fields that held
// doubled quotes. The views stay valid until the next parse.
class RowParser {
 public:
  // Throws std::invalid_argument "empty separator" for an empty delimiter in
  // the plain syntax.
  RowParser(std::string delimiter, bool quote_aware);

  // The row syntax: false for a verbatim line.
  bool parse(std::string_view line);
  // The quote-aware field scan alone (no write-back check).
  bool parse_quoted(std::string_view line);

  std::vector<std::string_view> cells;
  std::vector<uint8_t> quoted;

 private:
  void split_plain(std::string_view line);
  bool writes_back(std::string_view line) const;

  std::string delim_;
  bool quote_aware_;
  std::string scratch_;
};

// The field as written: quoted ones in double quotes with inner quotes doubled.
void append_serialized_field(std::string& out, std::string_view content, bool quoted);

// A column's quoted flags as they are gathered: the LSB-first bitmap and counts.
struct QuoteFlags {
  Bytes bits;
  size_t n = 0;
  size_t nquoted = 0;
  void add(bool q);
  // Mode 0 (none), 1 (all) or 2 with the bitmap.
  void emit(Bytes& quotemodes, Bytes& quotebits) const;
};

// Runs fn(0) .. fn(n - 1), on the shared pool when `parallel` and there is
// more than one job; the first exception thrown by a job is rethrown.
template <typename F>
void parallel_for(size_t n, bool parallel, F&& fn) {
  vq9::parallel_for(vq9::default_pool(), n, parallel ? vq9::worker_count() : 1,
                    [&fn](size_t i) { fn(i); });
}

}  // namespace tabula
