// The stream set: a varint count, then per stream the varint length of its
// UTF-8 name, the name, one back-end byte, the varint payload length and the
// payload.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace vq9
