/*
 * Packs named byte streams into one container, reads them back, and drives an adapter's whole
 * compression run. The container is the magic and a component count, then for each component its
 * name, its compressed data and its raw length, with all numbers as 32-bit little-endian.
 * Adapter::compress gets records and field specs from the subclass, encodes the fields type by
 * type, swaps vocabulary values for ranks, compresses each stream, writes the file and reads it
 * back. print_results prints a size table apart from that path.
 */
#include "codecs/keystone/keystone_adapter.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/utf8.h"

namespace keystone {

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFULL;

// Writes the low byte first, so 258 becomes 02 01 00 00. A larger value is refused rather than
// cut, which limits component counts, name lengths and stream sizes alike.
void put_u32(Bytes& out, uint64_t v) {
  if (v > kU32Max) throw std::invalid_argument("'I' format requires 0 <= number <= 4294967295");
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads of the container the way a file reads: at most n bytes, fewer at the end.
class FileCursor {
 public:
  explicit FileCursor(BytesView data) : data_(data) {}
  BytesView read(uint64_t n) {
    // `pos_` never passes the end, so the subtraction cannot wrap, and comparing this way avoids
    // the overflow that pos_ + n could have.
    size_t take = n > data_.size() - pos_ ? data_.size() - pos_ : static_cast<size_t>(n);
    BytesView out = data_.substr(pos_, take);
    pos_ += take;
    return out;
  }
  uint32_t u32() {
    BytesView b = read(4);
    if (b.size() != 4) throw vq9::VQ9Error("unpack requires a buffer of 4 bytes");
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// The text padded on the right with spaces to `width` code points.
std::string ljust(std::string_view text, size_t width) {
  size_t cps = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte letter counts
  // as one column.
  for (unsigned char c : text) cps += (c & 0xC0) != 0x80;
  std::string out(text);
  if (cps < width) out.append(width - cps, ' ');
  return out;
}

std::string size_col(uint64_t n) { return vq9::rjust(vq9::with_thousands(static_cast<int64_t>(n)), 12); }

std::string percent_col(uint64_t part, uint64_t whole) {
  if (whole == 0) return vq9::rjust("n/a", 7) + "%";
  return vq9::rjust(vq9::fixed(static_cast<double>(part) / static_cast<double>(whole) * 100, 2), 7) + "%";
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Resolves the values of a VOCAB_ID field bound to a vocabulary into the
// entry's index in the stored (frequency-ranked) list.
class VocabIds {
 public:
  // Callers number entries by first appearance, while the file stores them by rank. For entries x,
  // y, y the ids are x = 0 and y = 1, but y is more frequent and ranks first, so `first_seen_` is
  // {1, 0}.
  VocabIds(const std::string& vocab_name, const std::vector<std::string>& entries, const Vocab<std::string>& ranked)
      : name_(vocab_name), ranked_(ranked) {
    std::unordered_map<std::string_view, bool> seen;
    for (const auto& e : entries)
      if (seen.emplace(e, true).second) first_seen_.push_back(ranked.vocab_dict.at(e));
  }
  // Text is looked up directly; an integer is taken as a first-appearance id and mapped to its
  // rank. Both fail with std::invalid_argument when the vocabulary has no such entry.
  int64_t rank(const FieldValue& value) const {
    if (const auto* text = std::get_if<std::string>(&value)) {
      auto it = ranked_.vocab_dict.find(*text);
      if (it == ranked_.vocab_dict.end())
        throw std::invalid_argument(vq9::repr_str(*text) + " is not in vocabulary " + vq9::repr_str(name_));
      return static_cast<int64_t>(it->second);
    }
    int64_t id = std::get<int64_t>(value);
    if (id < 0 || static_cast<uint64_t>(id) >= first_seen_.size())
      throw std::invalid_argument("id " + std::to_string(id) + " is out of range for vocabulary " +
                                  vq9::repr_str(name_));
    return static_cast<int64_t>(first_seen_[static_cast<size_t>(id)]);
  }

 private:
  std::string name_;
  // Held by reference, so the ranked vocabulary must outlive this object and must not move.
  const Vocab<std::string>& ranked_;
  std::vector<size_t> first_seen_;  // first-appearance id -> rank
};

}  // namespace

// Keeps the result in the component, where build_vq9_file needs it. The returned reference points
// at that member, so compressing again changes what it shows.
const Bytes& Component::compress(int preset) {
  compressed = compress_stream(raw, preset);
  return *compressed;
}

// Compressed size as a percentage of the raw size, so smaller is better; an empty stream gives 0
// instead of dividing by zero.
double Component::ratio() const {
  if (raw.empty()) return 0;
  return static_cast<double>(comp_size()) / static_cast<double>(raw_size()) * 100;
}

Bytes build_vq9_file(const std::vector<Component>& components) {
  Bytes out(MAGIC);
  put_u32(out, components.size());
  for (const Component& c : components) {
    // Component::compress must have run on every component before this call.
    if (!c.compressed) throw std::invalid_argument("component " + vq9::repr_str(c.name) + " was never compressed");
    put_u32(out, c.name.size());
    out += c.name;
    put_u32(out, c.compressed->size());
    out += *c.compressed;
    put_u32(out, c.raw.size());
  }
  return out;
}

void write_vq9_file(const std::string& output_path, const std::vector<Component>& components) {
  vq9::write_file_atomic(output_path, build_vq9_file(components));
}

std::vector<NamedBytes> read_vq9_bytes(BytesView file) {
  FileCursor in(file);
  BytesView magic = in.read(MAGIC.size());
  if (magic != MAGIC) throw vq9::VQ9Error("Bad magic: " + vq9::repr_bytes(magic));
  uint32_t n = in.u32();
  std::vector<NamedBytes> out;
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t name_len = in.u32();
    std::string name(in.read(name_len));
    vq9::check_utf8(name);
    uint32_t comp_len = in.u32();
    // A short read is not reported here, but it leaves the cursor at the end, so the length read
    // next throws before anything is decompressed.
    BytesView data = in.read(comp_len);
    uint32_t raw_len = in.u32();
    bool over = false;
    // The stored raw length is passed as the output limit. Too much output sets `over` and too
    // little fails the size comparison, so either disagreement is refused.
    Bytes raw = xz_decompress(data, raw_len, &over);
    if (over || raw.size() != raw_len) throw vq9::VQ9Error(name + ": size mismatch");
    out.emplace_back(std::move(name), std::move(raw));
  }
  return out;
}

std::vector<NamedBytes> read_vq9_file(const std::string& input_path) {
  // The file's bytes live until the call returns, which is enough because the result owns its
  // names and data.
  return read_vq9_bytes(vq9::read_file(input_path));
}

Elements Adapter::parse(const std::string&) { throw std::logic_error("Adapter.parse is not implemented"); }

FieldSpecMap Adapter::get_field_specs() { throw std::logic_error("Adapter.get_field_specs is not implemented"); }

uint64_t Adapter::compress(const std::string& input_path, const std::string& output_path, int preset,
                           vq9::Sink& sink) {
  vq9::SinkStream out(sink);
  const auto t0 = Clock::now();
  out << "[" << name() << "] Parsing " << input_path << "...\n";
  std::error_code ec;
  // Checked before parsing, so the input cannot be replaced by the output, even through a link. An
  // output that does not exist yet gives false with `ec` set, and the run goes on.
  if (std::filesystem::equivalent(input_path, output_path, ec))
    throw std::invalid_argument("output is the same file as the input: " + vq9::repr_str(output_path));
  Elements elements = parse(input_path);
  out << "  Parsed " << elements.size() << " elements in " << vq9::fixed(since(t0), 1) << "s\n";

  const VocabMap vocabs = get_vocabs();
  std::vector<Vocab<std::string>> ranked;
  ranked.reserve(vocabs.size());
  // `ranked` runs parallel to `vocabs`: index i means the same vocabulary in both, here and in the
  // loop that stores them.
  for (const auto& [vname, entries] : vocabs) ranked.push_back(build_vocab(entries));
  auto vocab_ids = [&](const std::string& vname) -> std::unique_ptr<const VocabIds> {
    for (size_t i = 0; i < vocabs.size(); ++i)
      if (vocabs[i].first == vname) return std::make_unique<const VocabIds>(vname, vocabs[i].second, ranked[i]);
    return nullptr;
  };

  auto line = [&](const std::string& label, const Component& c) {
    out << label << ": " << size_col(c.raw_size()) << " -> " << size_col(c.comp_size()) << " ("
        << vq9::fixed(c.ratio(), 1) << "%)\n";
  };

  std::vector<Component> components;
  // Components follow the order of the specs, not of the parsed elements, and a type without
  // records gets no component.
  for (const auto& [type, specs] : get_field_specs()) {
    auto it = elements.find(type);
    if (it == elements.end() || it->second.empty()) continue;
    // Vocabulary-bound fields resolve to stored ranks; the rest encode as given.
    std::vector<std::unique_ptr<const VocabIds>> bound(specs.size());
    for (size_t f = 0; f < specs.size(); ++f) {
      if (specs[f].vocab.empty()) continue;
      if (specs[f].type != VOCAB_ID)
        throw std::invalid_argument("field " + vq9::repr_str(specs[f].name) +
                                    " names a vocabulary but is not VOCAB_ID");
      bound[f] = vocab_ids(specs[f].vocab);
      if (!bound[f])
        throw std::invalid_argument("field " + vq9::repr_str(specs[f].name) + " names an unknown vocabulary " +
                                    vq9::repr_str(specs[f].vocab));
    }
    Bytes encoded;
    // One state serves all fields and records of a type and starts afresh for the next type, so
    // each stream is encoded independently of the others.
    DeltaState state;
    // A field missing from a record is encoded as integer 0. For a vocabulary-bound field that
    // means id 0, the entry that appeared first, and an empty vocabulary therefore throws.
    static const FieldValue kAbsent = int64_t{0};
    for (const Record& record : it->second) {
      // Fields go out in spec order for every record; names are not written, so changing the order
      // of the specs changes the stream.
      for (size_t f = 0; f < specs.size(); ++f) {
        auto v = record.find(specs[f].name);
        const FieldValue& value = v == record.end() ? kAbsent : v->second;
        if (bound[f])
          append_field(encoded, FieldValue(bound[f]->rank(value)), VOCAB_ID, &state);
        else
          append_field(encoded, value, specs[f].type, &state);
      }
    }
    // The reference is good only until the next emplace_back, which may move the components.
    Component& c = components.emplace_back(type, std::move(encoded));
    c.compress(preset);
    line("  " + ljust(type, 12), c);
  }
  for (size_t i = 0; i < vocabs.size(); ++i) {
    // Stores the ranked list, not the entries as given, because the encoded fields hold indexes
    // into it.
    Component& c = components.emplace_back("vocab_" + vocabs[i].first, encode_vocab(ranked[i].vocab_list));
    c.compress(preset);
    line("  vocab_" + vocabs[i].first, c);
  }

  write_vq9_file(output_path, components);
  const uint64_t output_size = std::filesystem::file_size(output_path);
  out << "\n  Output: " << vq9::with_thousands(static_cast<int64_t>(output_size)) << " bytes ("
      << vq9::fixed(static_cast<double>(output_size) / 1048576.0, 2) << " MB)\n";
  out << "  Total time: " << vq9::fixed(since(t0), 1) << "s\n";
  out << "  Checking stream integrity (NOT a losslessness check)...\n";
  out.flush();
  // The result is dropped; the call matters for its exceptions on bad framing, failed
  // decompression or wrong lengths. The records themselves are not compared with the input.
  read_vq9_file(output_path);
  out << "  Stream integrity OK\n";
  return output_size;
}

void print_results(std::string_view label, uint64_t input_size, uint64_t output_size,
                   std::optional<uint64_t> baseline_size, vq9::Sink& sink) {
  vq9::SinkStream out(sink);
  out << "\n" << ljust("Source", 25) << " " << vq9::rjust("Size", 15) << " " << vq9::rjust("Ratio", 8) << "\n";
  out << std::string(50, '-') << "\n";
  out << ljust("Input", 25) << " " << size_col(input_size) << " B  " << vq9::rjust("100.0%", 8) << "\n";
  out << ljust(label, 25) << " " << size_col(output_size) << " B  " << percent_col(output_size, input_size) << "\n";
  // A missing or zero baseline ends the report after the table's first two rows, which also keeps
  // the later division by `b` valid.
  if (!baseline_size || *baseline_size == 0) return;
  const uint64_t base = *baseline_size;
  out << ljust("Baseline", 25) << " " << size_col(base) << " B  " << percent_col(base, input_size) << "\n";
  if (output_size == 0) return;
  const double o = static_cast<double>(output_size), b = static_cast<double>(base);
  out << "\n";
  // The gain is measured against the smaller size: output 80 and baseline 100 give 100 / 80 - 1,
  // printed as 25.0%.
  if (output_size < base)
    out << "  VQ-9 beats baseline by " << vq9::fixed((b / o - 1) * 100, 1) << "%\n";
  else
    out << "  Baseline beats VQ-9 by " << vq9::fixed((o / b - 1) * 100, 1) << "%\n";
}

}  // namespace keystone
