// The numeric-column container: writer, bake-off, reader, the two modes and
// the bound certificate.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/decode_limits.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "common/shared_library.h"
#include "engines/tunewell/tunewell.h"

namespace tunewell {

namespace {

using vq9::VQ9Error;

void put_le(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t get_le(BytesView s, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + static_cast<size_t>(i)]);
  return v;
}

// SHA-256 of the values as 8-byte little-endian two's-complement integers.
Bytes values_digest(std::span<const int64_t> values) {
  vq9::Sha256 h;
  Bytes chunk;
  chunk.reserve(8 * 4096);
  for (size_t i = 0; i < values.size(); ++i) {
    put_le(chunk, static_cast<uint64_t>(values[i]), 8);
    if (chunk.size() == 8 * 4096) {
      h.update(chunk);
      chunk.clear();
    }
  }
  h.update(chunk);
  return h.digest();
}

// The bake-off. When `identity_outputs` is given it receives the identity
// method's payload under every codec of AVAIL(): the identity residuals are
// the column itself, so these are exactly the plain-varint baseline.
std::optional<Candidate> bake_off(std::span<const int64_t> x, std::vector<Bytes>* identity_outputs) {
  std::optional<Candidate> best;
  for (int id = 0; id < kMethodCount; ++id) {
    Encoded enc;
    try {
      enc = METHODS(id).encode(x);
    } catch (const vq9::LibraryUnavailable&) {
      throw;  // an incomplete installation, not a column the method cannot code
    } catch (const std::exception&) {
      continue;  // a method that cannot code this column is left out
    }
    if (enc.residuals.size() != x.size()) continue;
    const Bytes raw = varint(enc.residuals);
    for (int codec : AVAIL()) {
      Bytes payload = CODECS(codec).compress(raw);
      if (id == kIdentity && identity_outputs) identity_outputs->push_back(payload);
      const size_t total = enc.params.size() + payload.size();
      if (!best || total < best->total) best = Candidate{total, id, codec, enc.params, std::move(payload)};
    }
  }
  return best;
}

// Nearest multiple index of v / step (step >= 1), halves to the even one,
// exactly.
int64_t rne_div(int64_t v, int64_t step) {
  int64_t q = v / step;
  const int64_t r = v % step;
  const unsigned __int128 twice = static_cast<unsigned __int128>(r < 0 ? -static_cast<__int128>(r) : r) * 2;
  const unsigned __int128 s = static_cast<unsigned __int128>(step);
  if (twice > s || (twice == s && (q & 1) != 0)) q += v < 0 ? -1 : 1;
  return q;
}

}  // namespace

nlohmann::ordered_json Meta::to_json() const {
  nlohmann::ordered_json j;
  j["mode"] = mode;
  j["method"] = method;
  j["codec"] = codec;
  j["max_abs_error"] = max_abs_error;
  return j;
}

nlohmann::ordered_json Certificate::to_json() const {
  nlohmann::ordered_json j;
  j["mode"] = mode;
  j["max_abs_error"] = max_abs_error;
  j["container_sha256"] = container_sha256;
  j["certificate_sha256"] = certificate_sha256;
  return j;
}

Bytes pack(int mode, int method, int codec, BytesView params, BytesView payload, uint64_t n, int64_t bound_step,
           std::span<const int64_t> original) {
  for (int field : {mode, method, codec})
    if (field < 0 || field > 255) throw std::length_error("VQ9O header byte out of range");
  if (params.size() > UINT32_MAX || payload.size() > UINT32_MAX)
    throw std::length_error("VQ9O params or payload of 2^32 bytes or more");
  if (n > kMaxValues) throw std::length_error("column longer than a VQ9O container may hold");
  Bytes out;
  out.reserve(kHeaderBytes + params.size() + 4 + payload.size() + kTrailerBytes);
  out.append(MAGIC, 4);
  out.push_back(static_cast<char>(VERSION));
  out.push_back(static_cast<char>(mode));
  out.push_back(static_cast<char>(method));
  out.push_back(static_cast<char>(codec));
  put_le(out, n, 8);
  put_le(out, static_cast<uint64_t>(bound_step), 8);
  put_le(out, params.size(), 4);
  out.append(params);
  put_le(out, payload.size(), 4);
  out.append(payload);
  out += values_digest(original);
  return out;
}

