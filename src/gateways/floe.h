// floe: the cold tier served back as Parquet. A cold-tier data file
// "<name>.vq9" (a container made from the Parquet file <name>) is decoded on
// the first read of <name>, written as Parquet, and kept in a bounded memory
// cache and a bounded disk cache; any other regular file under the root is
// served unchanged. The plain HTTP service answers GET and HEAD of "/<name>"
// with one optional byte range.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"

namespace vq9::http {
class Server;
}

namespace floe {

using vq9::Bytes;
namespace fs = std::filesystem;

// Appended to an object name to find its container (x.parquet -> x.parquet.vq9).
inline constexpr std::string_view VQ9_SUFFIX = ".vq9";

// A byte range that is well formed but lies outside the entity (HTTP 416).
// Not an invalid-value error; its message is empty.
class RangeNotSatisfiable : public vq9::NamedError {
 public:
  RangeNotSatisfiable() : vq9::NamedError("RangeNotSatisfiable", "") {}
};

// Bytes `start` to `end` of the entity, both included.
struct ByteSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t length() const { return end - start + 1; }
};

// One "bytes=" range of a Range header against an entity of `total` bytes:
// nothing (serve the whole entity: no header, another unit, not starting
// with exactly "bytes="), a span with its end clipped to the entity, an
// invalid-value error (std::invalid_argument) for a malformed value, or
// RangeNotSatisfiable for a span outside the entity. Numbers of any length
// compare correctly.
std::optional<ByteSpan> parse_byte_range(std::optional<std::string_view> rng, uint64_t total);

// An integer written as text: blanks around, an optional sign, decimal
// digits with single underscores between them. Magnitudes beyond 4e18
// saturate there, so comparisons with any real size stay right.
// std::invalid_argument for anything else.
int64_t parse_int_text(std::string_view s);

// Turns a container into the Parquet bytes of its table.
using ParquetWriter = std::function<Bytes(const fs::path& container)>;

// Decodes the container with its schema sidecar into a typed table and
// writes it as Parquet with the writer's defaults.
Bytes container_to_parquet(const fs::path& container);

struct GatewayOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Empty: a folder private to this user in the system's temporary folder.
  std::string cache_dir;
  // Both caches' bound: the whole part of max_cache_mb MiB.
  double max_cache_mb = 2048;
  // The HTTP service has no authentication: a host other than a loopback
  // name is refused unless this is set.
  bool allow_remote = false;
  // Errors of requests that no answer covers.
  vq9::Sink* errors = nullptr;
};

class ColdTierGateway {
 public:
  // Makes `root` absolute and creates the cache folder (private to this
  // user: a folder it cannot trust is a std::runtime_error).
  explicit ColdTierGateway(const std::string& root, GatewayOptions options = {},
                           ParquetWriter to_parquet = container_to_parquet);
  ~ColdTierGateway();
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;

  // The bytes of object `name`: Parquet made from "<root>/<name>.vq9" when
  // that container exists, else the regular file "<root>/<name>" unchanged;
  // nothing when neither exists (nor for a folder, a name with "/" or a file
  // whose real path leaves the root). Cached in memory and on disk under the
  // root, the name and the source file's size and modification time, so a
  // replaced source is decoded afresh. Safe from many threads at once.
  std::shared_ptr<const Bytes> materialize(std::string_view name);

  // The same, with the source file it came from and that file's
  // modification time (nanoseconds since the epoch).
  struct Object {
    std::shared_ptr<const Bytes> data;
    fs::path source;
    int64_t mtime_ns = 0;
  };
  std::optional<Object> fetch(std::string_view name);

  // The source file behind `name` (the container, else the plain file), or
  // nothing; the same rules as materialize.
  std::optional<fs::path> source_of(std::string_view name) const;

  // Starts the plain HTTP service (HTTP/1.0, one request per connection) and
  // returns "http://<host>:<port>"; stop() ends it. A non-loopback host
  // without allow_remote is a std::runtime_error before anything is bound.
  std::string start();
  void stop();

  const std::string& root() const { return root_; }
  const std::string& cache_dir() const { return cache_dir_; }
  const std::string& host() const { return options_.host; }
  uint16_t port() const { return port_; }
  uint64_t max_cache() const { return max_cache_; }
  int64_t hits() const;
  int64_t misses() const;
  // Bytes held in the memory cache.
  uint64_t memory_bytes() const;

 private:
  struct Source {
    fs::path path;
    bool container = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
  };
  std::optional<Source> find_source(std::string_view name) const;
  std::string cache_key(std::string_view name, const Source& s) const;
  fs::path cache_path(const std::string& key) const;
  void mem_put_locked(const std::string& key, std::shared_ptr<const Bytes> data);
  void evict_if_needed();

  std::string root_;
  std::string root_real_;
  GatewayOptions options_;
  ParquetWriter to_parquet_;
  std::string cache_dir_;
  uint64_t max_cache_ = 0;
  uint16_t port_ = 0;

  mutable std::mutex lock_;
  // Least recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const Bytes>>> mem_;
  std::unordered_map<std::string, decltype(mem_)::iterator> mem_index_;
  uint64_t mem_bytes_ = 0;
  int64_t hits_ = 0;
  int64_t misses_ = 0;
  // Bytes of the disk entries as last counted, plus those written since.
  uint64_t disk_bytes_ = 0;

  std::unique_ptr<vq9::http::Server> server_;
};

// True for the host names that bind the loopback interface only.
bool is_loopback_host(std::string_view host);

struct TierSummary {
  int64_t files = 0;
  int64_t parquet_bytes = 0;
  int64_t vq9_bytes = 0;
  // Of parquet_bytes / vq9_bytes rounded to two decimals; 0 when nothing.
  double ratio = 0;
  // Parquet files kept because their container did not read back equal.
  int64_t kept = 0;
};

// Tiers every "*.parquet" under `root` (at any depth, dot names and dot
// folders skipped) into "<file>.vq9" with its schema sidecar, and deletes
// the Parquet file once the container reads back as an equal table. A file
// whose container does not is kept, its container and sidecar removed, and
// a note naming it goes to `sink`. The first other error ends the walk.
TierSummary tier_dir_to_vq9(const std::string& root, std::optional<int64_t> row_group, vq9::Sink& sink);

// The summary line of `floe tier`.
std::string tier_summary_line(const TierSummary& s);

}  // namespace floe
