/*
 * Splits log lines into templates and variables, and rebuilds the text from the resulting streams.
 * walk_pieces does the cutting for split_pieces, templatize and the encoder, classifying bytes
 * through the kClass table. The encoder visits each line once, adds one flag, and then appends
 * either to the verbatim stream or to the template ids and variables. decode_lines runs the other
 * way: the flag says which stream to read next, so entries must be consumed in exactly the order
 * they were written. The public decode functions differ only in piece size and in where the
 * variables come from.
 */
#include "codecs/linetide/linetide.h"

#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <stdexcept>
#include <unordered_map>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone.h"
#include "common/files.h"

namespace linetide {

namespace {

// kSpace and kDigit are separate bits, so the classes of a token's bytes can be OR-ed together and
// the digit bit tested afterwards.
enum : unsigned char { kOther = 0, kSpace = 1, kDigit = 2 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = kSpace;
  for (int c = 0x1C; c <= 0x20; ++c) t[c] = kSpace;
  t[0x85] = kSpace;
  t[0xA0] = kSpace;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t[0xB2] = kDigit;
  t[0xB3] = kDigit;
  t[0xB9] = kDigit;
  return t;
}
constexpr auto kClass = make_classes();

// The cast matters where char is signed: 0xA0 would otherwise become a negative index.
inline unsigned char cls(char c) { return kClass[static_cast<unsigned char>(c)]; }

// Together with std::equal_to<>, the transparent tag lets the map be searched with a string_view,
// without building a std::string key. Hashing every key as a view keeps stored strings and lookups
// in agreement.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TemplateIds = std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>>;

// Walks the line's pieces: `on_run(run)` for white-space runs and
// `on_token(token, is_variable)` for the text pieces between them (the empty
// leading and trailing text pieces are skipped: they add nothing).
template <typename OnRun, typename OnToken>
inline void walk_pieces(std::string_view line, OnRun&& on_run, OnToken&& on_token) {
  const char* p = line.data();
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    if (cls(p[i]) == kSpace) {
      // The byte at i is already known to be white space, so each pass takes at least one byte and
      // the outer loop must end.
      do ++j;
      while (j < n && cls(p[j]) == kSpace);
      on_run(std::string_view(p + i, j - i));
    } else {
      unsigned char seen = 0;
      // Gathers the classes of the whole token, so one digit anywhere makes all of it a variable:
      // "pid=42," is taken whole, not just its "42".
      do seen |= cls(p[j++]);
      while (j < n && cls(p[j]) != kSpace);
      on_token(std::string_view(p + i, j - i), (seen & kDigit) != 0);
    }
    i = j;
  }
}

}  // namespace

bool is_space(char c) { return cls(c) == kSpace; }
bool is_digit(char c) { return cls(c) == kDigit; }

// Puts back the empty text pieces that walk_pieces skips, so text and runs strictly alternate. "
// a" gives "", " ", "a"; "a " gives "a", " ", ""; an empty line triggers neither callback and
// gives the single "" from the final check.
std::vector<std::string_view> split_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  bool last_was_run = true;  // so a leading run gets an empty text piece first
  walk_pieces(
      line,
      [&](std::string_view run) {
        if (last_was_run) pieces.push_back(line.substr(0, 0));
        pieces.push_back(run);
        last_was_run = true;
      },
      [&](std::string_view tok, bool) {
        pieces.push_back(tok);
        last_was_run = false;
      });
  if (last_was_run) pieces.push_back(line.substr(line.size(), 0));
  return pieces;
}

// "user 42 ok" gives the template "user ", MARK, " ok" and the variable "42". A NUL already in the
// line is copied like other text and then looks the same as a mark, so callers that want to
// reverse the result must keep such lines out, as encode_line_views does.
std::pair<std::string, std::vector<std::string>> templatize(std::string_view line) {
  std::pair<std::string, std::vector<std::string>> out;
  walk_pieces(
      line, [&](std::string_view run) { out.first.append(run); },
      [&](std::string_view tok, bool var) {
        if (var) {
          out.first += MARK;
          out.second.emplace_back(tok);
        } else {
          out.first.append(tok);
        }
      });
  return out;
}

