// The numeric optimize engine: one column of signed 64-bit integers into a
// "VQ9O" container, coded by the smallest combination of a prediction method
// and a back-end codec (never larger than the column's plain varints under
// the best codec), or quantised to honour a maximum absolute error with a
// certificate that binds the bound to the container's digest.
//
// Container (little-endian, no gaps; 64 + P + C bytes):
//   0  "VQ9O"        4  u8 version (2, not checked)   5  u8 mode (0 lossless, 1 bounded)
//   6  u8 method id  7  u8 codec id                   8  u64 n (value count)
//   16 i64 step (0 lossless, >= 1 bounded)            24 u32 P, then P bytes of params
//   28+P u32 C, then C bytes of payload: the residuals as zigzag varints, compressed
//   32+P+C  SHA-256 of the reconstructed values, each as 8 little-endian bytes
// The reconstructed values are the column (lossless) or quantised value x step.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/tunewell/backends.h"
#include "engines/tunewell/methods.h"

namespace tunewell {

inline constexpr char MAGIC[] = "VQ9O";
inline constexpr uint8_t VERSION = 2;
inline constexpr size_t kHeaderBytes = 28;  // up to and including P
inline constexpr size_t kTrailerBytes = 32;
// The most values a container may announce: 1 GiB of decoded integers. The
// writer refuses longer columns so that every container it writes can be read.
inline constexpr uint64_t kMaxValues = uint64_t{1} << 27;
// Any column up to this many values is decoded; a longer one only when its
// container holds at least one byte per kValuesPerByte values.
inline constexpr uint64_t kBelievedValues = uint64_t{1} << 24;
inline constexpr uint64_t kValuesPerByte = 16;

// A stored combination: total = params + payload bytes, the only part of a
// container's size that differs between candidates.
struct Candidate {
  size_t total = 0;
  int method = 0;
  int codec = 0;
  Bytes params;
  Bytes payload;
};

struct Meta {
  std::string mode;           // "lossless" or "bounded"
  std::string method;         // the method's name
  std::string codec;          // the codec's name
  int64_t max_abs_error = 0;  // step / 2 rounded down
  // {'mode': ..., 'method': ..., 'codec': ..., 'max_abs_error': ...} in this order.
  nlohmann::ordered_json to_json() const;
};

struct Decoded {
  Column values;
  Meta meta;
};

struct Certificate {
  std::string mode;
  int64_t max_abs_error = 0;
  std::string container_sha256;    // of the whole container, lower-case hex
  std::string certificate_sha256;  // of "<mode>|<max_abs_error>|<container_sha256>"
  nlohmann::ordered_json to_json() const;
};

// The container bytes. `original` is what decoding must give back (its
// digest becomes the trailer). Throws std::length_error when params or
// payload reach 2^32 bytes or n exceeds kMaxValues.
Bytes pack(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n, int64_t bound_step,
           std::span<const int64_t> original);

// Every method (table order) with every codec of AVAIL() (its order); the
// strictly smallest total wins, so on ties the lower method and the earlier
// codec stay. Methods whose encoder throws are skipped; nullopt when all do.
std::optional<Candidate> try_all(std::span<const int64_t> x);

// Decodes a whole container and checks its trailer. Throws vq9::VQ9Error:
// "not an VQ9O container" for a foreign file, "integrity check failed (VQ9O
// trailer mismatch)" when the values differ from the trailer (a trailer cut
// short included), and a short message for every other damage (truncated
// fields, unknown method or codec id, a payload that does not decompress,
// residuals that end early, a damaged parameter block, a mode byte that
// disagrees with the step, a negative step, more than kMaxValues values).
Decoded decompress_column(BytesView blob);

// The bounded mode's quantisation of a column.
struct Quantised {
  int64_t step = 0;  // 0: lossless, the column kept as it is
  Column stored;     // what the methods code: the column, or the quantised values
  Column restored;   // what decoding gives back: the column, or quantised x step
};

// bound_frac > 0 selects the bounded mode: range = max - min (wrapping, as a
// double; below 1 it counts as 1), step = trunc(2 bound_frac range), at least
// 1, and every value goes to the nearest multiple of step, halves to the even
// multiple, computed exactly in integers, so every restored value lies within
// step / 2 (rounded down) of its input. Throws std::invalid_argument for an
// empty column with a bound, a step beyond the 64-bit range, and a value
// whose nearest multiple of the step lies beyond it. Zero, negative or NaN
// bound_frac: lossless.
Quantised quantise(std::span<const int64_t> x, double bound_frac);

// The whole compression: quantise, bake-off, the never-worse fallback to the
// column's plain varints under the best codec, pack; then the container is
// decoded in memory and its trailer compared before it is returned (a
// candidate that fails to decode is replaced by the plain varints).
Bytes compress_column(std::span<const int64_t> x, double bound_frac = 0.0);

// Decodes the container (so it fails wherever decompress_column fails) and
// states its mode, error bound and digests.
Certificate bound_certificate(BytesView blob);

// The command line: compress IN OUT [--bound F] | decompress IN OUT |
// verify IN. Returns the exit status: 0 on success and for no tokens (usage
// on `out`), 1 for an unknown command (usage on `out`), 2 for a missing
// operand or a "--bound" without a number (message on `err`). Errors of the
// work itself (files, damaged containers, bad input) are not caught: they
// reach the caller, whose handler reports them.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The column of a file, by how its path ends: ".npy" a NumPy array (any
// integer, boolean or floating type, any shape, flattened in row-major
// order), ".csv" / ".txt" comma-separated numbers ('#' starts a comment,
// blank lines skipped, every line with the same field count), anything else
// one value per byte. Numbers must be whole and within the signed 64-bit
// range (std::invalid_argument otherwise): a lossless container never
// silently drops a fraction.
Column load(const std::string& path);

// The usage text printed by run_cli.
const std::string& usage_text();

}  // namespace tunewell
