#include "vq9/select.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "common/errors.h"
#include "common/thread_pool.h"
#include "vq9/backend.h"
#include "vq9/container.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace vq9 {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr size_t JSON_PATTERN_WINDOW = 384;
constexpr size_t JSON_KEY_MAX = 60;
constexpr size_t NDJSON_LOOKAHEAD = 5;
constexpr size_t DELIM_SNIFF_LINES = 200;
constexpr size_t DELIM_SNIFF_MIN_LINES = 3;
constexpr int TRIAL_PRESET = 6;
// Of two candidates where the one the ranking prefers on equal sizes is
// queryable and the other is not, the other is first tried on a newline-cut
// slice of SCREEN_SLICE bytes of samples of at least SCREEN_FROM bytes. When
// its trial on the slice comes to SCREEN_BEHIND times the size below which it
// would be chosen there (the queryable one ranked at its largest possible
// size, the slice's raw size), it is not tried on the sample at all: the
// queryable candidate is the choice unless its own trial fails. On the
// corpus, slices misjudge the other's size against the raw size by up to
// about 12%, always without changing a choice: the tables it chose came to
// at most 0.971 times the raw size on their slices, against a cut at 1.0.
constexpr uint64_t SCREEN_FROM = uint64_t{1} << 20;
constexpr uint64_t SCREEN_SLICE = uint64_t{256} << 10;
constexpr double SCREEN_BEHIND = 1.1;
constexpr char DELIMITERS[] = {',', '\t', ';', '|'};

