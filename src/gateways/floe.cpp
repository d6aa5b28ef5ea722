/*
 * Answers GET and HEAD requests for single files under one root folder, converting a container to
 * Parquet when the name has one. A name goes through find_source, whose size and modification time
 * feed cache_key; fetch then tries the memory list, the disk folder, and last the source itself,
 * filling both caches. lock_ guards the memory list, its index and the counters, while file reads,
 * conversion and eviction scans run outside it. The constructor must prepare the cache folder
 * before it trims it, and start() comes after both. The number and range parsers keep no state,
 * and the other gateway uses them too.
 */
#include "gateways/floe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/digest.h"
#include "common/display.h"
#include "net/http_server.h"

namespace floe {

namespace {

// Less than half of the int64_t maximum (about 9.2e18), so negating it, or subtracting it from a
// total clamped to the same value, cannot overflow.
constexpr int64_t kSaturated = 4'000'000'000'000'000'000;  // beyond any entity size

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Trims blanks first and takes one sign after that, so " -1_000 " gives -1000 while "- 5" throws
// at the blank behind the sign. Text that is empty, or only a sign, throws as well.
int64_t parse_int_text(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw std::invalid_argument("invalid literal for int() with base 10");
  int64_t value = 0;
  bool prev_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // An underscore needs a digit before it and something after it: "1_000" passes, while "_1",
      // "1__0" and "1_" throw. What follows is checked on the next turn.
      if (!prev_digit || i + 1 == s.size()) throw std::invalid_argument("invalid literal for int() with base 10");
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') throw std::invalid_argument("invalid literal for int() with base 10");
    prev_digit = true;
    // Tests before multiplying, so the product cannot overflow. With value 4e17, digit 0 gives
    // exactly 4e18, but digit 1 lowers the threshold to just under 4e17 and saturates. Further
    // digits then leave it at the cap.
    value = value > (kSaturated - (c - '0')) / 10 ? kSaturated : value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

namespace {

// Looks for the characters anywhere in the name, so "a..b.parquet" is refused just as ".." is. The
// HTTP handler answers 403 for these names before it touches the disk.
bool refused_name(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos;
}

// The effective user id in the name keeps users of a shared temporary folder apart, and
// prepare_cache_dir compares the folder's owner with that same id.
std::string default_cache_dir() {
  return (fs::temp_directory_path() / ("vq9_coldtier_cache-" + std::to_string(::geteuid()))).string();
}

// Creates the cache folder (mode 0700 when new) and makes sure nobody else
// can plant entries in it: a real folder, ours, writable by us alone.
void prepare_cache_dir(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  // An error here is dropped on purpose: if the parent is still missing, the mkdir below fails and
  // reports it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // A folder left by an earlier run is accepted at this point; the checks that follow decide
  // whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw vq9::FileError(errno, dir);
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this name fails the folder test below even
  // when it points at a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) throw vq9::FileError(errno, dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    throw std::runtime_error("cache folder " + vq9::repr_str(dir) +
                             " is not a folder private to this user (a real folder, owned by it, not writable by others)");
}

// 48 characters are the 40 hex digits of a SHA-1 plus ".parquet". The temporary names of
// write_entry are longer, so eviction neither counts nor deletes a file that is still being
// written.
bool is_entry_name(const std::string& n) {
  if (n.size() != 48 || n.compare(40, 8, ".parquet") != 0) return false;
  return std::all_of(n.begin(), n.begin() + 40, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole file, or nothing when it is gone; its times are set to now.
std::optional<Bytes> read_and_touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw vq9::FileError(errno, p.string());
  }
  struct stat st{};
  // Something other than a regular file counts as a cache miss instead of an error.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Keeps just the bytes that arrived, in case the file shrank after fstat. The futimens that
  // follows makes the modification time mean last use, which is the order evict_if_needed deletes
  // in.
  data.resize(got);
  ::futimens(fd, nullptr);
  ::close(fd);
  return data;
}

// Atomic because write_entry runs without lock_. Together with the process id it keeps temporary
// names distinct across threads and processes.
std::atomic<uint64_t> temp_counter{0};

// Writes a cache entry under a temporary name of this writer's own (mode
// 0600, created exclusively, never through a link) and renames it over the
// entry, so threads and processes that write the same entry at once never
// mix their bytes. `sync` flushes it to disk first.
void write_entry(const fs::path& entry, std::string_view data, bool sync) {
  // The temporary file sits beside the entry, so the rename stays within one file system and
  // replaces the entry in a single step.
  std::string tmp = entry.string() + "." + std::to_string(::getpid()) + "." + std::to_string(++temp_counter) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw vq9::FileError(errno, tmp);
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as an I/O error instead of looping
      // forever.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // From here a step runs only while err is still 0, so the first failure is the one reported. The
  // close is made in any case, to free the descriptor.
  if (!err && sync && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), entry.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw vq9::FileError(err, entry.string());
  }
}

}  // namespace

// For 100 bytes, "bytes=10-19" gives 10 to 19, "bytes=90-500" gives 90 to 99, "bytes=-30" gives 70
// to 99, and "bytes=100-" throws RangeNotSatisfiable.
std::optional<ByteSpan> parse_byte_range(std::optional<std::string_view> rng, uint64_t total_u) {
  if (!rng || rng->empty()) return std::nullopt;
  std::string_view r = *rng;
  if (r.substr(0, 6) != "bytes=") return std::nullopt;
  r.remove_prefix(6);
  // Only the first dash splits. A list such as "0-9,20-29" leaves "9,20-29" as the end, which
  // parse_int_text refuses; a value without a dash is read like one with an open end.
  size_t dash = r.find('-');
  std::string_view first = dash == std::string_view::npos ? r : r.substr(0, dash);
  std::string_view last = dash == std::string_view::npos ? std::string_view() : r.substr(dash + 1);
  // Signed arithmetic lets an empty entity have -1 as its last byte, which the final test relies
  // on.
  int64_t total = static_cast<int64_t>(std::min<uint64_t>(total_u, static_cast<uint64_t>(kSaturated)));
  int64_t start, end;
  if (first.empty()) {
    int64_t n = parse_int_text(last);
    if (n <= 0) throw std::invalid_argument("suffix length must be positive");
    // A suffix longer than the entity starts at 0: with 100 bytes, "-500" covers the whole of it.
    start = std::max<int64_t>(0, total - n);
    end = total - 1;
  } else {
    start = parse_int_text(first);
    end = last.empty() ? total - 1 : parse_int_text(last);
  }
  end = std::min(end, total - 1);
  // For an empty entity end is -1, so no span passes. A reversed range such as "20-10" also ends
  // here, not as a malformed value.
  if (start < 0 || start > end || start >= total) throw RangeNotSatisfiable();
  return ByteSpan{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

ColdTierGateway::ColdTierGateway(const std::string& root, GatewayOptions options, ParquetWriter to_parquet)
    : options_(std::move(options)), to_parquet_(std::move(to_parquet)) {
  root_ = fs::absolute(root).lexically_normal().string();
  // "/data/" and "/data" must give the same root_, because its text is part of the cache keys.
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  std::error_code ec;
  auto real = fs::canonical(root_, ec);
  // A root that cannot be resolved falls back to its plain text, and link targets are then
  // compared with that.
  root_real_ = ec ? root_ : real.string();
  cache_dir_ = options_.cache_dir.empty() ? default_cache_dir() : options_.cache_dir;
  prepare_cache_dir(cache_dir_);
  double mb = options_.max_cache_mb;
  // Written as a negation so that NaN, for which any comparison is false, becomes 0 along with
  // negative values.
  if (!(mb >= 0)) mb = 0;
  // The cast drops the fraction: 1.5 becomes 1048576 bytes and 0.5 becomes 0. The 1e12 cap keeps
  // the product near 1e18, inside 64 bits.
  max_cache_ = static_cast<uint64_t>(std::min(mb, 1e12)) * 1048576ull;
  port_ = options_.port;
  disk_bytes_ = max_cache_ + 1;  // unknown until the first scan
  // Trims what earlier runs left over the bound and replaces the placeholder in disk_bytes_ with a
  // real count.
  evict_if_needed();
}

// The request handler holds `this`, so the server is stopped before the members go.
ColdTierGateway::~ColdTierGateway() { stop(); }

std::optional<ColdTierGateway::Source> ColdTierGateway::find_source(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  // The container is tried first and wins when both files exist. A candidate that does not fit,
  // such as a folder, passes the turn to the plain name.
  for (bool container : {true, false}) {
    fs::path p = fs::path(root_) / (std::string(name) + (container ? std::string(VQ9_SUFFIX) : ""));
    struct stat lst{};
    if (::lstat(p.c_str(), &lst) != 0) continue;
    struct stat st = lst;
    if (S_ISLNK(lst.st_mode)) {
      // A name directly in the root can only leave it through a symbolic
      // link, which may point anywhere: only files inside the root count.
      if (::stat(p.c_str(), &st) != 0) continue;
      std::error_code ec;
      fs::path real = fs::canonical(p, ec);
      if (ec) continue;
      std::string rs = real.string();
      // The character after the prefix must be a slash: with root "/data", the target
      // "/database/x" shares the prefix but lies outside. A root of "/" already ends in that
      // slash.
      if (rs.size() <= root_real_.size() || rs.compare(0, root_real_.size(), root_real_) != 0 ||
          (root_real_ != "/" && rs[root_real_.size()] != '/'))
        continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    return Source{p, container, static_cast<uint64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return std::nullopt;
}

std::optional<fs::path> ColdTierGateway::source_of(std::string_view name) const {
  auto s = find_source(name);
  if (!s) return std::nullopt;
  return s->path;
}

// find_source refuses names with a NUL, so the separators keep root and name from running
// together. "c" or "f" keeps converted bytes apart from copied ones of equal size and time.
std::string ColdTierGateway::cache_key(std::string_view name, const Source& s) const {
  std::string id = root_;
  id += '\0';
  id += name;
  id += '\0';
  id += s.container ? "c" : "f";
  id += std::to_string(s.size) + ":" + std::to_string(s.mtime_ns);
  return vq9::sha1_hex(id);
}

// The names made here must match is_entry_name, or eviction would not see them.
fs::path ColdTierGateway::cache_path(const std::string& key) const { return fs::path(cache_dir_) / (key + ".parquet"); }

// The caller holds lock_. Two threads that missed together may both store one key, so the old
// copy's bytes come off first and are not counted twice.
void ColdTierGateway::mem_put_locked(const std::string& key, std::shared_ptr<const Bytes> data) {
  if (auto it = mem_index_.find(key); it != mem_index_.end()) {
    mem_bytes_ -= it->second->second->size();
    mem_.erase(it->second);
    mem_index_.erase(it);
  }
  mem_bytes_ += data->size();
  mem_.emplace_back(key, std::move(data));
  // List iterators survive insertions, splices and the removal of other nodes, which is why the
  // index may store them.
  mem_index_[key] = std::prev(mem_.end());
  // The newest entry stays even when it alone exceeds the bound.
  while (mem_bytes_ > max_cache_ && mem_.size() > 1) {
    mem_bytes_ -= mem_.front().second->size();
    mem_index_.erase(mem_.front().first);
    mem_.pop_front();
  }
}

// Takes lock_ itself at the end, so it must be called without it.
void ColdTierGateway::evict_if_needed() {
  struct Entry {
    fs::path path;
    int64_t mtime_ns;
    uint64_t size;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!is_entry_name(n)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({it->path(), static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       static_cast<uint64_t>(st.st_size)});
  }
  uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime_ns < b.mtime_ns; });
  for (const auto& e : entries) {
    if (total <= max_cache_) break;
    // An entry another process removed already counts as freed. With a bound of 100 and sizes 60,
    // 50, 30 from the oldest, deleting the 60 brings 140 down to 80 and the loop ends.
    if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
  }
  std::lock_guard g(lock_);
  disk_bytes_ = total;
}

std::shared_ptr<const Bytes> ColdTierGateway::materialize(std::string_view name) {
  auto obj = fetch(name);
  return obj ? obj->data : nullptr;
}

// Threads that miss together may each convert the source: their temporary files differ, and the
// later rename simply replaces the entry.
std::optional<ColdTierGateway::Object> ColdTierGateway::fetch(std::string_view name) {
  auto src = find_source(name);
  if (!src) return std::nullopt;
  auto object = [&src](std::shared_ptr<const Bytes> d) { return Object{std::move(d), src->path, src->mtime_ns}; };
  std::string key = cache_key(name, *src);
  {
    std::lock_guard g(lock_);
    if (auto it = mem_index_.find(key); it != mem_index_.end()) {
      ++hits_;
      // Moves the node to the recently used end without copying; the iterator in the index stays
      // valid.
      mem_.splice(mem_.end(), mem_, it->second);
      return object(it->second->second);
    }
  }
  fs::path cp = cache_path(key);
  auto cached = read_and_touch(cp);
  // An entry copied from a plain file must have its size: one cut short by
  // a crash (plain entries are not synced to disk) is made again.
  if (cached && !src->container && cached->size() != src->size) cached.reset();
  if (cached) {
    auto data = std::make_shared<const Bytes>(std::move(*cached));
    std::lock_guard g(lock_);
    ++hits_;
    mem_put_locked(key, data);
    return object(data);
  }
  std::shared_ptr<const Bytes> data;
  if (src->container) {
    data = std::make_shared<const Bytes>(to_parquet_(src->path));
  } else {
    data = std::make_shared<const Bytes>(vq9::read_file(src->path));
  }
  // Decoded entries are synced: after a crash an entry is whole or absent.
  write_entry(cp, *data, src->container);
  bool over;
  {
    std::lock_guard g(lock_);
    ++misses_;
    mem_put_locked(key, data);
    // Rewriting an existing entry is added again here, so the total can run high until the next
    // scan corrects it.
    disk_bytes_ += data->size();
    over = disk_bytes_ > max_cache_;
  }
  // The folder is scanned only when the running total says the bound may be
  // passed (the scan sets the total to what it found), not after every miss.
  if (over) evict_if_needed();
  return object(data);
}

int64_t ColdTierGateway::hits() const {
  std::lock_guard g(lock_);
  return hits_;
}

int64_t ColdTierGateway::misses() const {
  std::lock_guard g(lock_);
  return misses_;
}

uint64_t ColdTierGateway::memory_bytes() const {
  std::lock_guard g(lock_);
  return mem_bytes_;
}

// server_ is set only after the server has started, so a failed start can be tried again. stop()
// leaves it set, so a stopped gateway cannot be restarted.
std::string ColdTierGateway::start() {
  if (server_) throw std::logic_error("gateway already started");
  if (!is_loopback_host(options_.host) && !options_.allow_remote)
    throw std::runtime_error("refusing to bind non-loopback host " + vq9::repr_str(options_.host) +
                             " without --allow-remote (the service has no authentication)");
  vq9::http::ServerOptions so;
  so.host = options_.host;
  so.port = options_.port;
  so.http10 = true;
  so.keep_alive = false;
  so.server_name = "vq9-floe";
  so.max_body_bytes = 0;
  so.errors = options_.errors;
  auto handle = [this](vq9::http::Request& req) -> vq9::http::Response {
    using vq9::http::error_page;
    bool head = req.method == "HEAD";
    auto error = [head](int status, std::string reason = "") {
      auto r = error_page(status, std::move(reason));
      r.include_body = !head;
      return r;
    };
    if (req.method != "GET" && !head) return error_page(501, "Unsupported method (" + vq9::repr_str(req.method) + ")");
    std::string_view name = req.path();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // Single names directly under the root, and never dot files (ledgers,
    // sidecars of tools, hidden folders).
    if (refused_name(name) || (!name.empty() && name.front() == '.')) return error(403);
    auto data = materialize(name);
    if (!data) return error(404);
    uint64_t total = data->size();
    std::optional<ByteSpan> span;
    try {
      auto range = req.header("Range");
      span = parse_byte_range(range ? std::optional<std::string_view>(*range) : std::nullopt, total);
    } catch (const RangeNotSatisfiable&) {
      vq9::http::Response r;
      r.status = 416;
      r.headers = {{"Content-Range", "bytes */" + std::to_string(total)}, {"Content-Length", "0"}};
      return r;
    } catch (const std::invalid_argument&) {
      return error(400, "malformed Range");
    }
    vq9::http::Response r;
    r.include_body = !head;
    if (!span) {
      r.headers = {{"Content-Length", std::to_string(total)}, {"Accept-Ranges", "bytes"}};
      if (!head) r.body = *data;
    } else {
      r.status = 206;
      r.headers = {{"Content-Range", "bytes " + std::to_string(span->start) + "-" + std::to_string(span->end) + "/" +
                                         std::to_string(total)},
                   {"Accept-Ranges", "bytes"},
                   {"Content-Length", std::to_string(span->length())}};
      if (!head) r.body = data->substr(span->start, span->length());
    }
    return r;
  };
  auto server = std::make_unique<vq9::http::Server>(so, handle);
  port_ = server->start();
  server_ = std::move(server);
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return "http://" + host + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  if (server_) server_->stop();
}

std::string tier_summary_line(const TierSummary& s) {
  // Without container bytes there is no quotient to show, so a plain "0" is printed.
  std::string ratio = s.vq9_bytes == 0 ? "0" : vq9::shortest_float(s.ratio);
  return "tiered " + std::to_string(s.files) + " file(s): " + vq9::with_thousands(s.parquet_bytes) + " -> " +
         vq9::with_thousands(s.vq9_bytes) + " B = " + ratio + "x smaller";
}

}  // namespace floe
