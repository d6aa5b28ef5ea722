/*
 * Reads finished containers back: single frames, integrity checks, a summary and GIF export. get
 * and export_gif open the container with _index and take payloads through checked_payload, so a
 * frame is decoded only after its bytes match the recorded digest. verify instead streams the
 * payloads and reports damage as a result.
 */
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sha256.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {

namespace {

[[noreturn]] void integrity_failure(int64_t i) {
  throw vq9::VQ9Error("frame " + std::to_string(i) + " integrity check failed");
}

// The payload of the frame the caller named as `i`, checked against its digest.
Bytes checked_payload(Opened& o, int64_t i) {
  const Record& r = o.index.records[resolve_frame(i, o.index.size())];
  Bytes payload = _payload(*o.src, o.index, r);
  // The error carries the index as the caller gave it, so a request for -1 is reported as frame
  // -1.
  if (digest_of(payload) != r.sha) integrity_failure(i);
  return payload;
}

}  // namespace

GetResult get(const std::string& path, int64_t i, const std::string& out_file) {
  if (!out_file.empty()) vq9::refuse_same_file(out_file, {path});
  Opened o = _index(path);
  const size_t at = resolve_frame(i, o.index.size());
  Bytes payload = checked_payload(o, i);
  o.src.reset();
  // The file receives the stored payload bytes unchanged; decoding serves only the returned frame.
  if (!out_file.empty()) vq9::write_file_atomic(out_file, payload);
  return {_png_decode(payload), hex(o.index.records[at].sha)};
}

VerifyResult verify(Source& src) {
  VerifyResult res;
  Index idx;
  try {
    idx = read_index(src);
  } catch (const IndexDamaged&) {
    // Damage to the header or index is damage to the container.
    res.ok = false;
    // `bad` stays empty because no single frame is to blame. Other errors of read_index, such as a
    // wrong magic or a truncated index, still reach the caller.
    return res;
  }
  vq9::Sha256 all;
  const uint64_t room = src.size() - idx.payload_start;
  for (size_t i = 0; i < idx.size(); ++i) {
    const Record& r = idx.records[i];
    vq9::Sha256 one;
    // The offset is compared before it is added to payload_start, so a huge value cannot wrap
    // round to a valid position.
    if (r.off <= room)
      src.stream(idx.payload_start + r.off, r.ln, [&](BytesView piece) {
        // One read feeds both digests. `all` therefore covers the payloads in record order, which
        // is how ContainerWriter lays them out.
        all.update(piece);
        one.update(piece);
      });
    const Bytes d = one.digest();
    // Only the first mismatch is kept, but the loop goes on.
    if (!res.bad && BytesView(d) != BytesView(reinterpret_cast<const char*>(r.sha.data()), r.sha.size())) res.bad = i;
  }
  const Bytes g = all.digest();
  res.ok = !res.bad && BytesView(g) == BytesView(reinterpret_cast<const char*>(idx.global_sha.data()), SHA_SIZE);
  return res;
}

VerifyResult verify(const std::string& path) {
  FileSource src(path);
  return verify(src);
}

nlohmann::ordered_json info(const Index& idx, uint64_t file_bytes) {
  nlohmann::ordered_json m;
  m["frames"] = idx.size();
  m["fps"] = idx.fps;
  if (idx.records.empty()) {
    m["duration_s"] = 0;
    m["resolution"] = "-";
  } else {
    // This is the span between the first and last timestamps: 300 frames at 30 fps end at 299 /
    // 30, which gives 9.97 and not 10.
    m["duration_s"] = vq9::round_half_even(idx.records.back().t - idx.records.front().t, 2);
    m["resolution"] = std::to_string(idx.records[0].W) + "x" + std::to_string(idx.records[0].H);
  }
  m["bytes"] = file_bytes;
  return m;
}

nlohmann::ordered_json info(const std::string& path) {
  Opened o = _index(path);
  const uint64_t size = o.src->size();
  o.src.reset();
  return info(o.index, size);
}

std::string export_gif(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_gif,
                       double fps) {
  // An empty list returns before any check, so nothing is opened or written.
  if (indices.empty()) return out_gif;
  // Written as !(fps > 0) so that NaN is refused too.
  if (!(fps > 0) || !std::isfinite(fps)) throw std::invalid_argument("fps must be a positive number");
  vq9::refuse_same_file(out_gif, {path});
  Opened o = _index(path);
  std::vector<Frame> frames;
  frames.reserve(indices.size());
  for (int64_t i : indices) frames.push_back(_png_decode(checked_payload(o, i)));
  o.src.reset();
  // trunc(1000 / fps) milliseconds, stored in hundredths of a second.
  const double ms = std::trunc(1000.0 / fps);
  // At 30 fps, 33 ms become 3 hundredths. The cap is tested before the cast, as a tiny fps would
  // give a value that the integer types cannot hold.
  const uint16_t cs = ms / 10 >= 65535 ? 65535 : static_cast<uint16_t>(static_cast<int64_t>(ms) / 10);
  vq9::write_file_atomic(out_gif, gif_encode(frames, cs));
  return out_gif;
}

}  // namespace reelhouse
