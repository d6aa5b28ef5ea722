// Lectern: one queryable container (qcolumnar or qjson) read whole into
// memory, with column resolution by index or name and predicate scans that
// decode only the blocks a query touches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/queryable.h"

namespace lectern {

using vq9::Bytes;
using vq9::Json;

// The file is not a queryable container. Deliberately not an invalid-value
// error: front ends report it as "not queryable".
class NotQueryable : public vq9::NamedError {
 public:
  explicit NotQueryable(const std::string& message) : vq9::NamedError("NotQueryable", message, vq9::ErrorCode::kNotQueryable) {}
};

// A column reference that matches no column (a lookup error).
class UnknownColumn : public vq9::KeyError {
 public:
  explicit UnknownColumn(const std::string& message) : vq9::KeyError(message, vq9::ErrorCode::kUnknownColumn) {}
};

class Lectern {
 public:
  // Reads the whole file. NotQueryable for a file shorter than 5 bytes, with
  // another magic, or with the id of a codec that is not queried in place
  // (only qcolumnar 7 and qjson 8 are).
  explicit Lectern(const std::string& path);
  // The same over the container's bytes already read; `path` only names the
  // file in messages.
  Lectern(const std::string& path, Bytes blob);

  // An index text ("3", "-1") or a column name looked up exactly.
  int64_t resolve(const std::string& col) const;
  // Column names, or nothing when the container has none.
  std::optional<std::vector<std::string>> column_names() const;
  // kind, rows, structured, columns, coltypes ("int"/"dec"/"text"),
  // row_groups, row_group, compressed_block_bytes, then fields (qjson) or
  // delimiter (qcolumnar).
  Json schema() const;
  vq9::QueryResult scan(const vq9::PredicateMap& where = {}, const vq9::Projection& select = std::nullopt) const;
  // qjson: the JSON field name of each column; qcolumnar: nothing.
  std::optional<std::vector<std::string>> fields() const;
  // An integer column's (smallest zone minimum, largest zone maximum) over
  // every row group, from the zone maps alone; nothing for a decimal or text
  // column, a container without row groups, or zones without bounds.
  // std::out_of_range for an index outside the columns (negative included).
  std::optional<std::pair<int64_t, int64_t>> column_bounds(int64_t col) const;
  // True when an integer column's zones never step back: each row group's
  // minimum is at least the previous group's maximum, so a range on the
  // column touches one run of consecutive row groups. False for other
  // columns, a container without row groups, or a zone without a minimum.
  // std::out_of_range as column_bounds.
  bool is_monotonic(int64_t col) const;
  // scan() with the inclusive range [lo, hi] on `col`; its stats gain
  // "monotonic" (is_monotonic(col)) as their last key.
  vq9::QueryResult time_range(int64_t col, const vq9::Bound& lo, const vq9::Bound& hi,
                              const vq9::Projection& select = std::nullopt) const;

  const std::string& path() const { return path_; }
  const std::string& kind() const { return kind_; }
  const Json& meta() const { return meta_; }
  const std::vector<vq9::BlockEntry>& index() const { return index_; }
  const vq9::StreamMap& streams() const { return streams_; }

 private:
  std::string path_;
  std::string kind_;
  vq9::StreamMap streams_;
  std::unique_ptr<vq9::QueryableCodec> codec_;
  Json meta_;
  std::vector<vq9::BlockEntry> index_;

  // The zones of integer column `col`, one per row group; nothing when the
  // column is not an integer one or there is no row group.
  std::optional<std::vector<const vq9::BlockEntry*>> int_zones(int64_t col) const;
};

// The NotQueryable message for `path`.
std::string not_queryable_message(const std::string& path);

}  // namespace lectern
