#include "codecs/docweave/docweave.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/docweave/context_map.h"
#include "codecs/docweave/png_repack.h"
#include "codecs/keystone/keystone.h"
#include "common/decode_limits.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/thread_pool.h"

namespace docweave {

namespace {

using vq9::VQ9Error;

[[noreturn]] void fail(const std::string& what) { throw VQ9Error("jsondoc: " + what); }

// What stands before and after a gap: the layout model predicts a gap's
// class from the pair.
enum Lex : uint8_t { L_BEGIN, L_OBJECT, L_OBJECT_END, L_ARRAY, L_ARRAY_END, L_COMMA, L_COLON, L_KEY, L_SCALAR, L_END };
constexpr size_t LEX_COUNT = 10;

// Gap classes: nothing, one space, a line feed (or CR LF) and the indent
// unit once per nesting level of what follows, anything else (literal).
enum Gap : uint8_t { G_EMPTY, G_SPACE, G_LF, G_CRLF, G_OTHER };

// Longest indent unit the layout model uses.
constexpr size_t MAX_UNIT = 64;
// Shortest base64 text kept as bytes.
constexpr size_t MIN_BASE64 = 64;
// Streams shorter than this are stored as they are: the back-end's own
// framing would outweigh what it saves.
constexpr size_t STORED_BELOW = 64;

// How many bytes the images of a document may inflate to in all: four times
// the document and 16 MiB more, at most 1 GiB.
uint64_t pixel_budget(size_t document) {
  return std::min<uint64_t>(uint64_t{4} * document + (uint64_t{16} << 20), uint64_t{1} << 30);
}
// How many bytes the trial deflates that look for an image's zlib settings
// may read in all: a failing trial can read a whole image before its first
// output, so the search is held to some times the document's own size.
uint64_t trial_budget(size_t document) { return uint64_t{32} * document + (uint64_t{4} << 20); }

Lex lex_of_token(uint8_t t) {
  switch (t) {
    case T_OBJECT:
      return L_OBJECT;
    case T_OBJECT_END:
      return L_OBJECT_END;
    case T_ARRAY:
      return L_ARRAY;
    case T_ARRAY_END:
      return L_ARRAY_END;
    default:
      return L_SCALAR;
  }
}

bool numeric_token(uint8_t t) { return t == T_INT || t == T_NUMBER; }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The column a leaf goes to. A member's value: its name, once that name has
// been seen before; the first value under a name goes with its object's
// other first-seen names. An array element: the array's context and, for a
// leaf, its position (0, 1, 2, 3 or later).
uint64_t member_context(uint64_t parent_ctx, uint64_t key_id, uint64_t seen) {
  return seen >= 2 ? (mix(key_id + 1) & ~uint64_t{7}) : ((mix(~parent_ctx) & ~uint64_t{7}) | 1);
}
uint64_t element_context(uint64_t array_ctx, uint64_t index, bool numeric) {
  return (mix(array_ctx) & ~uint64_t{7}) | (numeric ? 4 + std::min<uint64_t>(index, 3) : 4);
}
// The name model's contexts: the first member of an object (by the
// object's own context) and a member after another (by that one's id).
uint64_t first_key_context(uint64_t object_ctx) { return (object_ctx << 1) | 1; }
uint64_t next_key_context(uint64_t prev_id) { return prev_id << 1; }

// Predicts a member's name from the one before it (or, for the first, from
// its object's context) together with the object's context; where that pair
// was never seen, from the name before it alone.
struct NameModel {
  ContextMap<uint32_t> fine, coarse;

  static uint64_t fine_context(uint64_t coarse_ctx, uint64_t object_ctx) { return mix(coarse_ctx ^ mix(object_ctx)); }