bool is_line_boundary(char32_t c) {
  switch (c) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

std::u32string_view lstrip(std::u32string_view text) {
  size_t i = 0;
  while (i < text.size() && is_text_space(text[i])) ++i;
  return text.substr(i);
}

bool is_blank(std::u32string_view line) { return std::all_of(line.begin(), line.end(), is_text_space); }

// The first `limit` non-blank lines.
std::vector<std::u32string_view> non_blank_lines(std::u32string_view text, size_t limit) {
  std::vector<std::u32string_view> out;
  for (auto line : split_lines(text)) {
    if (out.size() >= limit) break;
    if (!is_blank(line)) out.push_back(line);
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON validation without recursion: the open containers live on a vector.

class JsonValidator {
 public:
  explicit JsonValidator(std::u32string_view t) : t_(t) {}

  bool run() {
    skip_ws();
    if (!value()) return false;
    for (;;) {
      if (stack_.empty()) break;
      skip_ws();
      if (pos_ >= t_.size()) return false;
      const bool in_object = stack_.back();
      char32_t c = t_[pos_];
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (in_object && !member_key()) return false;
        if (!value()) return false;
      } else if (c == (in_object ? U'}' : U']')) {
        ++pos_;
        stack_.pop_back();
      } else {
        return false;
      }
    }
    skip_ws();
    return pos_ == t_.size();
  }

 private:
  void skip_ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::u32string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
  static bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    // At the opening quote.
    ++pos_;
    while (pos_ < t_.size()) {
      char32_t c = t_[pos_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= t_.size()) return false;
      char32_t e = t_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          if (t_.size() - pos_ < 4) return false;
          for (int k = 0; k < 4; ++k)
            if (!is_hex(t_[pos_ + k])) return false;
          pos_ += 4;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool number() {
    if (pos_ < t_.size() && t_[pos_] == '-') ++pos_;
    if (pos_ >= t_.size()) return false;
    if (t_[pos_] == '0') {
      ++pos_;
    } else if (t_[pos_] >= '1' && t_[pos_] <= '9') {
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
    } else {
      return false;
    }
    // A fraction or exponent without digits ends the number before it; the
    // character left over then fails the surrounding grammar.
    if (pos_ + 1 < t_.size() && t_[pos_] == '.' && is_digit(t_[pos_ + 1])) {
      pos_ += 1;
      while (pos_ < t_.size() && is_digit(t_[pos_])) ++pos_;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      size_t p = pos_ + 1;
      if (p < t_.size() && (t_[p] == '+' || t_[p] == '-')) ++p;
      if (p < t_.size() && is_digit(t_[p])) {
        while (p < t_.size() && is_digit(t_[p])) ++p;
        pos_ = p;
      }
    }
    return true;
  }

  // At a member: a key string, whitespace, a colon and whitespace.
  bool member_key() {
    if (pos_ >= t_.size() || t_[pos_] != '"' || !string()) return false;
    skip_ws();
    if (pos_ >= t_.size() || t_[pos_] != ':') return false;
    ++pos_;
    skip_ws();
    return true;
  }

  // One value; a container is opened (and its first member or element
  // started) and left on the stack for run() to continue.
  bool value() {
    for (;;) {
      if (pos_ >= t_.size()) return false;
      char32_t c = t_[pos_];
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        ++pos_;
        skip_ws();
        if (pos_ < t_.size() && t_[pos_] == (object ? U'}' : U']')) {
          ++pos_;
          return true;
        }
        stack_.push_back(object);
        if (object && !member_key()) return false;
        continue;  // the first element or member value
      }
      if (c == '"') return string();
      if (c == 'n') return literal(U"null");
      if (c == 't') return literal(U"true");
      if (c == 'f') return literal(U"false");
      if (c == 'N') return literal(U"NaN");
      if (c == 'I') return literal(U"Infinity");
      if (c == '-' && t_.substr(pos_, 9) == U"-Infinity") {
        pos_ += 9;
        return true;
      }
      if (c == '-' || is_digit(c)) return number();
      return false;
    }
  }

  std::u32string_view t_;
  size_t pos_ = 0;
  std::vector<bool> stack_;  // true: object, false: array
};

// The pattern "[^"\n]{1,60}"\s*: lying wholly inside the first 384 characters.
bool has_quoted_key(std::u32string_view text) {
  std::u32string_view w = text.substr(0, JSON_PATTERN_WINDOW);
  size_t s = w.find(U'"');
  while (s != std::u32string_view::npos) {
    // The class excludes the quote, so the closing quote can only be the next one.
    size_t q = w.find(U'"', s + 1);
    if (q == std::u32string_view::npos) return false;
    size_t inner = q - s - 1;
    bool ok = inner >= 1 && inner <= JSON_KEY_MAX && w.substr(s + 1, inner).find(U'\n') == std::u32string_view::npos;
    if (ok) {
      size_t p = q + 1;
      while (p < w.size() && is_text_space(w[p])) ++p;
      if (p < w.size() && w[p] == ':') return true;
    }
    s = q;
  }
  return false;
}

std::u32string head_text(const std::string& path) { return decode_utf8_replace(read_head(path, SNIFF_HEAD)); }

}  // namespace

// ---------------------------------------------------------------------------

Bytes read_head(const std::string& path, size_t n) { return read_file_range(path, 0, n); }

std::u32string decode_utf8_replace(BytesView bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(REPLACEMENT);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      if (j >= n) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
      ++j;
      lo = 0x80;
      hi = 0xBF;
    }
    // A maximal invalid subpart becomes one replacement character; the byte
    // that broke it starts the next sequence.
    out.push_back(ok ? cp : REPLACEMENT);
    i = j;
  }
  return out;
}

bool is_text_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::u32string_view> split_lines(std::u32string_view text) {
  std::vector<std::u32string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char32_t c = text[i];
    if (!is_line_boundary(c)) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::optional<char> detect_delim(std::u32string_view sample_text) {
  std::vector<std::u32string_view> lines = non_blank_lines(sample_text, DELIM_SNIFF_LINES);
  if (lines.size() < DELIM_SNIFF_MIN_LINES) return std::nullopt;
  std::optional<char> best;
  double best_score = 0.0;
  for (char d : DELIMITERS) {
    std::vector<size_t> counts;
    counts.reserve(lines.size());
    for (auto line : lines) counts.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), char32_t(d))));
    if (*std::max_element(counts.begin(), counts.end()) == 0) continue;
    // The most frequent count; among equals the one seen first.
    std::vector<std::pair<size_t, size_t>> freq;  // (count, lines) in first-seen order
    for (size_t c : counts) {
      auto it = std::find_if(freq.begin(), freq.end(), [c](const auto& e) { return e.first == c; });
      if (it == freq.end())
        freq.emplace_back(c, 1);
      else
        ++it->second;
    }
    auto mode = freq.front();
    for (const auto& e : freq)
      if (e.second > mode.second) mode = e;
    if (mode.first == 0) continue;
    double score =
        (static_cast<double>(mode.second) / static_cast<double>(lines.size())) * static_cast<double>(mode.first);
    if (score > best_score) {
      best = d;
      best_score = score;
    }
  }
  return best;
}

