// shapeloom: the multi-template queryable JSON-lines codec (domain "qjson2",
// codec id 11).
//
// Up to max_templates line shapes with at least min_rows lines each get a
// queryable sub-archive of their own: the lines of that template encoded by
// keyloom, its streams stored under "t<i>:<name>" (i from 0, the most
// frequent first; "t<i>:blocks" stored without back-end compression). Then:
//
//   meta      varint nlines, byte trailing (1 when the input ended with
//             "\n"), varint number of templates
//   line_map  one varint per line: 0 verbatim, i + 1 template i
//   verbatim  the lines of no kept template, joined by "\n"
//
// Queries run inside one template through keyloom's query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codecs/keyloom/keyloom.h"
#include "common/codec.h"
#include "common/queryable.h"

namespace shapeloom {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

inline constexpr size_t min_rows = 8;
inline constexpr size_t max_templates = 32;

struct TemplateInfo {
  uint64_t index = 0;
  std::vector<std::string> fields;
  uint64_t structured = 0;
};

class MultiTemplateJSON : public vq9::Codec {
 public:
  // `row_group`: rows per row group of the sub-archives; nothing or 0 gives
  // keyloom's default.
  explicit MultiTemplateJSON(std::optional<int64_t> row_group = std::nullopt);

  // Sets stored_streams to the sub-archives' "t<i>:blocks".
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines,
                           std::optional<int64_t> row_group);
  Bytes decode(const StreamMap& streams) override;

  // (nlines, trailing, number of templates) of "meta".
  static std::tuple<uint64_t, int, uint64_t> split_meta(const StreamMap& streams);
  // The streams of sub-archive i without their "t<i>:" prefix, in map order.
  static StreamMap sub_streams(const StreamMap& streams, uint64_t i);
  // One entry per kept template: its field names and structured rows.
  std::vector<TemplateInfo> templates(const StreamMap& streams) const;
  // keyloom's query over sub-archive `templ` (column indices of that template).
  vq9::QueryResult query(const StreamMap& streams, uint64_t templ, const vq9::PredicateMap& where = {},
                         const vq9::Projection& select = std::nullopt) const;

  std::optional<int64_t> row_group() const { return row_group_; }
  // Ceiling of one decode's output (the sub-archives' decodes included).
  uint64_t max_output = keyloom::QueryableJSON::default_max_output;

 private:
  std::optional<int64_t> row_group_;
};

}  // namespace shapeloom
