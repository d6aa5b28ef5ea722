#include "codecs/genomix/genomix.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone.h"
#include "common/errors.h"
#include "common/files.h"

namespace genomix {

namespace {

using vq9::VQ9Error;

constexpr std::string_view DEFAULT_REF = "0|0";

using keystone::read_varint;

const Bytes& stream(const StreamMap& streams, const char* name) {
  const Bytes* s = streams.find(name);
  if (!s) throw VQ9Error(std::string("vcf: missing stream '") + name + "'");
  return *s;
}

// The entries of a joined stream, in order; an empty stream holds one empty
// entry, as splitting an empty text gives one piece.
class Entries {
 public:
  Entries(BytesView data, const char* name) : data_(data), name_(name) {}
  std::string_view next() {
    if (done_) throw VQ9Error(std::string("vcf: stream '") + name_ + "' ran out of entries");
    size_t nl = data_.find('\n', pos_);
    std::string_view out;
    if (nl == BytesView::npos) {
      out = data_.substr(pos_);
      done_ = true;
    } else {
      out = data_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return out;
  }

 private:
  BytesView data_;
  size_t pos_ = 0;
  bool done_ = false;
  const char* name_;
};

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

void append_joined(Bytes& out, const std::vector<std::string_view>& values) {
  size_t total = values.empty() ? 0 : values.size() - 1;
  for (auto v : values) total += v.size();
  out.reserve(total);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += '\n';
    out.append(values[i]);
  }
}

// The value of a canonical POS text (at most POS_MAX_DIGITS digits).
int64_t pos_value(std::string_view text) {
  int64_t v = 0;
  for (char c : text) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

bool is_canonical_pos(std::string_view text) {
  if (text.empty() || text.size() > POS_MAX_DIGITS) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return text.size() == 1 || text[0] != '0';
}

vq9::EncodeResult Genomix::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return authtrail::encode_file_lines(input_path, max_lines,
                                      [this](const std::vector<std::string_view>& lines, bool trailing_nl) {
                                        return encode_line_views(lines, trailing_nl);
                                      });
}

vq9::LinesResult Genomix::encode_lines(const std::vector<std::string>& lines, bool trailing_nl) {
  return encode_line_views(authtrail::line_views(lines), trailing_nl);
}

vq9::LinesResult Genomix::encode_line_views(const std::vector<std::string_view>& lines, bool trailing_nl) const {
  // Classify and count. Each structured row keeps its nine fixed values (in
  // the column lists) and the token index of each sample (in `sample_tokens`,
  // nsamp per row).
  std::optional<size_t> nsamp;
  Bytes flags;
  flags.reserve(lines.size());
  std::vector<std::string_view> fixed_cols[FIXED];
  std::vector<std::string_view> verbatim;
  std::vector<uint32_t> sample_tokens;
  std::unordered_map<std::string_view, uint32_t, ViewHash, std::equal_to<>> token_index;
  std::vector<std::string_view> tokens;  // by index = order first seen
  std::vector<uint64_t> counts;
  size_t structured = 0;

  for (std::string_view line : lines) {
    bool ok = !line.empty() && line[0] != '#' && line.find('\t') != std::string_view::npos;
    size_t fields = 0;
    if (ok) {
      fields = static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
      if (fields <= FIXED) {
        ok = false;
      } else {
        if (!nsamp) nsamp = fields - FIXED;
        ok = fields - FIXED == *nsamp;
      }
    }
    if (!ok) {
      flags += '\x00';
      verbatim.push_back(line);
      continue;
    }
    flags += '\x01';
    ++structured;
    size_t start = 0;
    for (size_t f = 0; f < fields; ++f) {
      size_t tab = f + 1 < fields ? line.find('\t', start) : line.size();
      std::string_view field = line.substr(start, tab - start);
      start = tab + 1;
      if (f < FIXED) {
        fixed_cols[f].push_back(field);
        continue;
      }
      auto [it, fresh] = token_index.try_emplace(field, static_cast<uint32_t>(tokens.size()));
      if (fresh) {
        tokens.push_back(field);
        counts.push_back(0);
      }
      ++counts[it->second];
      sample_tokens.push_back(it->second);
    }
  }
  const size_t n_samples = nsamp.value_or(0);

  // Reference token: highest count, first seen among equals.
  std::optional<uint32_t> ref_index;
  for (uint32_t i = 0; i < counts.size(); ++i)
    if (!ref_index || counts[i] > counts[*ref_index]) ref_index = i;
  std::string_view ref_tok = ref_index ? tokens[*ref_index] : DEFAULT_REF;

  // Vocabulary: every other token, most frequent first, ties by first sight.
  std::vector<uint32_t> vocab;
  vocab.reserve(tokens.size());
  for (uint32_t i = 0; i < tokens.size(); ++i)
    if (!ref_index || i != *ref_index) vocab.push_back(i);
  std::stable_sort(vocab.begin(), vocab.end(), [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
  std::vector<uint32_t> vocab_id(tokens.size(), 0);
  for (uint32_t id = 0; id < vocab.size(); ++id) vocab_id[vocab[id]] = id;

  bool pos_delta = true;
  for (std::string_view p : fixed_cols[POS_COL]) {
    if (!is_canonical_pos(p)) {
      pos_delta = false;
      break;
    }
  }

  Bytes gt;
  gt.reserve(structured);
  for (size_t r = 0; r < structured; ++r) {
    const uint32_t* row = sample_tokens.data() + r * n_samples;
    uint64_t k = 0;
    for (size_t s = 0; s < n_samples; ++s) k += row[s] != *ref_index;
    keystone::append_varint(gt, k);
    size_t prev = 0;
    for (size_t s = 0; s < n_samples && k; ++s) {
      if (row[s] == *ref_index) continue;
      keystone::append_varint(gt, s - prev);
      keystone::append_varint(gt, vocab_id[row[s]]);
      prev = s;
    }
  }

  Bytes meta = keystone::encode_varint(lines.size());
  meta += trailing_nl ? '\x01' : '\x00';
  keystone::append_varint(meta, n_samples);
  meta += pos_delta ? '\x01' : '\x00';
  keystone::append_varint(meta, ref_tok.size());
  meta.append(ref_tok);
  keystone::append_varint(meta, vocab.size());
  for (uint32_t t : vocab) {
    keystone::append_varint(meta, tokens[t].size());
    meta.append(tokens[t]);
  }

  vq9::LinesResult res;
  res.streams.set("meta", std::move(meta));
  res.streams.set("flags", std::move(flags));
  for (size_t c = 0; c < FIXED; ++c) {
    Bytes blob;
    if (c == POS_COL && pos_delta) {
      int64_t prev = 0;
      for (std::string_view p : fixed_cols[c]) {
        int64_t v = pos_value(p);
        keystone::append_signed_varint(blob, v - prev);
        prev = v;
      }
    } else {
      append_joined(blob, fixed_cols[c]);
    }
    res.streams.set(FIXED_STREAMS[c], std::move(blob));
  }
  res.streams.set("gt", std::move(gt));
  Bytes verb;
  append_joined(verb, verbatim);
  res.streams.set("verbatim", std::move(verb));

  res.stats["lines"] = lines.size();
  res.stats["structured"] = structured;
  res.stats["verbatim"] = verbatim.size();
  res.stats["samples"] = n_samples;
  res.stats["vocab"] = vocab.size();
  return res;
}

Bytes Genomix::decode(const StreamMap& streams) {
  const Bytes& meta = stream(streams, "meta");
  const Bytes& flags = stream(streams, "flags");
  const Bytes& gt = stream(streams, "gt");

  size_t mp = 0;
  const uint64_t n_lines = read_varint(meta, mp);
  auto meta_byte = [&]() -> unsigned char {
    if (mp >= meta.size()) throw VQ9Error("vcf: truncated meta");
    return static_cast<unsigned char>(meta[mp++]);
  };
  auto meta_text = [&]() -> std::string_view {
    uint64_t len = read_varint(meta, mp);
    if (len > meta.size() - mp) throw VQ9Error("vcf: truncated meta");
    std::string_view out(meta.data() + mp, static_cast<size_t>(len));
    mp += static_cast<size_t>(len);
    return out;
  };
  const bool trailing_nl = meta_byte() == 1;
  const uint64_t nsamp = read_varint(meta, mp);
  const bool pos_delta = meta_byte() == 1;
  const std::string_view ref_tok = meta_text();
  const uint64_t vocab_size = read_varint(meta, mp);
  // Every entry takes at least its length byte.
  if (vocab_size > meta.size() - mp) throw VQ9Error("vcf: truncated meta");
  std::vector<std::string_view> vocab;
  vocab.reserve(static_cast<size_t>(vocab_size));
  for (uint64_t i = 0; i < vocab_size; ++i) vocab.push_back(meta_text());

  // Every line takes one flag byte, which bounds the line count.
  if (n_lines > flags.size()) throw VQ9Error("vcf: line count exceeds the flags");
  const uint64_t cap = max_output;

  std::optional<Entries> cols[FIXED];
  for (size_t c = 0; c < FIXED; ++c)
    if (c != POS_COL || !pos_delta) cols[c].emplace(stream(streams, FIXED_STREAMS[c]), FIXED_STREAMS[c]);
  const Bytes& pos_stream = stream(streams, "pos");
  Entries verbatim(stream(streams, "verbatim"), "verbatim");

  Bytes out;
  size_t pos_at = 0, gt_at = 0;
  int64_t pos_sum = 0;
  char num[24];
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (sample index, vocabulary id)
  for (uint64_t i = 0; i < n_lines; ++i) {
    if (i) out += '\n';
    if (flags[i] == 0) {
      out.append(verbatim.next());
    } else {
      // A row holds at least nsamp TABs and copies of the reference token.
      if (out.size() > cap || nsamp > (cap - out.size()) / (ref_tok.size() + 1))
        throw VQ9Error("vcf: output exceeds decode ceiling");
      for (size_t c = 0; c < FIXED; ++c) {
        if (c) out += '\t';
        if (c == POS_COL && pos_delta) {
          int64_t d = keystone::unzigzag(read_varint(pos_stream, pos_at));
          if (__builtin_add_overflow(pos_sum, d, &pos_sum)) throw VQ9Error("vcf: position out of range");
          auto r = std::to_chars(num, num + sizeof num, pos_sum);
          out.append(num, r.ptr);
        } else {
          out.append(cols[c]->next());
        }
      }
      const uint64_t k = read_varint(gt, gt_at);
      // Every pair takes at least two bytes.
      if (k > (gt.size() - gt_at) / 2) throw VQ9Error("vcf: truncated gt");
      pairs.clear();
      uint64_t index = 0;
      for (uint64_t j = 0; j < k; ++j) {
        uint64_t d = read_varint(gt, gt_at);
        if (d >= nsamp - index) throw VQ9Error("vcf: sample index out of range");
        index += d;
        uint64_t id = read_varint(gt, gt_at);
        if (id >= vocab.size()) throw VQ9Error("vcf: vocabulary id out of range");
        pairs.emplace_back(index, id);
      }
      // Indices never fall; of equal indices the last pair wins.
      size_t p = 0;
      for (uint64_t s = 0; s < nsamp; ++s) {
        out += '\t';
        std::string_view tok = ref_tok;
        while (p < pairs.size() && pairs[p].first == s) tok = vocab[pairs[p++].second];
        out.append(tok);
        if (tok.size() > ref_tok.size() && out.size() > cap) throw VQ9Error("vcf: output exceeds decode ceiling");
      }
    }
    if (out.size() > cap) throw VQ9Error("vcf: output exceeds decode ceiling");
  }
  if (trailing_nl) out += '\n';
  return out;
}

}  // namespace genomix