  // One member's place in both tables: the prediction, then learn() with
  // the member's name before the tables change again.
  struct Place {
    std::pair<uint32_t*, bool> fine, coarse;  // slot, and whether it was empty
    std::optional<uint32_t> predicted() const {
      if (!fine.second) return *fine.first;
      if (!coarse.second) return *coarse.first;
      return std::nullopt;
    }
    void learn(uint32_t id) const { *fine.first = *coarse.first = id; }
  };
  Place at(uint64_t coarse_ctx, uint64_t object_ctx) {
    return {fine.try_emplace(fine_context(coarse_ctx, object_ctx), 0), coarse.try_emplace(coarse_ctx, 0)};
  }
};

// Name codes: the predicted name, the next new name, or an earlier one.
constexpr uint64_t K_PREDICTED = 0;
constexpr uint64_t K_NEW = 1;
constexpr uint64_t K_EARLIER = 2;  // + the name's id

// The indent unit: the white space that opens the first line after a line
// feed, when it is only blanks or tabs and not longer than MAX_UNIT.
Bytes indent_unit(BytesView text) {
  size_t lf = text.find('\n');
  if (lf == BytesView::npos) return {};
  size_t p = lf + 1;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t') && p - lf - 1 < MAX_UNIT) ++p;
  return Bytes(text.substr(lf + 1, p - lf - 1));
}

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int8_t, 256> b64_values() {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(B64[i])] = static_cast<int8_t>(i);
  return v;
}
const std::array<int8_t, 256> B64_VALUE = b64_values();

void base64_append(Bytes& out, BytesView bin) {
  size_t i = 0;
  for (; i + 3 <= bin.size(); i += 3) {
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bin[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bin[i + 1])) << 8) |
                       static_cast<unsigned char>(bin[i + 2]);
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  if (i < bin.size()) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bin[i])) << 16;
    const bool two = i + 1 < bin.size();
    if (two) v |= static_cast<uint32_t>(static_cast<unsigned char>(bin[i + 1])) << 8;
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += two ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// The bytes of canonical base64 text (padded, no line breaks, zero unused
// bits); nothing for any other text.
std::optional<Bytes> base64_bytes(BytesView s) {
  if (s.size() < MIN_BASE64 || s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const int8_t v = B64_VALUE[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
    }
  }
  if (pad == 2) {
    if (acc & 0xF) return std::nullopt;
    out += static_cast<char>(acc >> 4);
  } else if (pad == 1) {
    if (acc & 0x3) return std::nullopt;
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

// Integers within 18 digits, written as JSON writes them ("-0" excluded).
std::optional<int64_t> plain_integer(BytesView t) {
  size_t i = t.size() && t[0] == '-' ? 1 : 0;
  const size_t digits = t.size() - i;
  if (digits == 0 || digits > 18 || (t[i] == '0' && digits > 1) || (i == 1 && t[1] == '0')) return std::nullopt;
  int64_t v = 0;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
    v = v * 10 + (t[k] - '0');
  }
  return i ? -v : v;
}

// Streams of values grouped by context: column ids in order of first use.
struct Columns {
  ContextMap<uint32_t> ids;
  std::vector<Bytes> blobs;
  uint32_t id(uint64_t ctx) {
    auto [id, fresh] = ids.try_emplace(ctx, static_cast<uint32_t>(blobs.size()));
    if (fresh) blobs.emplace_back();
    return *id;
  }
  Bytes& of(uint64_t ctx) { return blobs[id(ctx)]; }
  std::pair<Bytes, Bytes> join() const {
    Bytes all, index = keystone::encode_varint(blobs.size());
    for (const Bytes& b : blobs) {
      keystone::append_varint(index, b.size());
      all += b;
    }
    return {std::move(all), std::move(index)};
  }
};

// Image data is mostly long runs of one byte (flat backgrounds); a general
// compressor spends most of its time on them. Runs of at least MIN_FILL
// bytes travel as fill records instead: varint bytes before the run (since
// the last one), varint run length - MIN_FILL, the byte.
constexpr size_t MIN_FILL = 32;

// How long the image data rebuilt from fills may be: a decoder takes the
// memory before it checks the images, so a few bytes of fill records must
// not claim gigabytes. The encoder keeps fills only within the same bound.
uint64_t filled_limit(size_t rest, size_t fill) {
  return vq9::declared_size_limit(uint64_t{rest} + fill, 4096, uint64_t{64} << 20);
}

std::pair<Bytes, Bytes> split_fills(BytesView data) {
  Bytes rest, fill;
  size_t last = 0;
  for (size_t i = 0; i < data.size();) {
    size_t j = i + 1;
    while (j < data.size() && data[j] == data[i]) ++j;
    if (j - i >= MIN_FILL) {
      rest.append(data.substr(last, i - last));
      keystone::append_varint(fill, i - last);
      keystone::append_varint(fill, j - i - MIN_FILL);
      fill += data[i];
      last = j;
    }
    i = j;
  }
  rest.append(data.substr(last));
  if (data.size() > filled_limit(rest.size(), fill.size())) return {Bytes(data), Bytes()};
  return {std::move(rest), std::move(fill)};
}

// The inverse of split_fills, refusing to build more than `max_size` bytes.
Bytes join_fills(BytesView rest, BytesView fill, uint64_t max_size) {
  Bytes out;
  size_t r = 0, f = 0;
  auto grow = [&](uint64_t n) {
    if (n > max_size - out.size()) fail("image data longer than the document allows");
  };
  while (f < fill.size()) {
    auto [before, f1] = keystone::decode_varint(fill, f);
    auto [run, f2] = keystone::decode_varint(fill, f1);
    if (f2 >= fill.size()) fail("stream 'png_fill' ends early");
    f = f2 + 1;
    if (before > rest.size() - r) fail("stream 'png_fill' runs past 'png_data'");
    if (run > max_size) fail("image data longer than the document allows");
    grow(before + run + MIN_FILL);
    out.append(rest.substr(r, static_cast<size_t>(before)));
    r += static_cast<size_t>(before);
    out.append(static_cast<size_t>(run + MIN_FILL), fill[f2]);
  }
  grow(rest.size() - r);
  out.append(rest.substr(r));
  return out;
}

// One encoding pass over text[0, limit).
class Encoder {
 public:
  // Images are split on `pool` ahead of the pass that stores them (inline
  // when it is nullptr).
  Encoder(BytesView text, size_t limit, vq9::ThreadPool* pool)
      : t_(text.substr(0, limit)), unit_(indent_unit(text)), pixels_left_(pixel_budget(text.size())),
        trials_left_(trial_budget(text.size())) {
    if (pool) split_ahead(pool);
  }

  // Encodes values until the end; on a value that does not parse, returns
  // false with good_end() at the end of the last value that did.
  bool run() {
    size_t p = 0;
    Lex prev = L_BEGIN;
    for (;;) {
      size_t ws = p;
      while (p < t_.size() && is_ws(t_[p])) ++p;
      if (p == t_.size()) {
        gap(t_.substr(ws, p - ws), prev, L_END, 0);
        return true;
      }
      Lex next;
      if (!value_lex(p, next)) return false;
      gap(t_.substr(ws, p - ws), prev, next, 0);
      if (!value(p, prev)) return false;
      ++values_;
      good_end_ = p;
    }
  }

  size_t good_end() const { return good_end_; }

  StreamMap streams(size_t total, BytesView tail) const {
    StreamMap s;
    Bytes meta = keystone::encode_varint(1);
    keystone::append_varint(meta, total);
    keystone::append_varint(meta, t_.size());
    keystone::append_varint(meta, values_);
    keystone::append_varint(meta, unit_.size());
    meta += unit_;
    s.set("meta", std::move(meta));
    s.set("tape", tape_);
    s.set("gaps", gaps_);
    s.set("gaptext", gaptext_);
    s.set("keys", keys_);
    s.set("keytext", keytext_);
    auto [str, str_index] = strings_.join();
    s.set("strings", std::move(str));
    s.set("string_index", std::move(str_index));
    auto [refs, ref_index] = string_refs_.join();
    s.set("string_refs", std::move(refs));
    s.set("string_ref_index", std::move(ref_index));
    auto [ints, int_index] = ints_.join();
    s.set("ints", std::move(ints));
    s.set("int_index", std::move(int_index));
    auto [nums, num_index] = numbers_.join();
    s.set("numbers", std::move(nums));
    s.set("number_index", std::move(num_index));
    s.set("base64", base64_);
    s.set("base64_len", base64_len_);
    s.set("png", png_);
    auto [pixels, fill] = split_fills(png_data_);
    s.set("png_data", std::move(pixels));
    s.set("png_fill", std::move(fill));
    s.set("png_layout", png_layout_);
    s.set("png_runs", png_runs_);
    s.set("png_lens", png_lens_);
    s.set("png_dists", png_dists_);
    s.set("tail", Bytes(tail));
    // Empty streams are left out: a missing stream reads as empty.
    StreamMap kept;
    for (auto& [name, data] : s)
      if (!data.empty() || name == "meta") kept.set(name, std::move(data));
    return kept;
  }

  vq9::Json stats() const {
    vq9::Json j = vq9::Json::object();
    j["form"] = "structured";
    j["values"] = values_;
    j["tokens"] = tape_.size();
    j["names"] = key_ids_.size();
    j["string_columns"] = strings_.blobs.size();
    j["int_columns"] = ints_.blobs.size();
    j["number_columns"] = numbers_.blobs.size();
    if (pngs_) j["png_images"] = pngs_;
    if (planned_) j["png_planned"] = planned_;
    return j;
  }

 private:
  struct Frame {
    bool object;
    uint64_t ctx;      // an object's own context; an array's element context
    int64_t prev_key;  // the last member name's id (-1 before the first)
    uint64_t index;    // an array's elements so far
  };

  bool value_lex(size_t p, Lex& out) const {
    switch (t_[p]) {
      case '{':
        out = L_OBJECT;
        return true;
      case '[':
        out = L_ARRAY;
        return true;
      case '"':
      case 't':
      case 'f':
      case 'n':
      case '-':
        out = L_SCALAR;
        return true;
      default:
        out = L_SCALAR;
        return t_[p] >= '0' && t_[p] <= '9';
    }
  }

  void gap(BytesView ws, Lex prev, Lex next, size_t depth) {
    Gap g = G_OTHER;
    if (ws.empty()) {
      g = G_EMPTY;
    } else if (ws == " ") {
      g = G_SPACE;
    } else {
      size_t skip = ws[0] == '\n' ? 1 : (ws.size() >= 2 && ws[0] == '\r' && ws[1] == '\n') ? 2 : 0;
      if (skip && ws.size() - skip == unit_.size() * depth) {
        bool same = true;
        for (size_t i = skip; same && i < ws.size(); i += unit_.size()) same = ws.substr(i, unit_.size()) == unit_;
        if (same) g = skip == 1 ? G_LF : G_CRLF;
      }
    }
    uint8_t& pred = pred_[prev][next];
    gaps_ += static_cast<char>(g == pred ? 0 : g + 1);
    pred = g;
    if (g == G_OTHER) {
      keystone::append_varint(gaptext_, ws.size());
      gaptext_ += ws;
    }
  }

  // A string's raw text (between its quotes) at p; p moves past it.
  bool string_at(size_t& p, BytesView& raw) const {
    size_t q = p + 1;
    for (;;) {
      if (q >= t_.size() || t_[q] == '\0') return false;
      if (t_[q] == '"') break;
      if (t_[q] == '\\') {
        if (q + 1 >= t_.size() || t_[q + 1] == '\0') return false;
        q += 2;
      } else {
        ++q;
      }
    }
    raw = t_.substr(p + 1, q - p - 1);
    p = q + 1;
    return true;
  }

  bool number_at(size_t& p, BytesView& text) const {
    size_t q = p;
    auto digits = [&] {
      size_t s = q;
      while (q < t_.size() && t_[q] >= '0' && t_[q] <= '9') ++q;
      return q > s;
    };
    if (q < t_.size() && t_[q] == '-') ++q;
    if (q < t_.size() && t_[q] == '0')
      ++q;
    else if (!digits())
      return false;
    if (q < t_.size() && t_[q] == '.') {
      ++q;
      if (!digits()) return false;
    }
    if (q < t_.size() && (t_[q] == 'e' || t_[q] == 'E')) {
      ++q;
      if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
      if (!digits()) return false;
    }
    text = t_.substr(p, q - p);
    p = q;
    return true;
  }

  bool scalar(size_t& p, uint64_t ctx) {
    const char c = t_[p];
    if (c == '"') {
      const size_t start = p;
      BytesView raw;
      if (!string_at(p, raw)) return false;
      const bool nl = raw.size() >= 2 && raw.substr(raw.size() - 2) == "\\n";
      if (auto bin = base64_bytes(nl ? raw.substr(0, raw.size() - 2) : raw)) {
        if (auto png = split_image(start, *bin)) {
          keystone::append_varint(base64_len_, png->skeleton.size());
          base64_ += png->skeleton;
          keystone::append_varint(png_, png->pixels.size());
          if (png->plan) {
            tape_ += static_cast<char>(nl ? T_PNG_PLAN_NL : T_PNG_PLAN);
            png_layout_ += png->plan->layout;
            png_runs_ += png->plan->runs;
            png_lens_ += png->plan->lens;
            png_dists_ += png->plan->dists;
            ++planned_;
          } else {
            tape_ += static_cast<char>(nl ? T_PNG_NL : T_PNG);
            png_ += static_cast<char>(png->settings.level);
            png_ += static_cast<char>(png->settings.mem_level);
            png_ += static_cast<char>(png->settings.strategy);
            png_ += static_cast<char>(png->settings.window_bits);
          }
          png_data_ += png->pixels;
          pixels_left_ -= png->pixels.size();
          ++pngs_;
          return true;
        }
        tape_ += static_cast<char>(nl ? T_BASE64_NL : T_BASE64);
        keystone::append_varint(base64_len_, bin->size());
        base64_ += *bin;
        return true;
      }
      tape_ += static_cast<char>(T_STRING);
      // A string met before in its column is stored as a reference.
      // Both columns of a context open together, so they share the id.
      const uint32_t col = strings_.id(ctx);
      string_refs_.of(ctx);
      if (col >= string_dicts_.size()) string_dicts_.resize(col + 1);
      auto& dict = string_dicts_[col];
      auto [it, fresh] = dict.try_emplace(raw, static_cast<uint32_t>(dict.size()));
      keystone::append_varint(string_refs_.blobs[col], fresh ? 0 : uint64_t{it->second} + 1);
      if (fresh) {
        Bytes& text = strings_.blobs[col];
        text += raw;
        text += '\0';
      }
      return true;
    }
    for (auto [word, token] : {std::pair<BytesView, uint8_t>{"true", T_TRUE}, {"false", T_FALSE}, {"null", T_NULL}}) {
      if (c == word[0]) {
        if (t_.substr(p, word.size()) != word) return false;
        tape_ += static_cast<char>(token);
        p += word.size();
        return true;
      }
    }
    BytesView num;
    if (!number_at(p, num)) return false;
    if (auto v = plain_integer(num)) {
      tape_ += static_cast<char>(T_INT);
      keystone::append_varint(ints_.of(ctx), keystone::zigzag(*v));
    } else {
      tape_ += static_cast<char>(T_NUMBER);
      Bytes& col = numbers_.of(ctx);
      col += num;
      col += '\0';
    }
    return true;
  }

  // What split_png(bin, pixels_left_, trials_left_) gives for the string
  // whose opening quote is at `start`: the result split_ahead made for it
  // when its larger budgets cannot have changed the outcome, else split_png
  // run here.
  std::optional<SplitPng> split_image(size_t start, BytesView bin) {
    while (ahead_next_ < ahead_.size() && ahead_[ahead_next_].at < start) ahead_[ahead_next_++].job.reset();
    if (ahead_next_ < ahead_.size() && ahead_[ahead_next_].at == start) {
      auto job = std::move(ahead_[ahead_next_++].job);
      Split& done = job->get();
      const SplitTrace& tr = done.trace;
      if (tr.declared > pixels_left_) return std::nullopt;  // the header alone refuses it here
      if (tr.trials_read + tr.declared <= trials_left_) {
        trials_left_ -= tr.trials_read;
        return std::move(done.png);
      }
    }
    return split_png(bin, pixels_left_, trials_left_);
  }

  // Starts split_png on `pool` for every base64 PNG string of the text, in
  // text order, with the budgets the first image gets, while the images so
  // started declare no more image data than that budget in all (so that at
  // most the budget is inflated at once).
  void split_ahead(vq9::ThreadPool* pool) {
    static constexpr BytesView PNG_QUOTE = "\"iVBORw0KGgo";  // a quote and the base64 PNG signature
    const uint64_t max_pixels = pixels_left_, trials = trials_left_;
    uint64_t declared = 0;
    for (size_t q = t_.find(PNG_QUOTE); q != BytesView::npos; q = t_.find(PNG_QUOTE, q)) {
      size_t end = q;
      BytesView raw;
      if (!string_at(end, raw)) break;
      const bool nl = raw.size() >= 2 && raw.substr(raw.size() - 2) == "\\n";
      std::optional<Bytes> bin = base64_bytes(nl ? raw.substr(0, raw.size() - 2) : raw);
      const uint64_t size = bin ? png_declared_pixels(*bin, max_pixels) : 0;
      if (size > 0) {
        declared += size;
        if (declared > max_pixels) break;
        ahead_.push_back({q, std::make_unique<vq9::AheadJob<Split>>(pool, [png = std::move(*bin), max_pixels, trials] {
                            Split out;
                            uint64_t budget = trials;
                            out.png = split_png(png, max_pixels, budget, &out.trace);
                            return out;
                          })});
      }
      q = end;
    }
  }

  bool numeric_at(size_t p) const { return t_[p] == '-' || (t_[p] >= '0' && t_[p] <= '9'); }

  void skip_ws(size_t& p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
  }

  // A member name, its colon and the gaps up to its value; ctx becomes the
  // value's context.
  bool member(size_t& p, Frame& f, uint64_t& ctx) {
    if (p >= t_.size() || t_[p] != '"') return false;
    BytesView raw;
    if (!string_at(p, raw)) return false;
    auto [it, fresh] = key_ids_.try_emplace(raw, static_cast<uint32_t>(key_ids_.size()));
    const uint64_t id = it->second;
    const uint64_t kctx = f.prev_key < 0 ? first_key_context(f.ctx) : next_key_context(static_cast<uint64_t>(f.prev_key));
    const NameModel::Place place = names_.at(kctx, f.ctx);
    const std::optional<uint32_t> guess = place.predicted();
    if (guess && *guess == id)
      keys_ += static_cast<char>(K_PREDICTED);
    else
      keystone::append_varint(keys_, fresh ? K_NEW : K_EARLIER + id);
    place.learn(static_cast<uint32_t>(id));
    if (fresh) {
      keytext_ += raw;
      keytext_ += '\0';
    }
    f.prev_key = static_cast<int64_t>(id);
    if (id >= key_seen_.size()) key_seen_.resize(id + 1);
    const uint64_t seen = ++key_seen_[id];
    size_t ws = p;
    skip_ws(p);
    if (p >= t_.size() || t_[p] != ':') return false;
    gap(t_.substr(ws, p - ws), L_KEY, L_COLON, stack_.size());
    ++p;
    ws = p;
    skip_ws(p);
    Lex next;
    if (p >= t_.size() || !value_lex(p, next)) return false;
    gap(t_.substr(ws, p - ws), L_COLON, next, stack_.size());
    ctx = member_context(f.ctx, id, seen);
    return true;
  }

  // One value at p (its leading gap already taken); p moves past it.
  bool value(size_t& p, Lex& prev) {
    stack_.clear();
    uint64_t ctx = 0;
    for (;;) {
      const char c = t_[p];
      if (c == '{' || c == '[') {
        if (stack_.size() >= MAX_DEPTH) return false;
        const bool obj = c == '{';
        tape_ += static_cast<char>(obj ? T_OBJECT : T_ARRAY);
        stack_.push_back({obj, ctx, -1, 0});
        ++p;
        prev = obj ? L_OBJECT : L_ARRAY;
        size_t ws = p;
        skip_ws(p);
        if (p >= t_.size()) return false;
        if (t_[p] != (obj ? '}' : ']')) {
          Lex next = L_KEY;
          if (!obj && !value_lex(p, next)) return false;
          gap(t_.substr(ws, p - ws), prev, next, stack_.size());
          if (obj) {
            if (!member(p, stack_.back(), ctx)) return false;
          } else {
            ctx = element_context(stack_.back().ctx, stack_.back().index++, numeric_at(p));
          }
          continue;
        }
        p = ws;  // an empty container closes below
      } else {
        if (!scalar(p, ctx)) return false;
        prev = L_SCALAR;
      }
      // After a value: commas and closing brackets until the next value.
      for (;;) {
        if (stack_.empty()) return true;
        Frame& f = stack_.back();
        size_t ws = p;
        skip_ws(p);
        if (p >= t_.size()) return false;
        if (t_[p] == ',') {
          gap(t_.substr(ws, p - ws), prev, L_COMMA, stack_.size());
          ++p;
          ws = p;
          skip_ws(p);
          if (p >= t_.size()) return false;
          if (f.object) {
            gap(t_.substr(ws, p - ws), L_COMMA, L_KEY, stack_.size());
            if (!member(p, f, ctx)) return false;
          } else {
            Lex next;
            if (!value_lex(p, next)) return false;
            gap(t_.substr(ws, p - ws), L_COMMA, next, stack_.size());
            ctx = element_context(f.ctx, f.index++, numeric_at(p));
          }
          break;
        }
        if (t_[p] != (f.object ? '}' : ']')) return false;
        const Lex close = f.object ? L_OBJECT_END : L_ARRAY_END;
        gap(t_.substr(ws, p - ws), prev, close, stack_.size() - 1);
        tape_ += static_cast<char>(f.object ? T_OBJECT_END : T_ARRAY_END);
        ++p;
        prev = close;
        stack_.pop_back();
      }
    }
  }

  BytesView t_;
  Bytes unit_;
  std::array<std::array<uint8_t, LEX_COUNT>, LEX_COUNT> pred_{};
  std::vector<Frame> stack_;
  std::unordered_map<BytesView, uint32_t> key_ids_;
  NameModel names_;
  std::vector<uint64_t> key_seen_;
  Columns strings_, string_refs_, ints_, numbers_;
  std::vector<std::unordered_map<BytesView, uint32_t>> string_dicts_;  // by string column id
  Bytes tape_, gaps_, gaptext_, keys_, keytext_, base64_, base64_len_, png_, png_data_;
  Bytes png_layout_, png_runs_, png_lens_, png_dists_;
  uint64_t pixels_left_;
  uint64_t trials_left_;
  // Images split ahead on the pool, by the place of their opening quote.
  struct Split {
    std::optional<SplitPng> png;
    SplitTrace trace;
  };
  struct Ahead {
    size_t at;
    std::unique_ptr<vq9::AheadJob<Split>> job;
  };
  std::vector<Ahead> ahead_;
  size_t ahead_next_ = 0;
  uint64_t pngs_ = 0;
  uint64_t planned_ = 0;  // of pngs_, those rebuilt by a deflate plan
  uint64_t values_ = 0;
  size_t good_end_ = 0;
};

[[noreturn]] [[gnu::noinline]] [[gnu::cold]] void ends_early(const char* name) {
  fail(std::string("stream '") + name + "' ends early");
}

// A stream read front to back. A stream that is still arriving is read as
// far as it has arrived; the reader waits for more only when it needs it.
struct Reader {
  BytesView s;
  size_t pos = 0;
  const char* name;
  size_t end;  // the bytes of s that may be read now
  vq9::ArrivingStream* feed = nullptr;
  size_t base = 0;  // where s begins in the arriving stream's bytes

  // Bytes asked for beyond what is needed when waiting for more.
  static constexpr size_t AHEAD = size_t{32} << 10;

  Reader(BytesView bytes, const char* stream) : s(bytes), name(stream), end(bytes.size()) {}
  // The bytes of `arriving` from `at` on, `len` of them.
  Reader(vq9::ArrivingStream* arriving, size_t at, size_t len, const char* stream)
      : s(arriving->bytes().substr(at, len)), name(stream), end(0), feed(arriving), base(at) {
    const size_t ready = feed->ready();
    end = ready > base ? std::min(s.size(), ready - base) : 0;
  }

  bool done() const { return pos == s.size(); }
  // True once `n` bytes from pos can be read, waiting for them to arrive;
  // false when the stream ends first.
  bool have(uint64_t n) { return n <= end - pos || more(n); }
  [[gnu::noinline]] bool more(uint64_t n) {
    if (n <= end - pos) return true;
    if (!feed || end == s.size()) return false;
    // Waits for the bytes asked for and some more (a reader that caught up
    // with the decoding is not woken for every piece), or for the rest when
    // that is fewer.
    const size_t rest = s.size() - pos;
    const size_t want = base + (n >= rest || rest - n <= AHEAD ? s.size() : pos + static_cast<size_t>(n) + AHEAD);
    const size_t ready = feed->wait_past(want - 1);
    end = ready > base ? std::min(s.size(), ready - base) : 0;
    return n <= end - pos;
  }
  // Waits for the whole stream (false when it ends short).
  bool whole() { return more(s.size() - pos); }
  uint64_t varint() {
    // Most values fit one byte.
    if (pos < end && static_cast<unsigned char>(s[pos]) < 0x80) return static_cast<unsigned char>(s[pos++]);
    have(std::min<size_t>(10, s.size() - pos));  // a varint is at most 10 bytes
    auto [v, next] = keystone::decode_varint(s.substr(0, end), pos);
    pos = next;
    return v;
  }
  uint8_t byte() {
    if (pos >= end && !more(1)) ends_early(name);
    return static_cast<uint8_t>(s[pos++]);
  }
  // The next byte, left unread.
  uint8_t peek() {
    if (pos >= end && !more(1)) ends_early(name);
    return static_cast<uint8_t>(s[pos]);
  }
  BytesView take(uint64_t n) {
    if (!have(n)) ends_early(name);
    BytesView v = s.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return v;
  }
  // Up to the next NUL, which is skipped.
  BytesView until_nul() {
    size_t from = pos;
    for (;;) {
      const void* nul = from < end ? std::memchr(s.data() + from, '\0', end - from) : nullptr;
      if (nul) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - s.data());
        BytesView v = s.substr(pos, at - pos);
        pos = at + 1;
        return v;
      }
      from = end;
      if (!more(end - pos + 1)) ends_early(name);
    }
  }
};

