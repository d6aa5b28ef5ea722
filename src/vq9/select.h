// Automatic codec selection: a structural sniff of the first 64 KiB assigns
// the file to a family, each family names its candidate domains, and when
// more than one remains a bake-off on a 4 MiB newline-cut sample picks the
// smallest (a queryable candidate within 1.1 times the smallest wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/files.h"
#include "vq9/pipeline.h"

namespace vq9 {

// Bytes read by the sniff.
inline constexpr size_t SNIFF_HEAD = 65536;
// Extra bytes read past the sample cap to find the last line feed.
inline constexpr uint64_t AUTO_SLICE_LOOKAHEAD = 1048576ULL;
// A queryable candidate wins when its trial is at most this many times the smallest.
inline constexpr double QUERYABLE_TOLERANCE = 1.1;

struct FamilyGuess {
  std::string family;                    // dicom, embed, vcf, ndjson, jsondoc, table, log
  std::optional<std::string> delimiter;  // set for "table" only
};

struct AutoChoice {
  std::string domain;
  std::optional<std::string> delimiter;  // one character for columnar and qcolumnar
};

// Picks the codec for the file at `path`. "query" selects the query policy
// (a table gets qcolumnar without a trial); any other text is the size
// policy. File errors of the first head read propagate. With `work`: a raw
// candidate in work->raw serves as the trial's raw candidate where it makes
// the same bytes, and when the trial sample was the whole file, the chosen
// codec's trial (its codec, encode and stream set at the trial preset) is
// left in *work for compress to take over.
AutoChoice auto_select(const std::string& path, std::string_view optimize = "size", PriorWork* work = nullptr);

// The structural sniff on its own.
FamilyGuess detect_family(const std::string& path);

// The first `n` bytes of the file (fewer when it is shorter).
Bytes read_head(const std::string& path, size_t n);

// Text as code points: the bytes decoded as UTF-8 with every maximal invalid
// subsequence replaced by U+FFFD.
std::u32string decode_utf8_replace(BytesView bytes);

// The whitespace of text stripping (U+0009..U+000D, U+001C..U+001F, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_text_space(char32_t c);

// The text split at every line boundary (LF, CR, CRLF, VT, FF, FS, GS, RS,
// NEL, LS, PS); the boundaries are not kept and a final boundary adds no line.
std::vector<std::u32string_view> split_lines(std::u32string_view text);

// The delimiter of a text table (",", "\t", ";" or "|"), or nothing.
std::optional<char> detect_delim(std::u32string_view sample_text);

// Whether a text (already stripped of leading whitespace) is JSON: one whole
// JSON value, or failing that a quoted key followed by a colon within the
// first 384 characters.
bool looks_like_json(std::u32string_view stripped);

// True when the whole text is exactly one JSON value (JSON whitespace around
// it; NaN, Infinity and -Infinity accepted). Iterative: any nesting depth.
bool is_single_json_value(std::u32string_view text);

// The whole file when it holds at most `cap` bytes; else its first `cap`
// bytes cut before the last line feed within them (whole when there is none).
Bytes newline_slice(const std::string& path, uint64_t cap);

// A private temporary file (suffix ".vq9autosel") holding newline_slice(path,
// cap); removed when the returned object dies.
TempFile newline_slice_to_tmp(const std::string& path, uint64_t cap);

struct TrialRecord {
  uint64_t size = 0;
  std::string domain;
  std::optional<std::string> delimiter;
};

// The bake-off's verdict over the successful trials (at least one): ordered
// by size then domain name, the first queryable record within 1.1 times the
// smallest wins, else the smallest.
AutoChoice pick_trial(std::vector<TrialRecord> records);

// The smallest size of the trial of `other` from which on ranking it beside
// `settled` makes the same choice as at `raw`, its largest possible size
// (at least 1): with two records the choice changes at most once as one of
// them grows, so a trial can be given up once it reaches this size.
uint64_t deciding_size(const TrialRecord& settled, const AutoChoice& other, uint64_t raw);

// The size at which the trial of `other` can be given up beside the finished
// trial `settled` (nothing: none finished), where `raw` is its raw size: from
// there on it makes the choice its raw size makes, and ranks as that. That is
// deciding_size, except where `other` itself is the choice at its raw size:
// then `raw`, so that a trial still below it is packed whole for compress to
// take over.
uint64_t second_trial_limit(const std::optional<TrialRecord>& settled, const AutoChoice& other, uint64_t raw);

// Two trials of the same bytes rank at the smaller of their size and the raw
// size of those bytes. The smallest raw size from which on their ranking is
// that of their sizes as they are; 0 when no raw size changes it. Below it
// every raw size makes the choice of two equal records (the raw size caps
// both as it grows, so the choice changes at most once).
uint64_t raw_deciding_size(const TrialRecord& a, const TrialRecord& b);

// The smaller of the structured and the raw-fallback container sizes (without
// trailer) of one candidate on the file, or nothing when the candidate fails.
std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter);

}  // namespace vq9