std::string fill(std::string_view tmpl, const std::vector<std::string>& vars_) {
  std::string out;
  size_t at = tmpl.find(MARK);
  // With no mark, `at` is npos, so this copies the whole template and the loop is skipped.
  out.append(tmpl.substr(0, at));
  size_t j = 0;
  // Stops at whichever runs out first. For a, MARK, b, MARK, c with the single variable "1" the
  // result is "a1b": the second mark and the text after it are dropped. Surplus variables are
  // ignored.
  while (at != std::string_view::npos && j < vars_.size()) {
    size_t start = at + 1;
    at = tmpl.find(MARK, start);
    out.append(vars_[j++]);
    out.append(tmpl.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
  }
  return out;
}

vq9::EncodeResult Linetide::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return authtrail::encode_file_lines(input_path, max_lines,
                                      [this](const std::vector<std::string_view>& lines, bool trailing_nl) {
                                        return encode_line_views(lines, trailing_nl);
                                      });
}

vq9::LinesResult Linetide::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return encode_line_views(authtrail::line_views(lines), trailing_nl);
}

vq9::LinesResult Linetide::encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const {
  TemplateIds ids;
  // Points at the keys inside `ids`. Growing an unordered_map moves no elements, so the pointers
  // stay valid while templates are added.
  std::vector<const std::string*> by_id;
  Bytes flags, tids, vars, verbatim;
  flags.reserve(lines.size());
  size_t n_vars = 0, n_verbatim = 0, n_templated = 0;
  std::string tmpl;

  for (std::string_view line : lines) {
    // A NUL in the line would be read back as a variable mark.
    if (std::memchr(line.data(), MARK, line.size()) != nullptr) {
      flags += '\x00';
      // The separator goes in front of every entry but the first, which leaves none after the
      // last.
      if (n_verbatim++) verbatim += '\n';
      verbatim.append(line);
      continue;
    }
    tmpl.clear();
    walk_pieces(
        line, [&](std::string_view run) { tmpl.append(run); },
        [&](std::string_view tok, bool var) {
          if (var) {
            tmpl += MARK;
            // The count runs across lines, so `vars` has no line boundaries. "job 7 done" and "job
            // 12 done" share one template and leave "7", line feed, "12"; the marks in each line's
            // template tell the decoder how many entries to take.
            if (n_vars++) vars += '\n';
            vars.append(tok);
          } else {
            tmpl.append(tok);
          }
        });
    // Without NUL in the line, filling the template with its variables gives
    // the line back exactly, so every such line is templated.
    auto it = ids.find(std::string_view(tmpl));
    uint32_t id;
    if (it == ids.end()) {
      // The id is the table size before insertion, so ids run 0, 1, 2 in order of first use and
      // equal the template's position in the joined stream.
      id = static_cast<uint32_t>(by_id.size());
      it = ids.emplace(tmpl, id).first;
      by_id.push_back(&it->first);
    } else {
      id = it->second;
    }
    flags += '\x01';
    keystone::append_varint(tids, id);
    ++n_templated;
  }

  Bytes meta = keystone::encode_varint(lines.size());
  meta += trailing_nl ? '\x01' : '\x00';
  Bytes templates;
  for (size_t i = 0; i < by_id.size(); ++i) {
    if (i) templates += '\n';
    templates.append(*by_id[i]);
  }

  vq9::LinesResult res;
  res.streams.set("meta", std::move(meta));
  res.streams.set("templates", std::move(templates));
  res.streams.set("flags", std::move(flags));
  res.streams.set("tids", std::move(tids));
  res.streams.set("vars", std::move(vars));
  res.streams.set("verbatim", std::move(verbatim));
  res.stats["lines"] = lines.size();
  res.stats["templated"] = n_templated;
  res.stats["verbatim"] = n_verbatim;
  res.stats["templates"] = by_id.size();
  return res;
}