// Column streams cut by their index; each column read front to back.
struct ColumnReader {
  std::vector<Reader> cols;
  ContextMap<uint32_t> ids;
  const char* name;
  // The columns of `all`, or of `arriving` when it is not nullptr.
  ColumnReader(BytesView all, vq9::ArrivingStream* arriving, BytesView index, const char* stream) : name(stream) {
    if (arriving) all = arriving->bytes();
    Reader ix{index, stream};
    const uint64_t n = ix.varint();
    if (n > index.size()) fail(std::string("bad index of '") + stream + "'");
    size_t pos = 0;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t len = ix.varint();
      if (len > all.size() - pos) fail(std::string("index of '") + stream + "' runs past the stream");
      if (arriving)
        cols.push_back(Reader{arriving, pos, static_cast<size_t>(len), stream});
      else
        cols.push_back(Reader{all.substr(pos, static_cast<size_t>(len)), stream});
      pos += static_cast<size_t>(len);
    }
    if (pos != all.size() || !ix.done()) fail(std::string("index of '") + stream + "' does not cover the stream");
  }
  uint32_t id(uint64_t ctx) {
    auto [id, fresh] = ids.try_emplace(ctx, static_cast<uint32_t>(ids.size()));
    if (*id >= cols.size()) fail(std::string("more columns of '") + name + "' than the index holds");
    return *id;
  }
  Reader& of(uint64_t ctx) { return cols[id(ctx)]; }
};

