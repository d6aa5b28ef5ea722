// The generic log codec (domain "log"): learns line templates while it reads.
// Every line is cut at runs of white space; a token holding a digit is a
// variable and becomes one MARK (NUL) in the line's template, everything else
// (words, punctuation, the white-space runs themselves) stays literal. Lines
// sharing a template share its id. A line holding NUL is stored verbatim, so
// decoding always gives back the input byte for byte.
//
// Text model: input bytes are ISO-8859-1 text, one char per byte; lines are
// the pieces between line feeds and whether the input ended with one is kept.
//
// Streams, in this order (a "joined" stream has one 0x0A between entries and
// none after the last):
//   meta       varint line count n, then 1 if the text ended with "\n" else 0
//   templates  the templates in id order (ids by first use), joined
//   flags      one byte per line: 1 templated, 0 verbatim
//   tids       varint template id of every templated line, concatenated
//   vars       the variables of all templated lines, left to right, joined
//   verbatim   the verbatim lines, joined
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

namespace linetide {

using vq9::Bytes;
using vq9::BytesView;
using vq9::StreamMap;

// The split rule: cut at every maximal run of white space, keeping the runs.
// White space is 0x09-0x0D, 0x1C-0x1F, 0x20, 0x85 and 0xA0 (ISO-8859-1).
inline constexpr std::string_view SPLIT_RE = R"((\s+))";
// Stands for one variable inside a template.
inline constexpr char MARK = '\0';

bool is_space(char c);
// 0-9 and the superscript digits 0xB2, 0xB3, 0xB9.
bool is_digit(char c);

// The pieces of a line: text, run, text, ..., text (first and last text may be
// empty; an empty line is one empty piece). Concatenated they give the line.
std::vector<std::string_view> split_pieces(std::string_view line);

// (template, variables) of one line: pieces in order with every token holding
// a digit replaced by MARK; the variables are those tokens, left to right.
std::pair<std::string, std::vector<std::string>> templatize(std::string_view line);

// Cuts the template at every MARK into s0 .. sm and gives s0, then (var j,
// s j+1) for as many pairs as both lists allow.
std::string fill(std::string_view tmpl, const std::vector<std::string>& vars_);

class Linetide : public vq9::Codec {
 public:
  Linetide() = default;

  vq9::EncodeResult encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt) override;
  bool has_encode_lines() const override { return true; }
  // Lines must not hold a line feed (std::invalid_argument otherwise).
  vq9::LinesResult encode_lines(const std::vector<std::string>& lines, bool trailing_nl) override;
  // The same over borrowed lines; the caller guarantees they hold no line feed.
  vq9::LinesResult encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const;
  // Rebuilds the bytes. Malformed streams raise std::invalid_argument (bad
  // varints, oversized output) or std::out_of_range (missing stream, flags or
  // verbatim lines running out, template id beyond the table).
  Bytes decode(const StreamMap& streams) override;
};

}  // namespace linetide
