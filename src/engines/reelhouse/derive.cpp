#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/decode_limits.h"
#include "common/errors.h"
#include "common/files.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {

namespace {

// Derived containers carry the source's features under a header that states
// FDIM values per record: other lengths cannot be carried over.
void require_standard_features(const Index& idx) {
  if (idx.fd != FDIM) throw vq9::VQ9Error("unsupported feature length " + std::to_string(idx.fd));
}

std::array<uint16_t, FDIM> stored_feature(const Index& idx, size_t i) {
  std::array<uint16_t, FDIM> f{};
  std::copy_n(idx.raw_feats.begin() + static_cast<std::ptrdiff_t>(i * FDIM), FDIM, f.begin());
  return f;
}

// The payload of frame `at`, refused when it no longer matches its digest:
// a derived container re-stamps digests, so copying unchecked bytes would
// turn damage into an intact-looking file. `named` is the index as the
// caller gave it.
Bytes verified_payload(Opened& o, size_t at, int64_t named) {
  const Record& r = o.index.records[at];
  Bytes payload = _payload(*o.src, o.index, r);
  if (digest_of(payload) != r.sha) throw vq9::VQ9Error("frame " + std::to_string(named) + " integrity check failed");
  return payload;
}

}  // namespace

ClipResult clip(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  vq9::refuse_same_file(out_path, {path});
  Opened o = _index(path);
  const Index& idx = o.index;
  require_standard_features(idx);
  if (!indices.empty() && idx.fps == 0) throw std::invalid_argument("fps must not be zero");
  ContainerWriter w;
  for (size_t k = 0; k < indices.size(); ++k) {
    const size_t at = resolve_frame(indices[k], idx.size());
    const Record& r = idx.records[at];
    w.add(verified_payload(o, at, indices[k]), static_cast<double>(k) / idx.fps, r.H, r.W, r.C,
          stored_feature(idx, at));
  }
  o.src.reset();
  ClipResult res{out_path, w.frames(), 0};
  res.bytes = w.write(out_path, idx.fps);
  return res;
}

RedactResult redact(const std::string& path, const std::vector<int64_t>& indices, const std::string& out_path) {
  vq9::refuse_same_file(out_path, {path});
  Opened o = _index(path);
  const Index& idx = o.index;
  require_standard_features(idx);
  std::set<size_t> blank;
  for (int64_t i : indices)
    if (i >= 0 && static_cast<uint64_t>(i) < idx.size()) blank.insert(static_cast<size_t>(i));
  ContainerWriter w;
  for (size_t i = 0; i < idx.size(); ++i) {
    const Record& r = idx.records[i];
    if (blank.count(i)) {
      if (r.H == 0 || r.W == 0)
        throw std::invalid_argument("frame " + std::to_string(i) + " has no pixel size (" + std::to_string(r.W) + "x" +
                                    std::to_string(r.H) + ") and cannot be blanked");
      // No larger than the frame's own payload could decode to.
      const uint64_t samples = uint64_t{r.H} * r.W * r.C;
      if (samples > MAX_DECODED_SAMPLES ||
          samples > vq9::declared_size_limit(r.ln, PNG_SAMPLES_PER_BYTE, PNG_BELIEVED_SAMPLES))
        throw std::invalid_argument("frame " + std::to_string(i) + " is too large to blank");
      // The black frame's own feature (zeros): the blanked picture's layout
      // must not stay searchable.
      w.add(_png_encode(Frame(r.H, r.W, r.C)), r.t, r.H, r.W, r.C, {});
    } else {
      w.add(verified_payload(o, i, static_cast<int64_t>(i)), r.t, r.H, r.W, r.C, stored_feature(idx, i));
    }
  }
  o.src.reset();
  RedactResult res{out_path, w.frames(), blank.size()};
  w.write(out_path, idx.fps);
  return res;
}

}  // namespace reelhouse