class Decoder {
 public:
  // Images are rebuilt on `pool` ahead of the pass that writes them (inline
  // when it is nullptr).
  // Streams `arriving` finds are read as they arrive.
  Decoder(const StreamMap& s, uint64_t max_output, vq9::ThreadPool* pool,
          const vq9::ArrivingStreams* arriving = nullptr)
      : s_(s), pool_(pool), arriving_(arriving) {
    Reader meta{need("meta"), "meta"};
    if (meta.varint() != 1) fail("unknown form");
    total_ = meta.varint();
    structured_ = meta.varint();
    values_ = meta.varint();
    const uint64_t unit = meta.varint();
    if (unit > MAX_UNIT) fail("indent unit too long");
    unit_ = Bytes(meta.take(unit));
    if (total_ > max_output) fail("decoded size over the limit");
    if (structured_ > total_) fail("structured part longer than the whole");
  }

  // Rebuilds the document into `emit`, in pieces of about `piece` bytes (the
  // whole output in one piece when `piece` is 0).
  void run(const std::function<void(Bytes&&)>& emit, size_t piece) {
    emit_ = &emit;
    piece_ = piece;
    Reader tape = reader("tape"), gaps = reader("gaps"), gaptext = reader("gaptext"), keys = reader("keys"),
           keytext = reader("keytext"), b64 = reader("base64"), b64len = reader("base64_len"), png = reader("png"),
           png_data = reader("png_data");
    // Image data with its fills put back, when it has any.
    const Bytes& fill = need("png_fill");
    Bytes filled;
    if (!fill.empty()) {
      filled = join_fills(png_data.s, fill,
                          std::min(pixel_budget(total_), filled_limit(png_data.s.size(), fill.size())));
      png_data = Reader{filled, "png_data"};
    }
    PlanCursor plan{need("png_layout"), need("png_runs"), need("png_lens"), need("png_dists")};
    Bytes image;
    if (pool_ && !png.s.empty()) {  // "png" holds a record per image
      tape.whole();  // read ahead to its end
      image_work_ = find_images(tape, b64, b64len, png, png_data, plan);
      image_jobs_.resize(image_work_.size());
    }
    size_t next_image = 0;
    // Jobs read the image data put together above: they end (or are
    // dropped) before it goes, also when the pass fails.
    struct DropJobs {
      std::vector<std::unique_ptr<vq9::AheadJob<BuiltImage>>>& jobs;
      ~DropJobs() { jobs.clear(); }
    } drop_jobs{image_jobs_};
    // The next image rebuilt ahead, its records read here as the inline
    // rebuild reads them; false when images are rebuilt inline.
    auto image_ahead = [&](uint8_t t) -> bool {
      if (next_image >= image_work_.size()) return false;
      const ImageWork& w = image_work_[next_image];
      if (b64.take(b64len.varint()).data() != w.skeleton.data() || png_data.take(png.varint()).data() != w.pixels.data())
        fail("image records differ from the first reading");
      if (t == T_PNG || t == T_PNG_NL)
        for (int i = 0; i < 4; ++i) png.byte();
      start_images(next_image);
      std::unique_ptr<vq9::AheadJob<BuiltImage>> job = std::move(image_jobs_[next_image++]);
      BuiltImage& b = job->get();
      if (b.size > (structured_ - made()) / 4 * 3) fail("output longer than recorded");
      if (w.planned) {
        if (b.plan_end.layout_pos != w.plan_end.layout_pos || b.plan_end.runs_pos != w.plan_end.runs_pos ||
            b.plan_end.lens_pos != w.plan_end.lens_pos || b.plan_end.dists_pos != w.plan_end.dists_pos)
          fail("image plan read differently");
        plan = w.plan_end;
      }
      out_ += '"';
      out_ += b.text;
      if (t == T_PNG_NL || t == T_PNG_PLAN_NL) out_ += "\\n";
      out_ += '"';
      return true;
    };
    ColumnReader strings(need("strings"), arriving("strings"), need("string_index"), "strings");
    ColumnReader string_refs(need("string_refs"), arriving("string_refs"), need("string_ref_index"), "string_refs");
    std::vector<std::vector<BytesView>> string_dicts;  // by string column id
    ColumnReader ints(need("ints"), arriving("ints"), need("int_index"), "ints");
    ColumnReader numbers(need("numbers"), arriving("numbers"), need("number_index"), "numbers");
    const Bytes& tail = need("tail");
    if (tail.size() != total_ - structured_) fail("tail length differs from its record");

    out_.reserve(static_cast<size_t>(std::min<uint64_t>(piece_ ? piece_ + (piece_ >> 3) : total_, uint64_t{1} << 28)));
    // Member names by id: the name in its quotes, and how often it was seen.
    struct Name {
      Bytes quoted;
      uint64_t seen = 0;
    };
    std::vector<Name> vocab;
    NameModel names;
    struct Frame {
      bool object;
      uint64_t ctx;
      int64_t prev_key;
      uint64_t index;
    };
    std::vector<Frame> stack;

    auto peek = [&tape]() -> uint8_t { return tape.peek(); };
    auto gap = [&](Lex prev, Lex next, size_t depth) {
      uint8_t& pred = pred_[prev][next];
      const uint8_t code = gaps.byte();
      if (code > G_OTHER + 1) fail("bad gap code");
      const uint8_t g = code == 0 ? pred : static_cast<uint8_t>(code - 1);
      pred = g;
      switch (g) {
        case G_EMPTY:
          break;
        case G_SPACE:
          out_ += ' ';
          break;
        case G_LF:
        case G_CRLF:
          if (unit_.size() * depth > total_ - std::min<uint64_t>(total_, made())) fail("output longer than recorded");
          if (g == G_CRLF) out_ += '\r';
          append_indent(depth);
          break;
        default:
          out_ += gaptext.take(gaptext.varint());
      }
      check();
    };
    auto member = [&](Frame& f) -> uint64_t {
      const uint64_t kctx =
          f.prev_key < 0 ? first_key_context(f.ctx) : next_key_context(static_cast<uint64_t>(f.prev_key));
      const uint64_t code = keys.varint();
      const NameModel::Place place = names.at(kctx, f.ctx);
      uint64_t id;
      if (code == K_PREDICTED) {
        const std::optional<uint32_t> guess = place.predicted();
        if (!guess) fail("name predicted where none was seen");
        id = *guess;
      } else if (code == K_NEW) {
        id = vocab.size();
        const BytesView text = keytext.until_nul();
        Bytes quoted;
        quoted.reserve(text.size() + 2);
        quoted += '"';
        quoted += text;
        quoted += '"';
        vocab.push_back({std::move(quoted), 0});
      } else {
        id = code - K_EARLIER;
        if (id >= vocab.size()) fail("name id out of range");
      }
      place.learn(static_cast<uint32_t>(id));
      f.prev_key = static_cast<int64_t>(id);
      Name& name = vocab[static_cast<size_t>(id)];
      const uint64_t seen = ++name.seen;
      out_ += name.quoted;
      gap(L_KEY, L_COLON, stack.size());
      out_ += ':';
      gap(L_COLON, lex_of_token(peek()), stack.size());
      return member_context(f.ctx, id, seen);
    };
    auto scalar = [&](uint8_t t, uint64_t ctx) {
      switch (t) {
        case T_STRING: {
          // Both columns of a context open together, so they share the id.
          const uint32_t col = strings.id(ctx);
          if (col >= string_refs.cols.size()) fail("more columns of 'string_refs' than the index holds");
          if (col >= string_dicts.size()) string_dicts.resize(col + 1);
          auto& dict = string_dicts[col];
          const uint64_t ref = string_refs.cols[col].varint();
          if (ref == 0) {
            dict.push_back(strings.cols[col].until_nul());
          } else if (ref > dict.size()) {
            fail("string reference out of range");
          }
          out_ += '"';
          out_ += dict[ref == 0 ? dict.size() - 1 : static_cast<size_t>(ref - 1)];
          out_ += '"';
          break;
        }
        case T_INT: {
          char digits[24];
          const auto end = std::to_chars(digits, digits + sizeof digits, keystone::unzigzag(ints.of(ctx).varint())).ptr;
          out_.append(digits, end);
          break;
        }
        case T_NUMBER:
          out_ += numbers.of(ctx).until_nul();
          break;
        case T_TRUE:
          out_ += "true";
          break;
        case T_FALSE:
          out_ += "false";
          break;
        case T_NULL:
          out_ += "null";
          break;
        case T_BASE64:
        case T_BASE64_NL:
          out_ += '"';
          base64_append(out_, b64.take(b64len.varint()));
          if (t == T_BASE64_NL) out_ += "\\n";
          out_ += '"';
          break;
        case T_PNG:
        case T_PNG_NL:
        case T_PNG_PLAN:
        case T_PNG_PLAN_NL: {
          if (image_ahead(t)) break;
          const BytesView skeleton = b64.take(b64len.varint());
          const BytesView pixels = png_data.take(png.varint());
          image.clear();
          // The image's base64 text must fit what is left of the output.
          const size_t cap = (structured_ - made()) / 4 * 3;
          if (t == T_PNG || t == T_PNG_NL) {
            DeflateSettings settings;
            settings.level = png.byte();
            settings.mem_level = png.byte();
            settings.strategy = png.byte();
            settings.window_bits = png.byte();
            join_png(skeleton, pixels, settings, cap, image);
          } else {
            join_png(skeleton, pixels, plan, cap, image);
          }
          out_ += '"';
          base64_append(out_, image);
          if (t == T_PNG_NL || t == T_PNG_PLAN_NL) out_ += "\\n";
          out_ += '"';
          break;
        }
        default:
          fail("bad tape token");
      }
      check();
    };

    Lex prev = L_BEGIN;
    for (uint64_t v = 0; v < values_; ++v) {
      gap(prev, lex_of_token(peek()), 0);
      uint64_t ctx = 0;
      for (;;) {
        const uint8_t t = tape.byte();
        if (t == T_OBJECT || t == T_ARRAY) {
          if (stack.size() >= MAX_DEPTH) fail("nesting deeper than the limit");
          const bool obj = t == T_OBJECT;
          out_ += obj ? '{' : '[';
          stack.push_back({obj, ctx, -1, 0});
          prev = obj ? L_OBJECT : L_ARRAY;
          const uint8_t close = obj ? T_OBJECT_END : T_ARRAY_END;
          if (peek() != close) {
            gap(prev, obj ? L_KEY : lex_of_token(peek()), stack.size());
            ctx = obj ? member(stack.back())
                      : element_context(stack.back().ctx, stack.back().index++, numeric_token(peek()));
            continue;
          }
        } else if (t == T_OBJECT_END || t == T_ARRAY_END) {
          fail("closing token where a value belongs");
        } else {
          scalar(t, ctx);
          prev = L_SCALAR;
        }
        bool more = false;
        while (!stack.empty()) {
          Frame& f = stack.back();
          const uint8_t close = f.object ? T_OBJECT_END : T_ARRAY_END;
          if (peek() != close) {
            gap(prev, L_COMMA, stack.size());
            out_ += ',';
            if (f.object) {
              gap(L_COMMA, L_KEY, stack.size());
              ctx = member(f);
            } else {
              gap(L_COMMA, lex_of_token(peek()), stack.size());
              ctx = element_context(f.ctx, f.index++, numeric_token(peek()));
            }
            more = true;
            break;
          }
          const Lex lclose = f.object ? L_OBJECT_END : L_ARRAY_END;
          gap(prev, lclose, stack.size() - 1);
          tape.byte();
          out_ += f.object ? '}' : ']';
          prev = lclose;
          stack.pop_back();
        }
        if (!more) break;
      }
    }
    gap(prev, L_END, 0);
    if (!tape.done() || !gaps.done() || !gaptext.done() || !keys.done() || !keytext.done() || !b64.done() ||
        !b64len.done() || !png.done() || !png_data.done() || plan.layout_pos != plan.layout.size() ||
        plan.runs_pos != plan.runs.size() || plan.lens_pos != plan.lens.size() || plan.dists_pos != plan.dists.size())
      fail("streams hold more than the values");
    if (made() != structured_) fail("structured part differs in length from its record");
    out_ += tail;
    flush();
  }

