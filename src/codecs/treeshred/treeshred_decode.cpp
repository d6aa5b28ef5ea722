// The shredding codec's decoder: rebuilds the lines from the eight streams
// alone, replaying column reads and last contents in line order exactly as
// the encoder filled them. Every length read from a stream is checked against
// what remains of it; the tape is walked with an explicit stack.
#include <stdexcept>
#include <string>
#include <vector>

#include "codecs/authtrail/authtrail.h"
#include "codecs/keystone/keystone.h"
#include "codecs/treeshred/treeshred.h"

namespace treeshred {

namespace {

struct StoredRule {
  std::vector<BytesView> literals;
  std::vector<uint64_t> sources;
};

std::vector<StoredRule> read_rules(BytesView data) {
  std::vector<StoredRule> rules;
  auto [count, pos] = keystone::decode_varint(data, 0);
  // Every rule takes at least two bytes, so the loop ends with the stream.
  for (uint64_t r = 0; r < count; ++r) {
    StoredRule rule;
    uint64_t nlit;
    std::tie(nlit, pos) = keystone::decode_varint(data, pos);
    for (uint64_t i = 0; i < nlit; ++i) {
      uint64_t len;
      std::tie(len, pos) = keystone::decode_varint(data, pos);
      if (len > data.size() - pos) throw std::out_of_range("rules: literal runs past the end of the stream");
      rule.literals.push_back(data.substr(pos, static_cast<size_t>(len)));
      pos += static_cast<size_t>(len);
    }
    uint64_t nsrc;
    std::tie(nsrc, pos) = keystone::decode_varint(data, pos);
    for (uint64_t i = 0; i < nsrc; ++i) {
      uint64_t c;
      std::tie(c, pos) = keystone::decode_varint(data, pos);
      rule.sources.push_back(c);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// One column's texts, taken in order, and the content of the last one taken.
struct ColumnCursor {
  explicit ColumnCursor(BytesView blob) : texts(blob, "values") {}
  authtrail::EntryReader texts;
  BytesView last;
  bool has_last = false;
  bool content_ready = false;
  std::string content;

  const std::string& last_content() {
    if (!content_ready) {
      content = leaf_content(last);
      content_ready = true;
    }
    return content;
  }
};

std::vector<ColumnCursor> read_columns(BytesView index, BytesView values) {
  auto [ncols, pos] = keystone::decode_varint(index, 0);
  std::vector<ColumnCursor> cols;
  size_t off = 0;
  // Every column takes at least one index byte, so the loop ends with the stream.
  for (uint64_t i = 0; i < ncols; ++i) {
    uint64_t len;
    std::tie(len, pos) = keystone::decode_varint(index, pos);
    if (i > 0) {
      // The separator is skipped by position, never searched for.
      if (off >= values.size()) throw std::out_of_range("values: column blob runs past the end of the stream");
      ++off;
    }
    if (len > values.size() - off) throw std::out_of_range("values: column blob runs past the end of the stream");
    cols.emplace_back(values.substr(off, static_cast<size_t>(len)));
    off += static_cast<size_t>(len);
  }
  return cols;
}

std::vector<BytesView> split_lines(BytesView data) {
  std::vector<BytesView> out;
  size_t pos = 0;
  while (true) {
    size_t at = data.find('\n', pos);
    if (at == BytesView::npos) {
      out.push_back(data.substr(pos));
      return out;
    }
    out.push_back(data.substr(pos, at - pos));
    pos = at + 1;
  }
}

}  // namespace

Bytes ShredDeriveJSON::decode(const StreamMap& streams) {
  Bytes whole;
  decode_pieces(streams, SIZE_MAX, [&whole](Bytes&& piece) { whole = std::move(piece); });
  return whole;
}

void ShredDeriveJSON::decode_to(const StreamMap& streams, const std::function<void(Bytes&&)>& emit) {
  decode_pieces(streams, decode_piece, emit);
}

void ShredDeriveJSON::decode_pieces(const StreamMap& streams, size_t piece, const std::function<void(Bytes&&)>& emit) {
  const Bytes& meta = streams.at("meta");
  const Bytes& flags = streams.at("flags");
  const Bytes& tape = streams.at("tape");
  const std::vector<BytesView> keys = split_lines(streams.at("keyvocab"));
  const std::vector<StoredRule> rules = read_rules(streams.at("rules"));
  std::vector<ColumnCursor> cols = read_columns(streams.at("value_index"), streams.at("values"));
  authtrail::EntryReader verbatim(streams.at("verbatim"), "verbatim");

  auto [nlines, mpos] = keystone::decode_varint(meta, 0);
  if (mpos >= meta.size()) throw std::out_of_range("meta: index out of range");
  const bool trailing_nl = meta[mpos] == 1;
  // Every line takes one flag byte, which bounds the line count.
  if (nlines > flags.size()) throw std::out_of_range("flags: index out of range");

  const uint64_t cap = max_output;
  Bytes out;
  uint64_t emitted = 0;  // bytes already handed to `emit`, never over `cap`
  size_t tpos = 0;

  auto token = [&]() -> uint8_t {
    if (tpos >= tape.size()) throw std::out_of_range("tape: index out of range");
    return static_cast<uint8_t>(tape[tpos++]);
  };
  auto varint = [&]() -> uint64_t {
    auto [v, next] = keystone::decode_varint(tape, tpos);
    tpos = next;
    return v;
  };
  auto check_size = [&]() {
    if (out.size() > cap - emitted) throw std::invalid_argument("decoded output exceeds decode ceiling");
  };
  auto derive = [&](uint64_t r) {
    if (r >= rules.size()) throw std::out_of_range("tape: rule index out of range");
    const StoredRule& rule = rules[static_cast<size_t>(r)];
    if (rule.literals.empty() || rule.literals.size() < rule.sources.size())
      throw std::out_of_range("rules: rule has too few literals");
    out += '"';
    for (size_t i = 0; i < rule.sources.size(); ++i) {
      out += rule.literals[i];
      const uint64_t c = rule.sources[i];
      if (c < cols.size() && cols[static_cast<size_t>(c)].has_last)
        out += cols[static_cast<size_t>(c)].last_content();
      else
        out += '\0';  // the missing-source marker
      check_size();
    }
    out += rule.literals.back();
    out += '"';
  };

  struct Frame {
    uint64_t remaining;
    bool object;
    bool first;
  };
  std::vector<Frame> stack;

  // Appends one value (the whole subtree whose token stands at tpos).
  auto emit_value = [&]() {
    stack.clear();
    while (true) {
      if (!stack.empty()) {
        Frame& f = stack.back();
        if (f.remaining == 0) {
          out += f.object ? '}' : ']';
          stack.pop_back();
          if (stack.empty()) return;
          continue;
        }
        --f.remaining;
        if (!f.first) out += ',';
        f.first = false;
        if (f.object) {
          uint64_t k = varint();
          if (k >= keys.size()) throw std::out_of_range("tape: key id out of range");
          out += keys[static_cast<size_t>(k)];
          out += ':';
        }
      }
      const uint8_t t = token();
      const uint64_t operand = varint();
      if (t == T_LEAF) {
        if (operand >= cols.size()) throw std::out_of_range("tape: column id out of range");
        ColumnCursor& c = cols[static_cast<size_t>(operand)];
        c.last = c.texts.next();
        c.has_last = true;
        c.content_ready = false;
        out += c.last;
      } else if (t == T_DERIVED) {
        derive(operand);
      } else {
        // T_OBJECT, and any other token as an array.
        if (stack.size() >= MAX_DEPTH) throw std::invalid_argument("tape nested deeper than 1000000 levels");
        const bool object = t == T_OBJECT;
        out += object ? '{' : '[';
        stack.push_back({operand, object, true});
      }
      check_size();
      if (stack.empty()) return;
    }
  };

  // A piece ends after the line that reaches `piece` bytes: room for it.
  const size_t room = piece > SIZE_MAX / 2 ? piece : piece + piece / 4;
  {
    size_t hint = streams.at("values").size() + streams.at("verbatim").size() + static_cast<size_t>(nlines);
    out.reserve(std::min<uint64_t>({hint, cap, room}));
  }
  for (uint64_t i = 0; i < nlines; ++i) {
    if (out.size() >= piece) {
      emitted += out.size();
      emit(std::move(out));
      out.clear();  // emit may hand back a spent buffer to fill again
      out.reserve(room);
    }
    if (i) out += '\n';
    if (flags[static_cast<size_t>(i)] == 0)
      out += verbatim.next();
    else
      emit_value();
    check_size();
  }
  if (trailing_nl) out += '\n';
  emit(std::move(out));
}

}  // namespace treeshred