bool is_single_json_value(std::u32string_view text) { return JsonValidator(text).run(); }

bool looks_like_json(std::u32string_view stripped) {
  return is_single_json_value(stripped) || has_quoted_key(stripped);
}

FamilyGuess detect_family(const std::string& path) {
  Bytes head = read_head(path, SNIFF_HEAD);
  if (head.size() >= 132 && BytesView(head).substr(128, 4) == "DICM") return {"dicom", std::nullopt};
  if (BytesView(head).starts_with(BytesView("\x93NUMPY", 6))) return {"embed", std::nullopt};
  std::u32string text = decode_utf8_replace(head);
  std::u32string_view stripped = lstrip(text);
  if (stripped.starts_with(U"##fileformat=VCF")) return {"vcf", std::nullopt};
  if (!stripped.empty() && (stripped[0] == '{' || stripped[0] == '[') && looks_like_json(stripped)) {
    auto lines = non_blank_lines(stripped, NDJSON_LOOKAHEAD);
    bool records = lines.size() >= 2 && std::all_of(lines.begin(), lines.end(), [](std::u32string_view l) {
                     auto s = lstrip(l);
                     return !s.empty() && s[0] == '{';
                   });
    return {records ? "ndjson" : "jsondoc", std::nullopt};
  }
  if (auto d = detect_delim(text)) return {"table", std::string(1, *d)};
  return {"log", std::nullopt};
}

namespace {

// newline_slice, and whether it is the whole file.
Bytes newline_slice(const std::string& path, uint64_t cap, bool& whole) {
  Bytes data = read_file_range(path, 0, cap + AUTO_SLICE_LOOKAHEAD);
  whole = data.size() <= cap;
  if (!whole) {
    size_t p = BytesView(data).substr(0, static_cast<size_t>(cap)).rfind('\n');
    data.resize(p != BytesView::npos && p > 0 ? p : static_cast<size_t>(cap));
  }
  return data;
}

}  // namespace

Bytes newline_slice(const std::string& path, uint64_t cap) {
  bool whole = false;
  return newline_slice(path, cap, whole);
}

namespace {

// A closed temporary file holding a sample.
TempFile sample_file(BytesView data) {
  TempFile tmp(".vq9autosel");
  tmp.write(data);
  tmp.close();
  return tmp;
}

}  // namespace

TempFile newline_slice_to_tmp(const std::string& path, uint64_t cap) { return sample_file(newline_slice(path, cap)); }