 private:
  // The stream `name` while it arrives, else nullptr.
  vq9::ArrivingStream* arriving(const char* name) const { return arriving_ ? arriving_->find(name) : nullptr; }
  // A reader of the stream `name`, whole or arriving.
  Reader reader(const char* name) {
    if (vq9::ArrivingStream* a = arriving(name)) return Reader{a, 0, a->bytes().size(), name};
    return Reader{need(name), name};
  }
  // A stream the encoder left out because it was empty reads as empty.
  const Bytes& need(const char* name) {
    static const Bytes EMPTY;
    const Bytes* b = s_.find(name);
    return b ? *b : EMPTY;
  }
  void check() {
    if (made() > structured_) fail("output longer than recorded");
    if (piece_ && out_.size() >= piece_) flush();
  }
  // Bytes rebuilt so far, handed out or not.
  uint64_t made() const { return emitted_ + out_.size(); }
  void flush() {
    if (out_.empty()) return;
    emitted_ += out_.size();
    const size_t capacity = out_.capacity();
    (*emit_)(std::move(out_));
    out_.clear();  // emit may hand back a spent buffer to fill again
    out_.reserve(capacity);
  }
  // LF and the indent unit `depth` times, cut from one line grown to the
  // deepest indent met so far.
  void append_indent(size_t depth) {
    const size_t len = 1 + depth * unit_.size();
    while (indent_line_.size() < len) indent_line_ += indent_line_.empty() ? Bytes("\n") : unit_;
    out_.append(indent_line_, 0, len);
  }

