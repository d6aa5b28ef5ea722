// The stream set: a varint count, then per stream the varint length of its
// UTF-8 name, the name, one back-end byte, the varint payload length and the
// payload.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/arriving.h"
#include "common/bytes.h"
#include "common/codec.h"
#include "common/xz_coded.h"
#include "common/settings.h"
#include "common/thread_pool.h"
#include "vq9/container.h"

namespace vq9 {

struct SizeEntry {
  std::string name;
  uint64_t raw = 0;
  uint64_t payload = 0;
};

struct Packed {
  Bytes bytes;
  std::vector<SizeEntry> sizes;  // (raw length, payload length) in stream order
};

// Streams named in `stored` are written with B_STORED whatever `backend` is.
// Large streams are compressed on `pool` (nullptr: the default pool); the
// bytes do not depend on it.
// A stream found in `coded` whose payload the settings would make again is
// taken from there instead of being compressed.
Packed pack(const StreamMap& streams, int preset = vq9::DEFAULT_PRESET, int backend = B_XZ,
            const std::vector<std::string>& stored = {}, ThreadPool* pool = nullptr,
            const XzCodedStreams* coded = nullptr);

// pack(streams, preset, backend, stored, pool) when its bytes are fewer than
// `limit`, else nothing: the encoders stop as soon as the payloads made so
// far reach the limit together.
std::optional<Packed> pack_below(const StreamMap& streams, uint64_t limit, int preset = vq9::DEFAULT_PRESET, int backend = B_XZ,
                                 const std::vector<std::string>& stored = {}, ThreadPool* pool = nullptr,
                                 const XzCodedStreams* coded = nullptr);

// True when pack(streams, preset_a, backend_a, stored) and pack(streams,
// preset_b, backend_b, stored) are the same bytes: every stream outside
// `stored` meets a back-end that codes it the same way under both settings.
bool same_packing(const StreamMap& streams, const std::vector<std::string>& stored, int backend_a, int preset_a,
                  int backend_b, int preset_b);

// Reads a stream set at `pos`; bytes after the last record are ignored.
// Structural refusals are VQ9Error; a bad varint or a name that is not UTF-8
// is the invalid-value error of the reader that met it.
StreamMap unpack(BytesView blob, size_t pos = 0, uint64_t max_out = MAX_BACKEND_OUT);

// What the compressed (not stored) streams of a stream set may decode to,
// all together: any amount up to kBelievedStreamBytes, beyond it at most
// kStreamBytesPerStoredByte for each byte their payloads take. Streams of
// repeated bytes compress past a thousand to one, so a small file could
// otherwise make its reader take gigabytes.
inline constexpr uint64_t kBelievedStreamBytes = uint64_t{64} << 20;
inline constexpr uint64_t kStreamBytesPerStoredByte = 64;

// True when the decoded sizes the compressed payloads of the stream set at
// `pos` record (an xz stream's index, a Zstandard frame's header) stay
// within that budget. Writers choose another form for a stream set that
// does not, so that unpack_for never refuses what they wrote.
bool stream_set_fits_budget(BytesView blob, size_t pos = 0);

// unpack for `codec`: a stream whose name the codec does not read (see
// Codec::read_streams) is refused before any payload is decompressed, and
// so is a stream set whose payloads declare more than its budget; each
// payload is then decoded to no more than it declares.
StreamMap unpack_for(const Codec& codec, BytesView blob, size_t pos = 0);

// A compressed stream of a stream set left packed: its payload, back-end and
// the most it may decode to (its share of the budget).
struct PackedStream {
  BytesView payload;
  int backend = 0;
  uint64_t cap = 0;
};

// unpack_for, except that the stream named `deferred`, when the set holds it
// compressed in a payload of at least kDeferredPayload bytes, is left out of
// the map and returned in `*left` for the caller to decode front to back
// (backend_decompress_to with its cap) while it reads it. Its budget is
// checked with the others' before anything is decoded. A smaller payload
// decodes sooner with the rest than a thread to feed it is started.
inline constexpr size_t kDeferredPayload = size_t{64} << 10;
StreamMap unpack_for(const Codec& codec, BytesView blob, size_t pos, const std::string& deferred,
                     std::optional<PackedStream>* left);

// The streams of a set decoded on worker threads while their reader reads
// them (unpack_arriving). Dropping the set stops the decodings and waits for
// those running.
class ArrivingSet : public ArrivingStreams {
 public:
  ArrivingSet();
  ~ArrivingSet() override;
  ArrivingSet(const ArrivingSet&) = delete;
  ArrivingSet& operator=(const ArrivingSet&) = delete;

  ArrivingStream* find(std::string_view name) const override;
  // Waits until every stream is decoded and raises the failure of the first
  // one, in stream order, that failed. Returns false when a stream decoded
  // to another size than its payload declared (its reader could not tell
  // where it ends): the set is then to be decoded whole instead.
  bool finish();

  struct Impl;

 private:
  friend StreamMap unpack_arriving(const Codec& codec, BytesView blob, size_t pos, ArrivingSet& set);
  std::unique_ptr<Impl> impl_;
};

// Smallest decoded size of a stream worth decoding while it is read.
inline constexpr uint64_t kArrivingBytes = uint64_t{4} << 10;

// unpack_for, except that the streams named in codec.arriving_streams(),
// when compressed and declaring a decoded size of at least kArrivingBytes,
// are left out of the map and decoded on worker threads into `set` while
// the caller goes on. Refusals and failures are those of unpack_for; a
// failure of a stream decoded in `set` is raised by set.finish().
StreamMap unpack_arriving(const Codec& codec, BytesView blob, size_t pos, ArrivingSet& set);

}  // namespace vq9
