#include "engines/framewise/container.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/decode_limits.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "engines/framewise/backends.h"

namespace framewise {

namespace {

using vq9::VQ9Error;

constexpr size_t DIGEST_SIZE = 32;
// The longest varint form our writer produces; a stream that decompresses to
// more than this per value it must hold is refused before it is kept.
constexpr uint64_t MAX_VARINT_BYTES = 10;

void put_u32(Bytes& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(BytesView b, size_t pos) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
  return v;
}

// Sum of |r| over the residual, wrapping in signed 64-bit.
int64_t abs_sum(const std::vector<int64_t>& r) {
  uint64_t s = 0;
  for (int64_t v : r) s += v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return static_cast<int64_t>(s);
}

bool fits_int32(const std::vector<Frame>& frames) {
  for (const Frame& f : frames)
    for (int64_t v : f.data)
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  return true;
}

// Reads the 4-byte field at `pos` or fails with "truncated VQ9V <what>".
uint32_t read_field(BytesView blob, size_t pos, const char* what) {
  if (blob.size() < 4 || pos > blob.size() - 4) throw VQ9Error(std::string("truncated VQ9V ") + what);
  return get_u32(blob, pos);
}

}  // namespace

std::pair<int, Bytes> best_codec(BytesView stream) {
  if (stream.empty()) return {CODEC_XZ, Bytes()};
  int best_id = -1;
  Bytes best;
  // Each output is kept while it is the shortest, so the winner is not
  // compressed a second time.
  for (int id : available_codecs()) {
    Bytes out = codec_compress(id, stream);
    if (best_id < 0 || out.size() < best.size()) {
      best_id = id;
      best = std::move(out);
    }
  }
  return {best_id, std::move(best)};
}

Bytes frames_digest(const std::vector<Frame>& frames, uint8_t version) {
  vq9::Sha256 h;
  const bool wide = version == VERSION_WIDE;
  Bytes buf;
  for (const Frame& f : frames) {
    buf.resize(f.data.size() * (wide ? 8 : 4));
    char* p = buf.data();
    for (int64_t v : f.data) {
      uint64_t u = static_cast<uint64_t>(v);
      for (int k = 0; k < (wide ? 8 : 4); ++k) *p++ = static_cast<char>((u >> (8 * k)) & 0xFF);
    }
    h.update(buf);
  }
  return h.digest();
}

Bytes encode_frames(const std::vector<Frame>& frames) {
  if (frames.empty()) throw std::invalid_argument("no frames to encode");
  const size_t h = frames[0].rows, w = frames[0].cols;
  for (const Frame& f : frames) {
    if (!f.same_shape(frames[0])) throw std::invalid_argument("frames differ in shape");
    if (f.data.size() != h * w) throw std::invalid_argument("frame holds the wrong number of samples");
  }
  constexpr uint64_t U32 = std::numeric_limits<uint32_t>::max();
  if (frames.size() > U32 || h > U32 || w > U32)
    throw std::invalid_argument("frame count or size exceeds the container's 32-bit fields");

  Bytes modes;
  Bytes mv_stream, res_stream;
  const Frame* prev = nullptr;
  for (const Frame& f : frames) {
    // Candidates in order raw, intra, inter; the first of the cheapest wins.
    uint8_t mode = M_RAW;
    int64_t cost = abs_sum(f.data);
    Frame intra = grad_fwd(f);
    const int64_t intra_cost = abs_sum(intra.data);
    if (intra_cost < cost) {
      mode = M_INTRA;
      cost = intra_cost;
    }
    MotionPrediction mp;
    std::vector<int64_t> inter_res;
    if (prev && h >= BLOCK && w >= BLOCK) {
      mp = motion_predict(f, *prev);
      inter_res.resize(f.data.size());
      for (size_t i = 0; i < inter_res.size(); ++i)
        inter_res[i] = static_cast<int64_t>(static_cast<uint64_t>(f.data[i]) - static_cast<uint64_t>(mp.pred.data[i]));
      // Each vector element costs 2, so a block pays 4.
      const int64_t inter_cost =
          static_cast<int64_t>(static_cast<uint64_t>(abs_sum(inter_res)) + 2 * static_cast<uint64_t>(mp.mvs.size()));
      if (inter_cost < cost) {
        mode = M_INTER;
        cost = inter_cost;
      }
    }
    modes.push_back(static_cast<char>(mode));
    if (mode == M_RAW) {
      append_varints(res_stream, f.data);
    } else if (mode == M_INTRA) {
      append_varints(res_stream, intra.data);
    } else {
      append_varints(mv_stream, mp.mvs);
      append_varints(res_stream, inter_res);
    }
    prev = &f;
  }

  auto [res_id, res_blob] = best_codec(res_stream);
  res_stream = Bytes();
  auto [mv_id, mv_blob] = best_codec(mv_stream);
  if (res_blob.size() > U32 || mv_blob.size() > U32)
    throw std::invalid_argument("compressed stream exceeds the container's 32-bit length field");

  const uint8_t version = fits_int32(frames) ? VERSION : VERSION_WIDE;
  Bytes out(MAGIC, 4);
  out.push_back(static_cast<char>(version));
  put_u32(out, frames.size());
  put_u32(out, h);
  put_u32(out, w);
  out.push_back(static_cast<char>(res_id));
  out.push_back(static_cast<char>(mv_id));
  out += modes;
  put_u32(out, mv_blob.size());
  out += mv_blob;
  put_u32(out, res_blob.size());
  out += res_blob;
  out += frames_digest(frames, version);
  // The decoder would refuse a container this small for its samples.
  const DecodeLimits limits;
  const uint64_t samples = frames.size() * uint64_t{h} * w;
  if (samples > vq9::declared_size_limit(out.size(), limits.samples_per_byte, limits.believed_samples))
    throw std::invalid_argument(std::to_string(samples) + " samples compress to " + std::to_string(out.size()) +
                                " bytes, too few for a decoder to accept");
  return out;
}

std::vector<Frame> decode_frames(BytesView blob, const DecodeLimits& limits) {
  // "VQ9V" also begins the media container's magic; that file is foreign too.
  if (blob.size() < 4 || std::memcmp(blob.data(), MAGIC, 4) != 0 || blob.substr(0, 6) == "VQ9VID")
    throw VQ9Error("not an VQ9V container");
  if (blob.size() < MODES_OFFSET) throw VQ9Error("truncated VQ9V header");
  const uint8_t version = static_cast<uint8_t>(blob[4]);
  const uint64_t n = get_u32(blob, 5), h = get_u32(blob, 9), w = get_u32(blob, 13);
  const int res_id = static_cast<uint8_t>(blob[17]);
  const int mv_id = static_cast<uint8_t>(blob[18]);
  size_t pos = MODES_OFFSET;
  if (n > blob.size() - pos) throw VQ9Error("truncated VQ9V mode bytes");
  BytesView modes = blob.substr(pos, n);
  pos += n;
  const uint32_t mlen = read_field(blob, pos, "motion-vector length");
  pos += 4;
  if (mlen > blob.size() - pos) throw VQ9Error("truncated VQ9V motion-vector stream");
  BytesView mv_blob = blob.substr(pos, mlen);
  pos += mlen;
  const uint32_t rlen = read_field(blob, pos, "residual length");
  pos += 4;
  if (rlen > blob.size() - pos) throw VQ9Error("truncated VQ9V residual stream");
  BytesView res_blob = blob.substr(pos, rlen);
  pos += rlen;
  // A digest cut short cannot match; bytes after the digest are ignored.
  if (blob.size() - pos < DIGEST_SIZE) throw VQ9Error("integrity check failed (VQ9V trailer mismatch)");
  BytesView stored_digest = blob.substr(pos, DIGEST_SIZE);

  const uint64_t per_frame = h * w;  // both below 2^32: no overflow
  const uint64_t max_samples = std::min(
      limits.max_samples, vq9::declared_size_limit(blob.size(), limits.samples_per_byte, limits.believed_samples));
  if (n != 0 && per_frame > max_samples / n)
    throw VQ9Error("VQ9V frame count and size exceed the decoder's limit");
  const uint64_t samples = n * per_frame;
  if (n > 0 && static_cast<uint8_t>(modes[0]) != M_RAW && static_cast<uint8_t>(modes[0]) != M_INTRA)
    throw VQ9Error("VQ9V inter frame without a previous frame");
  const uint64_t nblocks = (h / BLOCK) * (w / BLOCK);
  uint64_t inter_frames = 0;
  for (char m : modes) inter_frames += static_cast<uint8_t>(m) > M_INTRA;
  const uint64_t mv_count = inter_frames * 2 * nblocks;

  Bytes mv_stream, res_stream;
  if (!mv_blob.empty()) mv_stream = codec_decompress(mv_id, mv_blob, mv_count * MAX_VARINT_BYTES);
  if (!res_blob.empty()) res_stream = codec_decompress(res_id, res_blob, samples * MAX_VARINT_BYTES);
  // Every value takes at least one byte, which also rules out an empty
  // residual stream standing for frames of zeros.
  if (samples > res_stream.size()) throw VQ9Error("truncated varint stream in the VQ9V residuals");
  if (mv_count > mv_stream.size()) throw VQ9Error("truncated varint stream in the VQ9V motion vectors");

  std::vector<Frame> frames;
  frames.reserve(n);
  // Sized only when some frame is inter: then n >= 1 and the sample limit
  // bounds H x W (with n = 0 the header's H and W are unchecked).
  std::vector<int64_t> mvs(inter_frames ? 2 * nblocks : 0);
  size_t res_pos = 0, mv_pos = 0;
  for (uint64_t i = 0; i < n; ++i) {
    Frame r(h, w);
    res_pos = unvarint_into(res_stream, per_frame, res_pos, r.data);
    const uint8_t m = static_cast<uint8_t>(modes[i]);
    if (m == M_RAW) {
      frames.push_back(std::move(r));
    } else if (m == M_INTRA) {
      frames.push_back(grad_inv(r));
    } else {
      // Any other mode byte is read as inter.
      mv_pos = unvarint_into(mv_stream, mvs.size(), mv_pos, mvs);
      frames.push_back(motion_reconstruct(frames.back(), mvs, r));
    }
  }
  res_stream = Bytes();

  if (frames_digest(frames, version) != stored_digest) throw VQ9Error("integrity check failed (VQ9V trailer mismatch)");
  return frames;
}

}  // namespace framewise