std::optional<Candidate> try_all(std::span<const int64_t> x) { return bake_off(x, nullptr); }

Decoded decompress_column(BytesView blob) {
  if (blob.size() < 4 || blob.substr(0, 4) != BytesView(MAGIC, 4)) throw VQ9Error("not an VQ9O container");
  if (blob.size() < kHeaderBytes) throw VQ9Error("truncated VQ9O header");
  const int mode = static_cast<uint8_t>(blob[5]);
  const int method = static_cast<uint8_t>(blob[6]);
  const int codec = static_cast<uint8_t>(blob[7]);
  const uint64_t n = get_le(blob, 8, 8);
  const int64_t step = static_cast<int64_t>(get_le(blob, 16, 8));
  size_t pos = 24;
  const uint64_t P = get_le(blob, pos, 4);
  pos += 4;
  if (P > blob.size() - pos) throw VQ9Error("truncated VQ9O params");
  const BytesView params = blob.substr(pos, P);
  pos += P;
  if (4 > blob.size() - pos) throw VQ9Error("truncated VQ9O payload length");
  const uint64_t C = get_le(blob, pos, 4);
  pos += 4;
  if (C > blob.size() - pos) throw VQ9Error("truncated VQ9O payload");
  const BytesView payload = blob.substr(pos, C);
  pos += C;
  const BytesView trailer = blob.substr(pos, std::min(kTrailerBytes, blob.size() - pos));

  if (method >= kMethodCount) throw VQ9Error("unknown VQ9O method id " + std::to_string(method));
  if (codec > kBrotli) throw VQ9Error("unknown VQ9O codec id " + std::to_string(codec));
  // The mode byte names what the step does; a container whose mode and step
  // disagree would report a lossy column as lossless (or the reverse).
  if (step < 0) throw VQ9Error("negative VQ9O quantisation step");
  if ((mode != 0) != (step != 0)) throw VQ9Error("VQ9O mode byte disagrees with its step");
  if (n > kMaxValues) throw VQ9Error("VQ9O column too long (" + std::to_string(n) + " values)");
  // Columns of repeated values compress past a thousand to one: beyond
  // kBelievedValues a container must hold a byte for every kValuesPerByte
  // values it declares, so that a small file cannot make the decoder take
  // gigabytes.
  if (n > vq9::declared_size_limit(blob.size(), kValuesPerByte, kBelievedValues))
    throw VQ9Error("VQ9O column too long for its " + std::to_string(blob.size()) + " bytes (" + std::to_string(n) +
                   " values)");

  // Every value takes at least one varint byte and a minimal one at most ten;
  // the slack admits longer forms without letting a small payload balloon.
  const size_t max_raw = static_cast<size_t>(n) * 10 + 65536;
  Column values;
  {
    // The decompressed bytes go before the values are built: peak memory
    // stays near two copies of the column.
    const Column residuals = unvarint(CODECS(codec).decompress(payload, max_raw), n).values;
    values = METHODS(method).decode(params, residuals, n);
  }
  if (values.size() != n) throw VQ9Error("VQ9O method returned the wrong number of values");
  if (step != 0)
    for (int64_t& v : values) v = static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(step));
  if (trailer != values_digest(values)) throw VQ9Error("integrity check failed (VQ9O trailer mismatch)");

  Decoded d;
  d.values = std::move(values);
  d.meta.mode = mode != 0 ? "bounded" : "lossless";
  d.meta.method = METHODS(method).name;
  d.meta.codec = CODECS(codec).name;
  d.meta.max_abs_error = step != 0 ? step / 2 : 0;
  return d;
}

