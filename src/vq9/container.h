// Container layouts shared by every writer and reader: magics, back-end ids,
// the reserved codec ids, the integrity trailer and cheap header probes. The
// codec ids of the domains are in the codec table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/errors.h"
#include "vq9/codec_table.h"

namespace vq9 {

inline constexpr std::string_view MAGIC{"VQ9\x02", 4};         // structured, raw fallback, bundle
inline constexpr std::string_view MAGIC_STREAM{"VQ9\x03", 4};  // framed
inline constexpr std::string_view INTEG_MAGIC{"\xa1S6\x01", 4};
inline constexpr size_t INTEG_LEN = 36;  // SHA-256 digest + INTEG_MAGIC

inline constexpr int B_XZ = 0;
inline constexpr int B_ZSTD = 1;
inline constexpr int B_STORED = 2;

// Decode ceiling: the largest decoded size accepted for one payload (16 GiB).
inline constexpr uint64_t MAX_BACKEND_OUT = 17179869184ULL;
// Sample size of the selection bake-off (4 MiB).
inline constexpr uint64_t AUTO_SLICE = 4194304ULL;

inline constexpr int RAW_ID = 255;
inline constexpr int BUNDLE_ID = 12;
inline constexpr const char* VQ9_VERSION = "0.2.3";

// The integrity trailer: the SHA-256 digest of the original, then INTEG_MAGIC.
Bytes integrity_trailer(BytesView digest);
// `blob` followed by the integrity trailer of `original`.
Bytes append_integrity(BytesView blob, BytesView original);

struct SplitIntegrity {
  BytesView core;
  std::optional<Bytes> digest;  // the 32 stored bytes, when a trailer is present
};
// A trailer is present exactly when the blob is at least 36 bytes long and
// ends with INTEG_MAGIC; nothing else is checked.
SplitIntegrity split_integrity(BytesView blob);

// The codec id byte of a container file, or nothing (unreadable, short, no magic).
std::optional<int> vq9_codec_id(const std::string& path);
// True for whole-file containers of the codecs the readers open in place
// (qcolumnar 7, qjson 8).
bool is_queryable_vq9(const std::string& path);
// The text shown when a query is aimed at a container that cannot be queried.
std::string friendly_not_queryable(const std::string& path);

}  // namespace vq9