  // One image token's records, found ahead of the pass that writes it.
  struct ImageWork {
    BytesView skeleton, pixels;
    DeflateSettings settings;
    bool planned = false;
    PlanCursor plan, plan_end;  // where its plan begins and ends
  };
  // An image rebuilt: its size and base64 text, and where its plan ended.
  struct BuiltImage {
    uint64_t size = 0;
    Bytes text;
    PlanCursor plan_end;
  };

  // The records of every image token in tape order, read as the pass reads
  // them; nothing when they do not read cleanly (the pass then meets the
  // fault in its place) or when there are fewer than two images.
  static std::vector<ImageWork> find_images(Reader tape, Reader b64, Reader b64len, Reader png, Reader png_data,
                                            PlanCursor plan) {
    std::vector<ImageWork> out;
    try {
      while (!tape.done()) {
        const uint8_t t = tape.byte();
        if (t == T_BASE64 || t == T_BASE64_NL) {
          b64.take(b64len.varint());
        } else if (t >= T_PNG && t <= T_PNG_PLAN_NL) {
          ImageWork w;
          w.skeleton = b64.take(b64len.varint());
          w.pixels = png_data.take(png.varint());
          w.planned = t == T_PNG_PLAN || t == T_PNG_PLAN_NL;
          if (w.planned) {
            w.plan = plan;
            skip_plan(plan);
            w.plan_end = plan;
          } else {
            w.settings.level = png.byte();
            w.settings.mem_level = png.byte();
            w.settings.strategy = png.byte();
            w.settings.window_bits = png.byte();
          }
          out.push_back(w);
        }
      }
    } catch (...) {
      out.clear();
    }
    if (out.size() < 2) out.clear();
    return out;
  }