Quantised quantise(std::span<const int64_t> x, double bound_frac) {
  Quantised qz;
  if (!(bound_frac > 0.0)) {  // zero, negative and NaN alike
    qz.stored.assign(x.begin(), x.end());
    qz.restored = qz.stored;
    return qz;
  }
  if (x.empty()) throw std::invalid_argument("cannot bound an empty column: it has no range");
  int64_t lo = x[0], hi = x[0];
  for (int64_t v : x) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A range beyond the signed 64-bit range wraps negative and counts as 1.
  const double range = static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)));
  const double step_d = 2.0 * bound_frac * std::max(range, 1.0);
  if (!std::isfinite(step_d) || std::trunc(step_d) >= 9223372036854775808.0)
    throw std::invalid_argument("bound too large: the quantisation step leaves the 64-bit range");
  qz.step = std::max<int64_t>(1, static_cast<int64_t>(std::trunc(step_d)));
  qz.stored.resize(x.size());
  qz.restored.resize(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const int64_t q = rne_div(x[i], qz.step);
    const __int128 back = static_cast<__int128>(q) * qz.step;
    if (back < std::numeric_limits<int64_t>::min() || back > std::numeric_limits<int64_t>::max())
      throw std::invalid_argument("value " + std::to_string(x[i]) + " has no multiple of the step " +
                                  std::to_string(qz.step) + " within the 64-bit range");
    qz.stored[i] = q;
    qz.restored[i] = static_cast<int64_t>(back);
  }
  return qz;
}

Bytes compress_column(std::span<const int64_t> x, double bound_frac) {
  if (x.size() > kMaxValues) throw std::length_error("column longer than a VQ9O container may hold");
  const Quantised qz = quantise(x, bound_frac);
  const int mode = qz.step != 0 ? 1 : 0;
  const uint64_t n = qz.stored.size();

  std::vector<Bytes> baseline_outputs;
  std::optional<Candidate> best = bake_off(qz.stored, &baseline_outputs);
  if (baseline_outputs.size() != AVAIL().size()) {
    baseline_outputs.clear();
    const Bytes raw = varint(qz.stored);
    for (int codec : AVAIL()) baseline_outputs.push_back(CODECS(codec).compress(raw));
  }
  // The plain varints under the first codec of the shortest output.
  size_t pick = 0;
  for (size_t i = 1; i < baseline_outputs.size(); ++i)
    if (baseline_outputs[i].size() < baseline_outputs[pick].size()) pick = i;
  const Candidate fallback{baseline_outputs[pick].size(), kIdentity, AVAIL()[pick], Bytes(), baseline_outputs[pick]};
  if (!best || fallback.total < best->total) best = fallback;

  auto decodes_back = [&](const Bytes& blob) {
    try {
      return decompress_column(blob).values == qz.restored;
    } catch (const std::exception&) {
      return false;
    }
  };
  Bytes blob = pack(mode, best->method, best->codec, best->params, best->payload, n, qz.step, qz.restored);
  // The decoder would refuse a container this small for its values.
  if (n > vq9::declared_size_limit(blob.size(), kValuesPerByte, kBelievedValues))
    throw std::length_error("column of " + std::to_string(n) + " values compresses to " +
                            std::to_string(blob.size()) + " bytes, too few for a decoder to accept");
  if (decodes_back(blob)) return blob;
  // Only a fault of a method could bring us here; the plain varints always
  // decode, so the column is kept rather than lost.
  blob = pack(mode, fallback.method, fallback.codec, fallback.params, fallback.payload, n, qz.step, qz.restored);
  if (!decodes_back(blob)) throw std::runtime_error("VQ9O container failed to decode after writing");
  return blob;
}

Certificate bound_certificate(BytesView blob) {
  const Meta meta = decompress_column(blob).meta;
  Certificate c;
  c.mode = meta.mode;
  c.max_abs_error = meta.max_abs_error;
  c.container_sha256 = vq9::sha256_hex(blob);
  c.certificate_sha256 = vq9::sha256_hex(c.mode + "|" + std::to_string(c.max_abs_error) + "|" + c.container_sha256);
  return c;
}

}  // namespace tunewell
