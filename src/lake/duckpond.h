// duckpond: a queryable container (qcolumnar or qjson) decoded into one Arrow
// table, with a projection and row filters.
#pragma once

#include <arrow/api.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/queryable.h"

namespace duckpond {

using vq9::Json;

// A condition on one column, named as the container's readers name columns
// (a column name, or an index text such as "2").
struct Condition {
  std::string column;
  vq9::Predicate predicate;
};

struct ReadOptions {
  // The projection: the columns to keep, in this order (an empty list keeps
  // none but still counts the rows). Nothing keeps every column.
  std::optional<std::vector<std::string>> columns;
  // Row filters, all of which must hold: a range compares the column's
  // typed values (bounds converted to the column's type), an equality the
  // cell's text. Applied to the decoded table: a container's text only
  // keeps a table's values exactly when decoded whole (quoted cells and
  // texts spanning lines), so no row group is skipped.
  std::optional<std::vector<Condition>> where;
  // Names for the decoded columns, in order, in place of the sidecar's or the
  // header row's; applied before the projection.
  std::optional<std::vector<std::string>> names;
  // Types to cast the named columns to after decoding.
  std::optional<std::map<std::string, std::shared_ptr<arrow::DataType>>> types;
};

struct ReadResult {
  std::shared_ptr<arrow::Table> table;
  // The scan figures: "groups_scanned", "total_groups", "groups_skipped",
  // "blocks_read", "bytes_read", "total_block_bytes", "matched".
  Json stats;
};

// Decodes the container at `path`. A table container made from Parquet or
// ORC comes back with the column names and types of its sidecar (see
// plankway::from_vq9_table); one without a sidecar takes its first line as
// the header and infers the types; a JSON-lines container is read by Arrow's
// JSON reader. lectern::NotQueryable for any other file; unknown columns are
// lectern::UnknownColumn.
ReadResult read_vq9(const std::string& path, const ReadOptions& options = {});

// What a container holds: its sidecar when it has one, else the reader's
// schema ("kind", "rows", "columns", ... see lectern::Lectern::schema), with
// "names" added when the container names its columns.
Json schema_of(const std::string& path);

}  // namespace duckpond