  // Keeps up to the pool's width of the images after `next` rebuilding.
  void start_images(size_t next) {
    const size_t width = std::max<size_t>(2, pool_->size());
    while (images_started_ < image_work_.size() && images_started_ < next + width) {
      const ImageWork& w = image_work_[images_started_];
      // At most what the whole structured part could hold; the pass checks
      // it against what is left when the image's turn comes.
      const uint64_t cap = structured_ / 4 * 3;
      image_jobs_[images_started_++] = std::make_unique<vq9::AheadJob<BuiltImage>>(pool_, [&w, cap] {
        BuiltImage b;
        Bytes image;
        if (w.planned) {
          b.plan_end = w.plan;
          join_png(w.skeleton, w.pixels, b.plan_end, cap, image);
        } else {
          join_png(w.skeleton, w.pixels, w.settings, cap, image);
        }
        b.size = image.size();
        base64_append(b.text, image);
        return b;
      });
    }
  }

  const StreamMap& s_;
  vq9::ThreadPool* pool_;
  const vq9::ArrivingStreams* arriving_;
  std::vector<ImageWork> image_work_;
  std::vector<std::unique_ptr<vq9::AheadJob<BuiltImage>>> image_jobs_;
  size_t images_started_ = 0;
  uint64_t total_ = 0, structured_ = 0, values_ = 0;
  Bytes unit_;
  Bytes indent_line_;
  std::array<std::array<uint8_t, LEX_COUNT>, LEX_COUNT> pred_{};
  Bytes out_;
  uint64_t emitted_ = 0;
  const std::function<void(Bytes&&)>* emit_ = nullptr;
  size_t piece_ = 0;
};

}  // namespace