Bytes Linetide::decode(const StreamMap& streams) {
  Bytes whole;
  // No buffer reaches SIZE_MAX bytes, so nothing is flushed early and the callback runs exactly
  // once, with the complete text.
  decode_pieces(streams, SIZE_MAX, [&whole](Bytes&& piece) { whole = std::move(piece); });
  return whole;
}

void Linetide::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  decode_pieces(streams, decode_piece, emit);
}

namespace {

// The lines of `streams`, their variables read from `vars`; see
// Linetide::decode_pieces.
template <class VarReader>
void decode_lines(const StreamMap& streams, VarReader& vars, size_t piece, const std::function<void(Bytes&&)>& emit) {
  const Bytes& meta = streams.at("meta");
  const Bytes& tstream = streams.at("templates");
  const Bytes& flags = streams.at("flags");
  const Bytes& tids = streams.at("tids");
  authtrail::EntryReader verbatim(streams.at("verbatim"), "verbatim");

  auto [n, mpos] = keystone::decode_varint(meta, 0);
  // The byte after the line count must exist, because the next line reads it as the trailing line
  // feed marker.
  if (mpos >= meta.size()) throw std::out_of_range("meta: index out of range");
  const bool trailing_nl = meta[mpos] == 1;
  // Every line takes one flag byte, which bounds the line count.
  if (n > flags.size()) throw std::out_of_range("flags: index out of range");

  std::vector<std::string_view> templates;
  for (authtrail::EntryReader rd(tstream, "templates"); !rd.exhausted();) templates.push_back(rd.next());

  Bytes out;
  uint64_t emitted = 0;
  size_t tpos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // Checked only between lines, so a piece can exceed the threshold by up to the length of a
    // line. With a threshold of 8, "job 7 done" goes out as 10 bytes and the next piece begins
    // with the line feed.
    if (out.size() >= piece) {
      emitted += out.size();
      emit(std::move(out));
      out.clear();  // emit may hand back a spent buffer to fill again
    }
    // Tests the line index, not whether `out` is empty: the buffer is also empty right after a
    // flush, and the separator is still due then.
    if (i) out += '\n';
    if (flags[i] == 0) {
      out.append(verbatim.next());
    } else {
      auto [tid, next] = keystone::decode_varint(tids, tpos);
      tpos = next;
      if (tid >= templates.size()) throw std::out_of_range("tids: template id out of range");
      // Segment by segment: s0, then (variable, next segment) while both exist.
      std::string_view t = templates[tid];
      // The same walk as fill(), but drawing on a reader shared by all lines: each line takes one
      // entry per mark and leaves the rest for the lines after it. If the variables run out, the
      // remainder of the template is dropped.
      size_t at = t.find(MARK);
      out.append(t.substr(0, at));
      while (at != std::string_view::npos && !vars.exhausted()) {
        size_t start = at + 1;
        at = t.find(MARK, start);
        out.append(vars.next());
        out.append(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      }
    }
    // Written as a subtraction so that the sum cannot wrap. `emitted` never exceeds the ceiling,
    // because each flushed buffer passed this test after its last line.
    if (out.size() > authtrail::MAX_DECODED_SIZE - emitted)
      throw std::invalid_argument("decoded output exceeds decode ceiling");
  }
  if (trailing_nl) out += '\n';
  // Runs even when the buffer is empty, so the callback is invoked at least once, also for a text
  // of no lines.
  emit(std::move(out));
}

}  // namespace

void Linetide::decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit) {
  authtrail::EntryReader vars(streams.at("vars"), "vars");
  decode_lines(streams, vars, piece, emit);
}

void Linetide::decode_fed(const StreamMap& streams, const std::function<bool(Bytes&)>& feed,
                          const std::function<void(Bytes&&)>& emit) {
  // The variables arrive through `feed`, so the "vars" entry of `streams` is not looked up here;
  // the other streams must still be present in full.
  authtrail::FedEntryReader vars(feed, "vars");
  decode_lines(streams, vars, decode_piece, emit);
}

}  // namespace linetide