namespace {

CodecOptions trial_options(const std::optional<std::string>& delimiter) {
  return CodecOptions{.delimiter = delimiter && !delimiter->empty() ? *delimiter : ","};
}

struct StructuredTrial {
  uint64_t structured = 0;
  EncodeResult enc;               // enc.data: the bytes the codec encoded
  std::optional<Packed> packed;   // enc.streams at TRIAL_PRESET through xz; nothing when given up
};

// The codec's encoding of the sample; nothing when the codec cannot encode
// it (it then drops out of the ranking).
std::optional<EncodeResult> trial_encode(Codec& codec, const std::string& path) {
  try {
    return codec.encode(path, std::nullopt);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Packs an encoded trial. With `below`, a trial whose container would come
// to `below` bytes or more is given up as soon as that is certain: its size
// is then recorded as `below`. Nothing when packing fails.
std::optional<StructuredTrial> pack_trial(const Codec& codec, EncodeResult enc, std::optional<uint64_t> below) {
  try {
    const uint64_t head = MAGIC.size() + 1;
    if (below) {
      std::optional<Packed> packed = *below > head ? pack_below(enc.streams, *below - head, TRIAL_PRESET, B_XZ,
                                                                codec.stored_streams, nullptr, xz_coded_of(codec))
                                                   : std::nullopt;
      if (!packed) return StructuredTrial{*below, std::move(enc), std::nullopt};
      const uint64_t size = head + packed->bytes.size();
      return StructuredTrial{size, std::move(enc), std::move(packed)};
    }
    Packed packed = pack(enc.streams, TRIAL_PRESET, B_XZ, codec.stored_streams, nullptr, xz_coded_of(codec));
    const uint64_t size = head + packed.bytes.size();
    return StructuredTrial{size, std::move(enc), std::move(packed)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unavailable codec or one that cannot encode the sample drops out of
// the ranking (nothing); an exit request passes through.
std::optional<StructuredTrial> structured_trial(Codec& codec, const std::string& path) {
  std::optional<EncodeResult> enc = trial_encode(codec, path);
  if (!enc) return std::nullopt;
  return pack_trial(codec, std::move(*enc), std::nullopt);
}

std::unique_ptr<Codec> trial_codec(const std::string& domain, const std::optional<std::string>& delimiter) {
  try {
    return make_codec(domain, trial_options(delimiter));
  } catch (const std::exception&) {
    return nullptr;
  }
}

Bytes raw_trial(BytesView data) { return backend_compress(data, B_XZ, TRIAL_PRESET); }

uint64_t raw_trial_size(size_t payload) { return MAGIC.size() + 2 + payload; }

}  // namespace

std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter) {
  std::unique_ptr<Codec> codec = trial_codec(domain, delimiter);
  if (!codec) return std::nullopt;
  std::optional<StructuredTrial> t = structured_trial(*codec, path);
  if (!t) return std::nullopt;
  return std::min(t->structured, raw_trial_size(raw_trial(t->enc.data).size()));
}

namespace {

// The codecs of a family: those without a sniff hint in id order, then those
// whose hint the file's head holds.
std::vector<const CodecDescriptor*> family_candidates(const std::string& family, const std::string& path) {
  std::vector<const CodecDescriptor*> plain, hinted;
  for (const CodecDescriptor& d : codec_table()) {
    if (std::find(d.families.begin(), d.families.end(), family) == d.families.end()) continue;
    (d.sniff_hint.empty() ? plain : hinted).push_back(&d);
  }
  if (!hinted.empty()) {
    std::u32string text = head_text(path);
    for (const CodecDescriptor* d : hinted) {
      std::u32string hint(d->sniff_hint.begin(), d->sniff_hint.end());
      if (text.find(hint) != std::u32string::npos) plain.push_back(d);
    }
  }
  if (plain.empty()) throw std::logic_error("no codec is a candidate for the family " + family);
  return plain;
}

// Of the encoded candidates, the one the ranking picks when all their sizes
// are equal.
size_t ranking_first(const std::vector<AutoChoice>& candidates, const std::vector<size_t>& encoded) {
  std::vector<TrialRecord> equal;
  for (size_t i : encoded) equal.push_back({0, candidates[i].domain, candidates[i].delimiter});
  const AutoChoice pick = pick_trial(std::move(equal));
  for (size_t i : encoded)
    if (candidates[i].domain == pick.domain && candidates[i].delimiter == pick.delimiter) return i;
  return encoded.front();
}

}  // namespace

uint64_t deciding_size(const TrialRecord& settled, const AutoChoice& other, uint64_t raw) {
  auto pick_at = [&](uint64_t size) {
    return pick_trial({settled, TrialRecord{size, other.domain, other.delimiter}});
  };
  const AutoChoice at_raw = pick_at(raw);
  auto same = [&](const AutoChoice& c) { return c.domain == at_raw.domain && c.delimiter == at_raw.delimiter; };
  uint64_t lo = 0, hi = raw;  // the choice differs at lo (or lo is 0) and is that at raw from hi
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (same(pick_at(mid)) ? hi : lo) = mid;
  }
  return hi;
}

uint64_t raw_deciding_size(const TrialRecord& a, const TrialRecord& b) {
  auto pick_at = [&](uint64_t raw) {
    return pick_trial({TrialRecord{std::min(a.size, raw), a.domain, a.delimiter},
                       TrialRecord{std::min(b.size, raw), b.domain, b.delimiter}});
  };
  const uint64_t top = std::max(a.size, b.size);
  const AutoChoice uncapped = pick_at(top);
  auto same = [&](const AutoChoice& c) { return c.domain == uncapped.domain && c.delimiter == uncapped.delimiter; };
  if (same(pick_at(0))) return 0;
  uint64_t lo = 0, hi = top;  // the choice differs at lo and is the uncapped one from hi
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (same(pick_at(mid)) ? hi : lo) = mid;
  }
  return hi;
}

uint64_t second_trial_limit(const std::optional<TrialRecord>& settled, const AutoChoice& other, uint64_t raw) {
  if (!settled) return raw;
  const AutoChoice at_raw = pick_trial({*settled, TrialRecord{raw, other.domain, other.delimiter}});
  if (at_raw.domain == other.domain && at_raw.delimiter == other.delimiter) return raw;
  return deciding_size(*settled, other, raw);
}

namespace {

// Whether the trial of `second` on a slice of `sample` (see SCREEN_SLICE)
// rules it out beside `first`. False whenever the slice tells nothing: the
// slice is the whole sample, or the codec cannot encode it or encodes other
// bytes than the slice.
bool screened_out(BytesView sample, const AutoChoice& first, const AutoChoice& second) {
  if (sample.size() < SCREEN_FROM || sample.size() <= SCREEN_SLICE) return false;
  const size_t cut = sample.substr(0, SCREEN_SLICE).rfind('\n');
  if (cut == BytesView::npos || cut == 0) return false;
  const BytesView slice = sample.substr(0, cut);
  std::unique_ptr<Codec> codec = trial_codec(second.domain, second.delimiter);
  if (!codec) return false;
  const TempFile file = sample_file(slice);
  std::optional<EncodeResult> enc = trial_encode(*codec, file.path().string());
  if (!enc || enc->data != slice) return false;
  const uint64_t raw = raw_trial_size(raw_trial(slice).size());
  const uint64_t bound = deciding_size(TrialRecord{raw, first.domain, first.delimiter}, second, raw);
  const auto limit = static_cast<uint64_t>(static_cast<double>(bound) * SCREEN_BEHIND) + 1;
  std::optional<StructuredTrial> t = pack_trial(*codec, std::move(*enc), limit);
  return t && t->structured >= limit;
}

}  // namespace

AutoChoice auto_select(const std::string& path, std::string_view optimize, PriorWork* work) {
  FamilyGuess guess = detect_family(path);
  std::vector<AutoChoice> candidates;
  for (const CodecDescriptor* d : family_candidates(guess.family, path))
    candidates.push_back({std::string(d->domain), guess.delimiter});

  if (optimize == "query") {
    for (const auto& c : candidates)
      if (is_queryable_domain(c.domain)) return c;
  }
  if (candidates.size() == 1) return candidates.front();

  // A candidate whose codec cannot be made drops out as its failed trial
  // would; when the first candidate is the only one left, it is the choice
  // whatever its trial gives (a failed bake-off falls back to it too).
  std::vector<std::unique_ptr<Codec>> codecs;
  size_t made = 0;
  for (const auto& c : candidates) {
    codecs.push_back(trial_codec(c.domain, c.delimiter));
    made += codecs.back() != nullptr;
  }
  if (made == 0 || (made == 1 && codecs.front())) return candidates.front();

  // The sample: the whole file when it is small enough, then encoded from
  // the file itself; else a newline-cut slice of it in a temporary file.
  bool whole = false;
  Bytes sample = newline_slice(path, AUTO_SLICE, whole);
  std::optional<TempFile> slice;
  std::string sample_path = path;
  if (!whole) {
    slice.emplace(sample_file(sample));
    sample_path = slice->path().string();
  }

  std::optional<size_t> screened;  // a candidate its slice ruled out
  if (candidates.size() == 2 && codecs[0] && codecs[1]) {
    const size_t first = ranking_first(candidates, {0, 1});
    const size_t second = 1 - first;
    if (is_queryable_domain(candidates[first].domain) && !is_queryable_domain(candidates[second].domain) &&
        screened_out(sample, candidates[first], candidates[second]))
      screened = second;
  }
  // Every candidate's raw size is that of the bytes it encoded: the sample
  // for all of them, so it is compressed once (or taken from the caller's raw
  // candidate), on the pool while the candidates encode side by side on the
  // pool and this thread (a trial on a pool thread encodes inline, as a job
  // never waits for another).
  //
  // Two candidates of a slice are packed whole first, and the raw size of
  // the slice is only found when it can change their ranking, and then only
  // as far as it takes to tell (see raw_deciding_size).
  //
  // A slice whose second candidate was screened out needs no raw size when
  // the first one's trial succeeds: it is then the choice whatever its size.
  const bool lazy_raw = !whole && candidates.size() == 2 && codecs[0] && codecs[1];
  std::shared_ptr<RawCandidate> raw;
  if (work && work->raw && work->raw->makes(sample, B_XZ, TRIAL_PRESET)) {
    raw = work->raw;
  } else {
    raw = std::make_shared<RawCandidate>(sample, B_XZ, TRIAL_PRESET, !lazy_raw);
  }
  // A candidate's size in the ranking is the smaller of its container and
  // the raw one of the bytes it encoded. Its streams are therefore packed
  // only while they stay below that raw size: past it the ranking no longer
  // depends on them.
  std::vector<std::optional<EncodeResult>> encodes(candidates.size());
  parallel_for(default_pool(), candidates.size(), candidates.size(), [&](size_t i) {
    if (codecs[i] && screened != i) encodes[i] = trial_encode(*codecs[i], sample_path);
  });
  // A candidate's raw size: that of the sample (the raw candidate, waited
  // for), or of the other bytes it encoded. Safe on any thread: a raw
  // candidate no thread has started runs on the caller.
  std::vector<uint64_t> raw_sizes(candidates.size(), UINT64_MAX);  // not measured: caps nothing
  auto measure_raw = [&](size_t i) {
    raw_sizes[i] = encodes[i] && encodes[i]->data != sample ? raw_trial_size(raw_trial(encodes[i]->data).size())
                                                            : raw_trial_size(raw->payload().size());
  };
  std::vector<std::optional<StructuredTrial>> done(candidates.size());
  std::vector<size_t> encoded;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (encodes[i]) encoded.push_back(i);
  const bool two = !screened && encoded.size() == 2;
  if (!two && !(screened && lazy_raw))
    for (size_t i = 0; i < candidates.size(); ++i) measure_raw(i);
  if (screened) {
    // The candidate left is the choice once its trial succeeds; when it
    // fails, the other is tried on the sample as without the slice.
    const size_t second = *screened;
    const size_t first = 1 - second;
    if (encodes[first]) {
      const bool handed_over = work && whole && encodes[first]->data == sample;
      done[first] = pack_trial(*codecs[first], std::move(*encodes[first]),
                               handed_over || lazy_raw ? std::nullopt : std::optional<uint64_t>(raw_sizes[first]));
    }
    if (!done[first]) {
      encodes[second] = trial_encode(*codecs[second], sample_path);
      measure_raw(second);
      if (encodes[second]) done[second] = pack_trial(*codecs[second], std::move(*encodes[second]), raw_sizes[second]);
    }
  } else if (two && lazy_raw && encodes[encoded[0]]->data == sample && encodes[encoded[1]]->data == sample) {
    parallel_for(default_pool(), 2, 2, [&](size_t k) {
      const size_t i = encoded[k];
      done[i] = pack_trial(*codecs[i], std::move(*encodes[i]), std::nullopt);
    });
    if (done[encoded[0]] && done[encoded[1]]) {
      const size_t i = encoded[0], j = encoded[1];
      const uint64_t from = raw_deciding_size({done[i]->structured, candidates[i].domain, candidates[i].delimiter},
                                              {done[j]->structured, candidates[j].domain, candidates[j].delimiter});
      // A raw size from `from` on ranks them as their own sizes do, as
      // does no cap at all.
      std::optional<Bytes> payload;
      if (from > 0 && from > raw_trial_size(0))
        payload = backend_compress_below(sample, B_XZ, TRIAL_PRESET, from - raw_trial_size(0));
      const uint64_t size = payload ? raw_trial_size(payload->size()) : UINT64_MAX;
      raw_sizes[i] = raw_sizes[j] = size;
    } else {
      // Both encoded the sample (their encodes are packed away by now).
      for (size_t i : encoded) raw_sizes[i] = raw_trial_size(raw->payload().size());
    }
  } else if (two) {
    // Of two candidates, the one the ranking prefers on equal sizes is the
    // likelier choice. When compress may take its stream set over, it is
    // packed whole even past its raw size (compress would pack it whole
    // again to report its size), without waiting for the raw size. The raw
    // size is found beside it.
    const size_t first = ranking_first(candidates, encoded);
    const size_t second = encoded[0] == first ? encoded[1] : encoded[0];
    const bool handed_over = work && whole && encodes[first]->data == sample;
    parallel_for(default_pool(), 2, 2, [&](size_t k) {
      if (k == 1) {
        measure_raw(second);
      } else if (!handed_over) {
        measure_raw(first);
        done[first] = pack_trial(*codecs[first], std::move(*encodes[first]), raw_sizes[first]);
      } else {
        // It encoded the sample: its raw size is the sample's.
        done[first] = pack_trial(*codecs[first], std::move(*encodes[first]), std::nullopt);
        raw_sizes[first] = raw_trial_size(raw->payload().size());
      }
    });
    // The other is then packed only while its size can still change the
    // choice: from the deciding size up it makes the choice its raw size
    // makes, and it ranks as that.
    const uint64_t limit = second_trial_limit(done[first] ? std::optional<TrialRecord>(TrialRecord{
                                                                std::min(done[first]->structured, raw_sizes[first]),
                                                                candidates[first].domain, candidates[first].delimiter})
                                                          : std::nullopt,
                                              candidates[second], raw_sizes[second]);
    done[second] = pack_trial(*codecs[second], std::move(*encodes[second]), limit);
    if (done[second] && done[second]->structured >= limit) done[second]->structured = raw_sizes[second];
  } else {
    parallel_for(default_pool(), candidates.size(), candidates.size(), [&](size_t i) {
      if (encodes[i]) done[i] = pack_trial(*codecs[i], std::move(*encodes[i]), raw_sizes[i]);
    });
  }

  std::vector<TrialRecord> records;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!done[i]) continue;
    records.push_back({std::min(done[i]->structured, raw_sizes[i]), candidates[i].domain, candidates[i].delimiter});
  }
  if (records.empty()) return candidates.front();
  AutoChoice choice = pick_trial(std::move(records));

  if (work && whole) {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].domain != choice.domain || !done[i] || done[i]->enc.data != sample) continue;
      work->domain = choice.domain;
      work->codec_options = trial_options(candidates[i].delimiter);
      work->codec = std::move(codecs[i]);
      work->enc = std::move(done[i]->enc);
      work->packed = std::move(done[i]->packed);  // nothing when the trial was given up
      work->packed_backend = B_XZ;
      work->packed_preset = TRIAL_PRESET;
      if (!work->raw) work->raw = raw;
      break;
    }
  }
  return choice;
}

AutoChoice pick_trial(std::vector<TrialRecord> records) {
  if (records.empty()) throw std::invalid_argument("no trial to pick from");
  std::stable_sort(records.begin(), records.end(), [](const TrialRecord& a, const TrialRecord& b) {
    return std::tie(a.size, a.domain) < std::tie(b.size, b.domain);
  });
  const double limit = static_cast<double>(records.front().size) * QUERYABLE_TOLERANCE;
  for (const auto& r : records) {
    if (is_queryable_domain(r.domain) && static_cast<double>(r.size) <= limit) return {r.domain, r.delimiter};
  }
  return {records.front().domain, records.front().delimiter};
}

}  // namespace vq9
