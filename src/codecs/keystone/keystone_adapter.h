// The adapter toolkit: named components compressed one by one with xz, the
// adapter container that holds them, and the Adapter base class whose
// compress() turns one input file into such a container through field-typed
// records (codecs/keystone_records.h). The container belongs to this toolkit
// alone; the pipeline's containers are unrelated.
//
// Adapter container (all integers u32 little-endian):
//   "VQ9FRM1"  magic, 7 bytes
//   N          number of components
//   N times:   L, name (L bytes of UTF-8), C, xz data (C bytes), R (raw length)
// No directory, no checksum of its own (each xz stream carries CRC64), no
// trailer: the file ends with the last component's R.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/keystone/keystone_records.h"
#include "common/settings.h"
#include "common/sink.h"

namespace keystone {

inline constexpr std::string_view MAGIC = "VQ9FRM1";

// One named stream with its raw bytes and, once compressed, its xz stream.
class Component {
 public:
  Component(std::string name, Bytes data) : name(std::move(name)), raw(std::move(data)) {}

  std::string name;
  Bytes raw;
  std::optional<Bytes> compressed;

  // Sets `compressed` to compress_stream(raw, preset) and returns it.
  const Bytes& compress(int preset = vq9::DEFAULT_PRESET);
  uint64_t raw_size() const { return raw.size(); }
  // 0 until compressed.
  uint64_t comp_size() const { return compressed ? compressed->size() : 0; }
  // comp_size / raw_size x 100; 0 for empty raw data.
  double ratio() const;
};

// The container bytes for `components`, in order. std::invalid_argument when
// a component was never compressed or a length does not fit 32 bits.
Bytes build_vq9_file(const std::vector<Component>& components);
// Writes build_vq9_file() to `output_path` through a temporary file renamed
// over it, so a failure leaves no partial file and an existing one untouched.
// vq9::FileError when the file cannot be written.
void write_vq9_file(const std::string& output_path, const std::vector<Component>& components);

using NamedBytes = std::pair<std::string, Bytes>;

// Reads a container: (name, raw data) per component in file order, each
// decompressed and checked against its stored raw length. Bytes after the
// last component are not read. Refusals, all std::invalid_argument:
//   vq9::VQ9Error "Bad magic: b'...'"            first 7 bytes (fewer) are not MAGIC
//   vq9::VQ9Error "unpack requires a buffer of 4 bytes"   a length field cut by the end
//   the UTF-8 decoder's error                      a name that is not UTF-8
//   vq9::KindError "LZMAError"                     data that is not a complete xz stream
//   vq9::VQ9Error "<name>: size mismatch"         decoded length differs from R
// Decoding stops one byte past R, so a component never yields more than its
// declared size. A length that points past the end takes what remains, and
// the next length field then fails before the cut data is decoded.
std::vector<NamedBytes> read_vq9_bytes(BytesView file);
// The same over the file at `input_path` (vq9::FileError when unreadable).
std::vector<NamedBytes> read_vq9_file(const std::string& input_path);

// Element type -> its records, as parse() returns them.
using Elements = std::map<std::string, std::vector<Record>, std::less<>>;
// Element type -> its field specs, in component order.
using FieldSpecMap = std::vector<std::pair<std::string, std::vector<FieldSpec>>>;
// Vocabulary name -> its entries (repeats allowed: they set the ranking).
using VocabMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Base of domain adapters. A subclass overrides name(), parse() and
// get_field_specs(), and get_vocabs() when it uses vocabularies (called after
// parse(), so entries may be collected while parsing).
//
// compress() writes, in order: one component per element type of
// get_field_specs() that parse() returned records for (named by the type,
// encoded with a fresh delta chain), then one "vocab_<name>" component per
// vocabulary (encode_vocab of its frequency-ranked list). A VOCAB_ID field
// whose spec names a vocabulary is written as the entry's index in that
// stored list, so the ids always agree with what the file holds: its value
// is either the entry's text or the entry's index in order of first
// appearance among the vocabulary's entries. A VOCAB_ID field without a named
// vocabulary is written as given.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // Labels the progress output.
  virtual std::string name() const { return "base"; }
  // Both fail with std::logic_error ("not implemented") in the base class.
  virtual Elements parse(const std::string& input_path);
  virtual FieldSpecMap get_field_specs();
  virtual VocabMap get_vocabs() { return {}; }

  // Runs the pipeline, reporting eight progress lines to `sink`, reads the
  // written file back as a stream-integrity check, and returns the size of
  // the written file. Errors of the hooks, the encoding, compression,
  // writing and the read-back pass to the caller (read-back errors leave the
  // complete file in place). An output that is the input file itself is
  // refused (std::invalid_argument) before anything is read.
  uint64_t compress(const std::string& input_path, const std::string& output_path, int preset, vq9::Sink& sink);
};

// The comparison table: input row, output row and, with a non-zero
// baseline, the baseline row and which of the two is smaller by how much.
// With input_size 0 the ratios print as "n/a"; with output_size 0 the
// verdict is left out.
void print_results(std::string_view label, uint64_t input_size, uint64_t output_size,
                   std::optional<uint64_t> baseline_size, vq9::Sink& sink);

}  // namespace keystone
