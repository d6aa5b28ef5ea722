// RemoteVQ9: a queryable container (qcolumnar or qjson) on any web server
// that honours byte ranges, read with HTTP range requests and never
// downloaded whole. Opening reads the head (magic, codec byte, stream
// directory and the small streams): a first request of `header_chunk` bytes,
// and when the head is longer, one more of the bytes still missing plus
// `header_chunk` (a third only where a long stream follows another); a query
// then fetches each block its codec reads with one request of exactly that
// block's bytes (less what opening already brought), uncached.
//
// Every answer is checked: the status must be 206 with a Content-Range that
// states exactly the bytes asked for (shorter only where the file ends) and a
// body of that length; a total that changes between answers is refused. When
// the total is given as "*", an answer shorter than asked marks the end of
// the file, which the reader then never reads past. A
// server that ignores ranges is refused, never trusted. Only http and https
// URLs are fetched, with time-outs, and redirects to another host never carry
// the caller's headers or the URL's credentials.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/queryable.h"
#include "query/byte_source.h"

namespace farsight {

inline constexpr uint64_t kHeaderChunk = slicer::kFirstHeadRead;

// Request headers as (name, value) pairs; a "Range" among them is replaced
// by the reader's own.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Time bounds of the range requests, so that a silent, trickling or endless
// server cannot hold a reader for long: a request that moves fewer than
// `min_bytes_per_second` on average over `stall_seconds` ends, and opening
// the container, and each query after it, must end within
// `deadline_seconds`. Each ends with a vq9::TransferError "TimeoutError".
struct RemoteLimits {
  long stall_seconds = 30;
  long min_bytes_per_second = 1024;
  long deadline_seconds = 1800;
};

// The limits over `limits` from the environment: VQ9_REMOTE_STALL_SECONDS,
// VQ9_REMOTE_MIN_RATE (bytes a second) and VQ9_REMOTE_DEADLINE_SECONDS; a
// value that is not a positive whole number leaves the default.
RemoteLimits remote_limits_from_environment(RemoteLimits limits = {});

class RemoteVQ9 {
 public:
  // Performs all header I/O. vq9::TransferError for a network failure or a
  // refused answer; VQ9Error "<url>: not an VQ-9 file", "<url>: codec <id> is
  // not queryable (qcolumnar/qjson only)" (the URL redacted), or the head
  // reading errors of slicer::read_queryable_head; std::invalid_argument for a
  // header holding a line break or a zero header_chunk.
  explicit RemoteVQ9(const std::string& url, const Headers& headers = {}, uint64_t header_chunk = kHeaderChunk,
                     const RemoteLimits& limits = {});
  ~RemoteVQ9();
  RemoteVQ9(const RemoteVQ9&) = delete;
  RemoteVQ9& operator=(const RemoteVQ9&) = delete;

  const std::string& url() const { return url_; }
  const std::string& kind() const { return head_.kind; }
  int64_t ncols() const { return head_.ncols; }
  // Body bytes and number of all completed requests of this reader.
  uint64_t http_bytes() const;
  uint64_t http_requests() const;
  // The file's total size as the answers stated it (never a size only
  // inferred from a short answer).
  std::optional<uint64_t> file_size() const;

  // "rows", "structured", "columns", "row_groups", "row_group" from the meta
  // stream; no I/O.
  vq9::Json schema() const;
  // Predicates and projection by column index (UnknownColumn for one outside
  // the table, before any request). Stats are the codec's plus
  // "http_bytes_fetched", "http_requests" (this query's only) and
  // "file_bytes" (null when never stated).
  vq9::QueryResult query(const vq9::PredicateMap& where = {}, const vq9::Projection& select = std::nullopt);

 private:
  class Source;
  std::string url_;
  std::unique_ptr<Source> source_;
  slicer::QueryableHead head_;
};

// The predicate map of the command's JSON argument: an object whose keys are
// decimal column indices and whose values are [lo, hi] (null for an open
// side) or ["=", value]; null, {} and other false values give none.
// std::invalid_argument for anything else.
vq9::PredicateMap predicates_from_json(const vq9::Json& value);

// One side of a range predicate from JSON: null is open; an integer, a
// number or a text is kept as it is. std::invalid_argument for anything else.
vq9::Bound bound_of(const vq9::Json& v);

// The usage text (ends with a line break).
const std::string& usage();

// argv: program name, URL, optional predicates JSON (more are ignored).
// Prints the schema, the first 10 rows and the transfer summary on `out`;
// returns 0, or 2 after the usage text when no URL is given. Errors pass to
// the caller.
int main(const std::vector<std::string>& argv, std::ostream& out);

}  // namespace farsight
