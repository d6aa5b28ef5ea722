/*
 * Builds container files from decoded frames or from ready-made payloads. build encodes each frame
 * and derives its features, while build_payloads stores the given bytes as they are and takes
 * features and shapes from the caller. Both check fps first, feed a ContainerWriter in frame order
 * and write the file last, so a frame that is refused stops the build before any output is
 * written.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include "engines/reelhouse/binary16.h"
#include "engines/reelhouse/reelhouse.h"

namespace reelhouse {

namespace {

double frame_time(size_t i, double fps) {
  // header_fps lets 0 through, so the division is guarded here. With no frames this is never
  // called, and an fps of 0 is accepted.
  if (fps == 0) throw std::invalid_argument("fps must not be zero");
  return static_cast<double>(i) / fps;
}

uint64_t shape_field(double v, size_t i, const char* name) {
  const double t = std::trunc(v);
  // The fraction is cut before the range test, so 1080.9 gives 1080 and -0.5 gives 0. NaN needs
  // the isfinite test because its comparisons are false. ContainerWriter::add applies the tighter
  // limits of the index fields.
  if (!std::isfinite(v) || t < 0 || t > 4294967295.0)
    throw std::invalid_argument("packet " + std::to_string(i) + ": " + name + " out of range");
  return static_cast<uint64_t>(t);
}

}  // namespace

BuildResult build(const std::vector<Frame>& frames, const std::string& out_path, double fps) {
  // Called only for its exception, so that an unusable fps fails before any frame is encoded.
  header_fps(fps);
  ContainerWriter w;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const double t = frame_time(i, fps);
    w.add(_png_encode(f), t, f.H, f.W, f.C, _feat(f));
  }
  BuildResult r{out_path, w.frames(), 0, HEADER_SIZE + w.frames() * RECORD_SIZE + 2 * SHA_SIZE};
  // The size of the finished file replaces the 0 set above.
  r.bytes = w.write(out_path, fps);
  return r;
}

BuildResult build_payloads(const std::vector<Bytes>& payloads, const std::string& out_path,
                           const std::optional<std::vector<std::vector<double>>>& feats,
                           const std::vector<std::vector<double>>& shapes, double fps) {
  header_fps(fps);
  if (feats && feats->size() < payloads.size())
    throw std::out_of_range("feats holds " + std::to_string(feats->size()) + " entries for " +
                            std::to_string(payloads.size()) + " packets");
  // An empty `shapes` means that none were given, and every frame then gets H = 0, W = 0, C = 1.
  // Surplus entries are ignored.
  if (!shapes.empty() && shapes.size() < payloads.size())
    throw std::out_of_range("shapes holds " + std::to_string(shapes.size()) + " entries for " +
                            std::to_string(payloads.size()) + " packets");
  ContainerWriter w;
  for (size_t i = 0; i < payloads.size(); ++i) {
    uint64_t H = 0, W = 0, C = 1;
    if (!shapes.empty()) {
      const auto& s = shapes[i];
      if (s.size() != 3)
        throw std::invalid_argument("packet " + std::to_string(i) + ": a shape holds exactly three values (H, W, C)");
      H = shape_field(s[0], i, "height");
      W = shape_field(s[1], i, "width");
      C = shape_field(s[2], i, "channels");
    }
    std::array<uint16_t, FDIM> feat{};
    if (feats) {
      const auto& v = (*feats)[i];
      // A vector shorter than FDIM leaves the remaining features at zero, and values past FDIM are
      // dropped.
      for (size_t j = 0; j < FDIM && j < v.size(); ++j) feat[j] = to_binary16(v[j]);
    }
    w.add(payloads[i], frame_time(i, fps), H, W, C, feat);
  }
  BuildResult r{out_path, w.frames(), 0, HEADER_SIZE + w.frames() * RECORD_SIZE + 2 * SHA_SIZE};
  r.bytes = w.write(out_path, fps);
  return r;
}

}  // namespace reelhouse