vq9::EncodeResult JSONDoc::encode(const std::string& input_path, std::optional<int64_t>) {
  return vq9::encode_whole_file(vq9::read_file(input_path), [this](BytesView data) { return encode_bytes(data); });
}

std::pair<StreamMap, vq9::Json> JSONDoc::encode_bytes(BytesView text) {
  stored_streams.clear();
  // Short streams go stored: the back-end's framing would outweigh them.
  auto store_short = [this](const StreamMap& s) {
    for (const auto& [name, data] : s)
      if (data.size() < STORED_BELOW) stored_streams.push_back(name);
  };
  vq9::ThreadPool* workers = vq9::spread_pool(pool);
  Encoder first(text, text.size(), workers);
  if (first.run()) {
    StreamMap s = first.streams(text.size(), {});
    store_short(s);
    return {std::move(s), first.stats()};
  }
  const size_t end = first.good_end();
  if (end > 0) {
    // The values before the one that failed, then the rest verbatim.
    Encoder head(text, end, workers);
    if (head.run()) {
      vq9::Json stats = head.stats();
      stats["tail_bytes"] = text.size() - end;
      StreamMap s = head.streams(text.size(), text.substr(end));
      store_short(s);
      return {std::move(s), std::move(stats)};
    }
  }
  StreamMap s;
  s.set("meta", keystone::encode_varint(0));
  s.set("raw", Bytes(text));
  vq9::Json stats = vq9::Json::object();
  stats["form"] = "verbatim";
  return {std::move(s), std::move(stats)};
}

Bytes JSONDoc::decode(const StreamMap& streams) {
  const Bytes* meta = streams.find("meta");
  if (!meta) fail("missing stream 'meta'");
  auto [form, pos] = keystone::decode_varint(*meta, 0);
  if (form == 0) {
    const Bytes* raw = streams.find("raw");
    if (!raw) fail("missing stream 'raw'");
    if (raw->size() > max_output) fail("decoded size over the limit");
    return *raw;
  }
  Bytes out;
  Decoder(streams, max_output, vq9::spread_pool(pool)).run([&out](Bytes&& piece) { out = std::move(piece); }, 0);
  return out;
}

void JSONDoc::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  const Bytes* meta = streams.find("meta");
  if (!meta) fail("missing stream 'meta'");
  if (keystone::decode_varint(*meta, 0).first == 0) {
    emit(decode(streams));
    return;
  }
  Decoder(streams, max_output, vq9::spread_pool(pool)).run(emit, decode_piece);
}

std::vector<std::string> JSONDoc::arriving_streams() const {
  return {"tape", "gaps", "gaptext", "keys", "keytext", "strings", "string_refs", "ints", "numbers"};
}

void JSONDoc::decode_arriving(const StreamMap& streams, const vq9::ArrivingStreams& arriving,
                              const std::function<void(Bytes&&)>& emit) {
  const Bytes* meta = streams.find("meta");
  if (!meta) fail("missing stream 'meta'");
  if (keystone::decode_varint(*meta, 0).first == 0) {
    emit(decode(streams));
    return;
  }
  Decoder(streams, max_output, vq9::spread_pool(pool), &arriving).run(emit, decode_piece);
}

}  // namespace docweave
