// RangeReader: one queryable container (qcolumnar or qjson) on local disk,
// read by byte ranges. Opening reads the stream directory and every stream
// before "blocks" (meta, index and the small streams); a scan then reads only
// the blocks its predicates and projection touch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/queryable.h"
#include "query/byte_source.h"
#include "query/lectern.h"

namespace slicer {

using lectern::NotQueryable;
using lectern::UnknownColumn;

class RangeReader {
 public:
  // FileError for a missing or unreadable path; NotQueryable when the file
  // does not start with the container magic ("'<path>' is not an VQ-9 file")
  // or carries another codec ("... is not a queryable (qcolumnar/qjson)
  // file"); VQ9Error or the codec's parse errors for malformed content.
  explicit RangeReader(const std::string& path);
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  const std::string& path() const { return path_; }
  // The codec's domain.
  const std::string& kind() const { return head_.kind; }
  uint64_t file_size() const { return file_size_; }
  const vq9::Json& meta() const { return head_.meta; }
  const std::vector<vq9::BlockEntry>& entries() const { return head_.entries; }
  int64_t ncols() const { return head_.ncols; }

  // The names the codec stores (a JSON codec's field names), else the first
  // cell of each column in row group 0 (reads those blocks once); nothing
  // when there is no row group.
  std::optional<std::vector<std::string>> column_names();
  // A decimal index text ("3", one optional "-"), a column name (exact), or
  // "c"/"C" followed by an index. The index must name a column:
  // UnknownColumn "unknown column/field '<ref>'" otherwise.
  int64_t resolve(const std::string& col);
  // The type code (T_TEXT, T_INT, T_DEC) of the column `col` resolves to.
  int coltype(const std::string& col);

  // Conditions keyed by column reference, applied together (several on one
  // column intersect); `select` nullopt = every column. Unknown references
  // fail before any block is read. Stats add "total_block_bytes",
  // "file_size", "file_bytes_read" and "block_bytes_read".
  vq9::QueryResult scan(const std::vector<std::pair<std::string, vq9::Predicate>>& where = {},
                        const std::optional<std::vector<std::string>>& select = std::nullopt);
  // The same with resolved column indices.
  vq9::QueryResult scan_indices(const vq9::PredicateMap& where, const vq9::Projection& select);

  void close();

 private:
  std::string path_;
  std::unique_ptr<FileSource> source_;
  uint64_t file_size_ = 0;
  QueryableHead head_;
  std::optional<std::optional<std::vector<std::string>>> names_;  // cached column_names()
};

}  // namespace slicer
