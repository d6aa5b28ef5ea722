/*
 * Keeps objects as compressed container files with JSON sidecars and serves them through S3-style
 * HTTP requests, with an SQL endpoint over the queryable ones. admit() judges a request's headers,
 * spool() picks where an upload's body lands, and handle() passes the request to route(), which
 * checks the signature and chooses the operation. An upload is compressed and verified on one
 * worker pool, then committed under a lock for its key. A read restores the container on a second
 * pool into RestoreCache, where the content digest is the name. The store's lock_ guards the
 * counters and the remembered readers.
 */
#include "gateways/nimbus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>
#include <stdexcept>

#include "common/digest.h"
#include "common/display.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/settings.h"
#include "common/sha256.h"
#include "common/sink.h"
#include "gateways/floe.h"
#include "gateways/s3_text.h"
#include "query/lectern.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace nimbus {

using vq9::http::Request;
using vq9::http::Response;

namespace {


// Wall-clock time, because sweep_abandoned compares it with file times and put_spooled stores it
// in the sidecar.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The fallback applies only to an unset variable. One that is set but empty is parsed, and so
// refused with its name in the message.
int64_t env_int(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string text = v ? v : fallback;
  try {
    return floe::parse_int_text(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(std::string(name) + " must be an integer: " + vq9::repr_str(text));
  }
}

Response reply(int status, std::string body, std::string ctype = "application/xml",
               std::vector<std::pair<std::string, std::string>> extra = {}, bool include_body = true) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(ctype)}};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  r.include_body = include_body;
  return r;
}

Response xml_answer(int status, std::string_view code, std::string_view message, bool include_body = true) {
  return reply(status, portico::xml_error(code, message), "application/xml", {}, include_body);
}

Response json_answer(int status, const Json& obj, bool include_body = true) {
  return reply(status, vq9::json_dumps(obj), "application/json", {}, include_body);
}

std::optional<Json> parse_json(const std::string& body) {
  // An empty body counts as an empty object; nothing is returned only for text that does not
  // parse.
  if (body.empty()) return Json::object();
  try {
    return Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
      // Throwing from the callback stops the parse as soon as the limit is passed, and the catch
      // below turns that into the same result as malformed text.
      if (depth > 64) throw std::invalid_argument("nesting too deep");
      return true;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Makes the entries of `folder` (a rename, a removal) durable.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures are ignored here: the change itself has been made, and only its durability is at
  // stake.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The working copy of an upload: plain write, no sync (it is never kept).
void write_plain(const fs::path& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw vq9::FileError(errno, path.string());
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose writes out the buffered bytes, so its result counts as much as that of fwrite. It
  // stands first in the expression so that the file is closed even after a short write.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw vq9::FileError(EIO, path.string());
}

// The digest of a container's integrity trailer (hexadecimal), read from its
// open descriptor; nothing when it has none.
std::optional<std::string> trailer_digest(int fd, uint64_t size) {
  if (size < vq9::INTEG_LEN) return std::nullopt;
  char buf[vq9::INTEG_LEN];
  // pread leaves the descriptor's offset alone, so the caller can go on using the descriptor as if
  // nothing had been read.
  if (::pread(fd, buf, sizeof buf, static_cast<off_t>(size - sizeof buf)) != static_cast<ssize_t>(sizeof buf))
    return std::nullopt;
  std::string_view tail(buf, sizeof buf);
  // The trailer is 32 digest bytes followed by the magic; without the magic those bytes are
  // ordinary content.
  if (tail.substr(32) != vq9::INTEG_MAGIC) return std::nullopt;
  return vq9::to_hex(tail.substr(0, 32));
}

// The trailer digest of the container at `path`; nothing when there is no
// such regular file or it has no trailer.
std::optional<std::string> container_digest(const fs::path& path) {
  // A symbolic link fails to open and gives nothing, just as a missing file does. commit_container
  // relies on that when a key is uploaded for the first time.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> d;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) d = trailer_digest(fd, static_cast<uint64_t>(st.st_size));
  ::close(fd);
  return d;
}

// Closes the descriptor on every way out of the scope, exceptions included. Keep one guard per
// descriptor.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A few threads that do heavy work: the compression and checks of uploads,
// or the restoration of objects for reading. Jobs wait their turn, and what that work keeps
// (stacks, allocator caches) stays with these threads, so the memory does
// not grow with the number of connections.
class Workers {
 public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { loop(); });
  }
  // Jobs already queued still run: loop() returns only once the queue is empty, and the joins wait
  // for that.
  ~Workers() {
    {
      std::lock_guard g(mu_);
      // Set under the mutex, so a worker that has just found nothing to do cannot miss the wake-up
      // between its test and its wait.
      stop_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `f` on a worker and returns its result (or throws what it threw).
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    // The task lives on the caller's stack and the queue holds just a reference, which works
    // because run() waits for the result. A job must not call run() on its own pool: with one
    // thread it would wait for itself.
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto done = task.get_future();
    {
      std::lock_guard g(mu_);
      // std::function needs a copyable callable and a packaged_task can only be moved, hence the
      // small lambda around a reference.
      jobs_.emplace_back([&task] { task(); });
    }
    ready_.notify_one();
    return done.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(mu_);
        ready_.wait(l, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the mutex, so other workers can take jobs meanwhile. An exception from the
      // work goes into the future and does not end the thread.
      job();
    }
  }

  // Guards jobs_ and stop_.
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  // Filled in the constructor's body, when the other members, stop_ included, are already
  // initialised for the new threads to read.
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

namespace {

double ratio_of(uint64_t orig, uint64_t stored) {
  // An empty container counts as one byte to avoid dividing by zero. 1000 bytes stored in 300 give
  // 3.333.
  double r = static_cast<double>(orig) / static_cast<double>(std::max<uint64_t>(stored, 1));
  return vq9::round_half_even(r, 3);
}

}  // namespace

Limits Limits::from_environment() {
  Limits l;
  int64_t mb = env_int("NIMBUS_MAX_PUT_MB", "512");
  // Zero or less gives a limit of 0, so admit() turns away a PUT that declares any length above 0.
  // 512 becomes 536870912 bytes; the cap at 2^40 MiB keeps the shift inside 64 bits.
  l.max_put_body = mb <= 0 ? 0 : static_cast<uint64_t>(std::min<int64_t>(mb, int64_t{1} << 40)) << 20;
  l.max_sql_rows = env_int("NIMBUS_MAX_ROWS", "100000");
  l.max_encodes = env_int("NIMBUS_MAX_ENCODES", "2");
  if (l.max_encodes < 1 || l.max_encodes > 1024)
    throw std::invalid_argument("NIMBUS_MAX_ENCODES must be between 1 and 1024");
  int64_t cache_mb = env_int("NIMBUS_CACHE_MB", "1024");
  // 0 is allowed: adopt() then keeps no restored file that has bytes in it, and reads still work
  // through the open descriptor.
  if (cache_mb < 0) throw std::invalid_argument("NIMBUS_CACHE_MB must not be negative");
  l.cache_bytes = static_cast<uint64_t>(std::min<int64_t>(cache_mb, int64_t{1} << 40)) << 20;
  return l;
}

// ---------------------------------------------------------------------------
// Restored objects kept on disk, named by the SHA-256 of their bytes (the
// digest that the container's trailer holds and its restoration checked), so
// an entry can never stand for other bytes: a replaced object has another
// digest, and a read always starts from the container it finds. Entries are
// renamed in whole, the total size stays within the limit by dropping the
// least recently used, and every entry handed out is an open descriptor, so
// dropping it never cuts a read short.
class RestoreCache {
 public:
  explicit RestoreCache(uint64_t limit) : limit_(limit), dir_("nimbusc") {
    // The folder stays locked while it is in use, so the folders of servers
    // that were killed can be told apart and removed.
    lock_fd_ = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock belongs to the open descriptor, so the kernel releases it when the process ends,
    // even by a kill. That is what lets sweep_abandoned recognise a folder without an owner.
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX | LOCK_NB);
    sweep_abandoned();
  }
  ~RestoreCache() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  RestoreCache(const RestoreCache&) = delete;
  RestoreCache& operator=(const RestoreCache&) = delete;
  const fs::path& folder() const { return dir_.path(); }

  // The entry of `hex`, or the file that `produce` restores into folder()
  // made the entry. Concurrent calls for one digest restore it once.
  std::shared_ptr<const vq9::http::FileBody> obtain(const std::string& hex, const std::function<fs::path()>& produce) {
    // Each pass looks for a ready entry, then for a restoration another thread has under way. With
    // neither, this caller registers its own flight before it lets go of the mutex, so later
    // callers wait for it.
    std::unique_lock lock(mu_);
    std::shared_ptr<Flight> flight;
    for (;;) {
      if (auto f = open_locked(hex)) return f;
      auto it = flights_.find(hex);
      if (it == flights_.end()) break;
      // Held by a pointer of its own, because finish() erases the map's slot before the waiter
      // wakes.
      std::shared_ptr<Flight> other = it->second;
      // A failed flight ends without a file. The waiter then goes round again and, if it finds
      // neither an entry nor a new flight, does the restoration itself.
      changed_.wait(lock, [&] { return other->done; });
      if (other->file) return other->file;  // restored, though too large to keep
    }
    flight = std::make_shared<Flight>();
    flights_[hex] = flight;
    // Released before the slow restoration, so reads of other digests go on; adopt() and finish()
    // also take this mutex themselves.
    lock.unlock();
    std::shared_ptr<const vq9::http::FileBody> file;
    try {
      file = adopt(hex, produce());
    } catch (...) {
      // The flight must be closed on failure too, or the threads waiting for it would never wake.
      finish(hex, flight, nullptr);
      throw;
    }
    finish(hex, flight, file);
    return file;
  }

  // Makes the restored file at `path` (checked against `hex`, in the same
  // file system) the entry of `hex`, or removes it when it does not fit;
  // the file opened either way.
  std::shared_ptr<const vq9::http::FileBody> adopt(const std::string& hex, const fs::path& path) {
    // Opened before it is renamed or removed, so the returned file stays readable whatever happens
    // to its name afterwards.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw vq9::FileError(errno, path.string());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error("restored object is not a file");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    auto file = std::make_shared<const vq9::http::FileBody>(fd, 0, size);
    std::lock_guard g(mu_);
    // A file above the whole limit is not stored: keeping it would push out the other entries and
    // still leave the total too high.
    if (size > limit_ || ::rename(path.c_str(), (folder() / hex).c_str()) != 0) {
      vq9::remove_quietly(path);
      return file;
    }
    // The same digest may be adopted again, for instance when equal content is uploaded twice; the
    // old size comes off so the total stays the sum of the entries.
    if (auto it = entries_.find(hex); it != entries_.end()) total_ -= it->second.size;
    entries_[hex] = Entry{size, ++clock_};
    total_ += size;
    // With a limit of 100, entries of 40 (tick 1) and 30 (tick 2) and a new one of 50, the total
    // of 120 falls to 80 when the oldest goes. The entry just added is not a candidate.
    while (total_ > limit_) {
      auto victim = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first != hex && (victim == entries_.end() || it->second.tick < victim->second.tick)) victim = it;
      if (victim == entries_.end()) break;
      erase_locked(victim);
    }
    return file;
  }

  // Objects with equal bytes share one entry, so dropping it for one key only costs the other key
  // a fresh restoration.
  void drop(const std::string& hex) {
    std::lock_guard g(mu_);
    if (auto it = entries_.find(hex); it != entries_.end()) erase_locked(it);
  }

 private:
  struct Entry {
    uint64_t size;
    // A count taken from clock_, not a time, so two uses cannot tie.
    uint64_t tick;  // last use
  };
  // A restoration in progress. Both fields are written under mu_, and shared ownership keeps them
  // readable for waiters after finish() has removed the flight from the map.
  struct Flight {
    bool done = false;
    std::shared_ptr<const vq9::http::FileBody> file;
  };

  // The caller holds mu_. A hit opens a new descriptor and marks the entry as used; nullptr means
  // the bytes must be restored.
  std::shared_ptr<const vq9::http::FileBody> open_locked(const std::string& hex) {
    auto it = entries_.find(hex);
    if (it == entries_.end()) return nullptr;
    int fd = ::open((folder() / hex).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != it->second.size) {
      // Gone or changed behind our back: restore it again.
      if (fd >= 0) ::close(fd);
      erase_locked(it);
      return nullptr;
    }
    it->second.tick = ++clock_;
    return std::make_shared<const vq9::http::FileBody>(fd, 0, it->second.size);
  }

  // Removes the cache folders beside ours that no running server holds
  // (this user's, a minute old at least: a folder just made may not be
  // locked yet).
  void sweep_abandoned() {
    std::error_code ec;
    const fs::path base = folder().parent_path();
    const std::string own = folder().filename().string();
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Only names with our prefix and exactly our length are considered, which leaves other
      // folders in the same place alone.
      if (!name.starts_with("nimbusc") || name.size() != own.size() || name == own) continue;
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
          static_cast<double>(st.st_mtim.tv_sec) > now_seconds() - 60)
        continue;
      int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      // Getting the lock proves that no running server holds the folder. LOCK_NB makes the call
      // return at once where one does, instead of waiting for that server to end.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
      ::close(fd);
    }
  }

  // The caller holds mu_. The map entry goes last, because the file name and the size are read
  // through the iterator.
  void erase_locked(std::map<std::string, Entry>::iterator it) {
    vq9::remove_quietly(folder() / it->first);
    total_ -= it->second.size;
    entries_.erase(it);
  }

  void finish(const std::string& hex, const std::shared_ptr<Flight>& flight,
              std::shared_ptr<const vq9::http::FileBody> file) {
    std::lock_guard g(mu_);
    // The result, the removal from flights_ and the wake-up happen under one lock, so a waiter
    // finds either the flight or its outcome. Waiters for different digests share changed_, hence
    // notify_all.
    flight->done = true;
    flight->file = std::move(file);
    flights_.erase(hex);
    changed_.notify_all();
  }

  const uint64_t limit_;
  vq9::TempDir dir_;
  int lock_fd_ = -1;
  // Guards the entries, the flights, the total and the tick counter.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  // Sum of the sizes in entries_; code that adds or removes an entry has to adjust it in the same
  // locked section.
  uint64_t total_ = 0;
  uint64_t clock_ = 0;
};

// ---------------------------------------------------------------------------
// Store

CloudStore::CloudStore(const std::string& root, int64_t max_encodes, uint64_t cache_bytes)
    : root_(fs::absolute(root).lexically_normal()),
      t0_(now_seconds()),
      encoders_(std::make_unique<Workers>(static_cast<size_t>(std::clamp<int64_t>(max_encodes, 1, 1024)))),
      restorers_(std::make_unique<Workers>(static_cast<size_t>(std::clamp<int64_t>(max_encodes, 1, 1024)))) {
  fs::create_directories(root_);
  std::string s = root_.string();
  // path() tests that an object's parent folder begins with the root's text. With a root of
  // "/data/" the parent of a top-level object is "/data", which would fail that test.
  if (s.size() > 1 && s.back() == '/') root_ = fs::path(s.substr(0, s.size() - 1));
  cache_ = std::make_unique<RestoreCache>(cache_bytes);
}

// Defined here because Workers and RestoreCache are complete types only in this file, and
// unique_ptr needs that to delete them.
CloudStore::~CloudStore() = default;

// Maps a key to a file under the root, or throws std::invalid_argument. Outer slashes, empty
// segments and inner "." segments fall away: "/a//./b/" becomes "a/b" below the root, with the
// suffix added to its last name.
fs::path CloudStore::path(const std::string& key, std::string_view suffix) const {
  auto bad = [] { return std::invalid_argument("invalid key"); };
  size_t b = key.find_first_not_of('/');
  if (b == std::string::npos) throw bad();
  size_t e = key.find_last_not_of('/');
  std::string k = key.substr(b, e + 1 - b);
  if (k.find('\\') != std::string::npos || k.find(':') != std::string::npos || k.find('\0') != std::string::npos)
    throw bad();
  std::vector<std::string> segs;
  size_t pos = 0;
  for (;;) {
    size_t slash = k.find('/', pos);
    std::string seg = k.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    // Refused before the path is normalised, so "a/../b" is an error and does not quietly become
    // "b".
    if (seg == "..") throw bad();
    segs.push_back(seg);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  fs::path p = root_;
  for (size_t i = 0; i + 1 < segs.size(); ++i)
    if (!segs[i].empty() && segs[i] != ".") p /= segs[i];
  p /= segs.back() + std::string(suffix);
  p = p.lexically_normal();
  auto rel = p.lexically_relative(root_);
  // Checks the finished path once more, independently of the segment rules: it must lie below the
  // root.
  if (rel.empty() || *rel.begin() == ".." || p.parent_path().string().rfind(root_.string(), 0) != 0) throw bad();
  // No symbolic link below the root may redirect the object elsewhere.
  fs::path walk = root_;
  for (const auto& part : rel) {
    walk /= part;
    struct stat st{};
    // Nothing can exist below a part that does not exist, so the walk may stop. put_spooled calls
    // path() again once it has created the missing folders.
    if (::lstat(walk.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) throw bad();
  }
  return p;
}

// A fixed set of mutexes shared by hash, so two different keys may get the same one. A thread must
// therefore not hold two key locks at once.
std::mutex& CloudStore::key_lock(const fs::path& p) {
  return key_locks_[std::hash<std::string>{}(p.string()) % key_locks_.size()];
}

void CloudStore::count(std::initializer_list<std::pair<std::string_view, int64_t>> deltas) {
  std::lock_guard g(lock_);
  for (const auto& [name, d] : deltas)
    for (size_t i = 0; i < COUNTERS.size(); ++i)
      if (name == COUNTERS[i]) counters_[i] += d;
}

std::vector<std::pair<std::string, int64_t>> CloudStore::counters() const {
  std::lock_guard g(lock_);
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t i = 0; i < COUNTERS.size(); ++i) out.emplace_back(COUNTERS[i], counters_[i]);
  return out;
}

Json CloudStore::put(const std::string& key, const std::string& data, const std::string& content_type) {
  path(key);  // an invalid key fails before anything is made
  vq9::TempDir work("nimbus");
  // put_spooled expects its input under exactly this name in the working folder.
  write_plain(work.path() / "in", data);
  return put_spooled(key, work.path(), content_type);
}

// Expects the upload as "in" inside `work`, and creates the container and its trial restoration
// beside it. Until the restoration has matched, nothing stored under the key is touched.
Json CloudStore::put_spooled(const std::string& key, const fs::path& work, const std::string& content_type) {
  const fs::path target = path(key);
  const fs::path sidecar = path(key, META_SUFFIX);
  vq9::NullSink quiet;
  const fs::path in = work / "in", out = work / "out.vq9", chk = work / "chk";
  const uint64_t orig_bytes = fs::file_size(in);
  std::string digest;
  // Compression and its check take several times the object's size: only
  // a few uploads go through them at a time, on the store's encoders.
  const std::string domain = encoders_->run([&] {
    digest = vq9::sha256_file_hex(in.string());
    vq9::AutoChoice choice = vq9::auto_select(in.string(), "query");
    vq9::CompressOptions co;
    co.preset = vq9::DEFAULT_PRESET;
    // A missing or empty delimiter from the automatic choice falls back to a comma.
    co.delimiter = choice.delimiter && !choice.delimiter->empty() ? *choice.delimiter : ",";
    co.backend = vq9::B_XZ;
    co.keep_queryable = true;
    co.quiet = true;
    vq9::compress(choice.domain, in.string(), out.string(), co, quiet);
    vq9::decompress(out.string(), chk.string(), quiet);
    // put_object recognises this failure by its text and answers 422, so the two places must
    // change together.
    if (vq9::sha256_file_hex(chk.string()) != digest) throw std::runtime_error("verify_failed");
    return choice.domain;
  });
  const uint64_t compressed_bytes = fs::file_size(out);

  Json m = Json::object();
  {
    // The container is the commit point: the old sidecar goes first, so a
    // crash at any moment leaves the old object, or the new container with
    // its sidecar missing (metadata then comes from the container itself).
    std::lock_guard g(key_lock(target));
    // The key's lock covers just the commit, not the compression. Of two uploads to one key that
    // overlap, the one that commits last stays.
    fs::create_directories(target.parent_path());
    path(key);  // the folders just made must still lie inside the root
    vq9::remove_quietly(sidecar);
    // Flushes the removal before the new container can appear, so a crash does not bring back the
    // old sidecar beside it.
    sync_folder(sidecar.parent_path());
    commit_container(out, target);
    m["key"] = key;
    m["content_type"] = content_type;
    m["orig_bytes"] = orig_bytes;
    m["compressed_bytes"] = compressed_bytes;
    m["ratio"] = ratio_of(orig_bytes, compressed_bytes);
    m["sha256"] = digest;
    m["codec"] = domain;
    m["ts"] = static_cast<int64_t>(now_seconds());
    std::string text = vq9::json_dumps(m);
    vq9::write_file_atomic(sidecar, text);
    sync_folder(sidecar.parent_path());
  }
  // The restoration just checked is what the first reads will want.
  try {
    // Moves the trial restoration into the cache. A failure is ignored because the object is
    // already committed and a later read can restore it.
    cache_->adopt(digest, chk);
  } catch (const std::exception&) {
  }
  {
    std::lock_guard g(lock_);
    // These indexes follow the order of COUNTERS, so reordering that array changes what is counted
    // here and in remove().
    counters_[0] += 1;
    counters_[4] += static_cast<int64_t>(orig_bytes);
    counters_[5] += static_cast<int64_t>(compressed_bytes);
    // Forgets the reader of the previous container, so the next query opens the new one without
    // depending on a difference in file times.
    readers_.erase(key);
  }
  return m;
}

void CloudStore::commit_container(const fs::path& container, const fs::path& target) {
  {
    int fd = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vq9::FileError(errno, container.string());
    FdGuard guard{fd};
    // The content must reach the disk before the rename, or a crash could leave the key naming a
    // file whose bytes were never written.
    if (::fsync(fd) != 0) throw vq9::FileError(errno, container.string());
  }
  // Read before the rename, since afterwards the old container can no longer be found by name.
  std::optional<std::string> old = container_digest(target);
  if (::rename(container.c_str(), target.c_str()) != 0) {
    if (errno != EXDEV) throw vq9::FileError(errno, target.string());
    // The temporary directory lies on another file system: copy beside the
    // target, then rename.
    vq9::TempFile tmp = vq9::temp_file_beside(target);
    std::FILE* f = std::fopen(container.c_str(), "rb");
    if (!f) throw vq9::FileError(errno, container.string());
    std::string piece(1 << 20, '\0');
    size_t n;
    while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) tmp.write(std::string_view(piece.data(), n));
    // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
    // before the file is closed.
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) throw vq9::FileError(EIO, container.string());
    tmp.sync_and_close();
    tmp.commit_to(target);
  }
  sync_folder(target.parent_path());
  // Equal digests mean the same bytes were uploaded again, and their restoration is still good, so
  // it stays.
  if (old && old != container_digest(target)) cache_->drop(*old);
}

// Gives the restored object as an open file together with its digest, size and time. The container
// is opened first, and its size, time and trailer come from that one descriptor, so they belong to
// the same file.
std::optional<Restored> CloudStore::open(const std::string& key) {
  const fs::path p = path(key);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing name, a key whose parent is a file, and a symbolic link (ELOOP, from O_NOFOLLOW)
    // mean that there is no such object; other errors are thrown.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw vq9::FileError(errno, p.string());
  }
  FdGuard guard{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw vq9::FileError(errno, p.string());
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  Restored r;
  r.container_bytes = static_cast<uint64_t>(st.st_size);
  r.mtime = st.st_mtim.tv_sec;
  // Restores the container held open here (the file found above, even if
  // the key is replaced or deleted meanwhile) into a new file of the cache's
  // folder; the restoration checks the bytes against the trailer.
  auto restore_on_worker = [&](const std::optional<std::string>& digest) {
    vq9::NullSink quiet;
    // Made inside the cache's folder so that adopt() can take it over with a rename within one
    // file system.
    vq9::TempFile made(".part", cache_->folder(), digest.value_or("untrailed") + ".");
    // Through the descriptor where /proc allows it, else by name; then the
    // file may have been replaced meanwhile, so the bytes must match the
    // digest read from the descriptor.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    const bool by_name = ::access(by_fd.c_str(), R_OK) != 0;
    vq9::decompress(by_name ? p.string() : by_fd, made.path().string(), quiet);
    if (by_name && digest && vq9::sha256_file_hex(made.path().string()) != *digest)
      throw std::runtime_error("object replaced while it was read");
    struct stat ms{};
    if (::lstat(made.path().c_str(), &ms) != 0 || !S_ISREG(ms.st_mode))
      throw std::runtime_error("stored object did not restore to a file");
    return made.release();
  };
  auto restore = [&](const std::optional<std::string>& digest) {
    // Reads have a pool apart from the uploads' encoders, so a queue of long compressions does not
    // hold them up.
    return restorers_->run([&] { return restore_on_worker(digest); });
  };
  if (auto digest = trailer_digest(fd, r.container_bytes)) {
    r.sha256 = *digest;
    // The lambda runs only when the cache has no entry for this digest and no other thread is
    // restoring it.
    r.file = cache_->obtain(*digest, [&] { return restore(digest); });
  } else {
    // Nothing names these bytes: restored for this read alone.
    fs::path made = restore(std::nullopt);
    r.sha256 = vq9::sha256_file_hex(made.string());
    int ofd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Saved at once, because removing the file on the next line may change errno.
    int err = errno;
    // The name goes as soon as the file is open: the descriptor keeps the bytes readable, and the
    // space is freed when the last descriptor closes.
    vq9::remove_quietly(made);
    if (ofd < 0) throw vq9::FileError(err, made.string());
    struct stat os{};
    ::fstat(ofd, &os);
    r.file = std::make_shared<const vq9::http::FileBody>(ofd, 0, static_cast<uint64_t>(os.st_size));
  }
  r.size = r.file->length();
  return r;
}

std::string CloudStore::upload_sha256(const fs::path& file) {
  // Hashing a large upload takes a turn on the encoders, so it falls under the same bound as the
  // compressions.
  return encoders_->run([&] { return vq9::sha256_file_hex(file.string()); });
}

std::optional<std::string> CloudStore::get(const std::string& key) {
  auto r = open(key);
  if (!r) return std::nullopt;
  // Holds the whole object in memory, unlike get_object, which hands the open file to the server.
  std::string data(r->size, '\0');
  uint64_t done = 0;
  while (done < r->size) {
    // Reads by position: callers that waited for the same restoration can share one descriptor,
    // and a common offset would mix up their reads.
    ssize_t n = ::pread(r->file->fd(), data.data() + done, r->size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw vq9::FileError(n < 0 ? errno : EIO, path(key).string());
    done += static_cast<uint64_t>(n);
  }
  return data;
}

// Returns the sidecar as it was written when it parses to an object. Otherwise the values are
// worked out from the container, and "codec", "ratio" and "ts" are then absent.
std::optional<Json> CloudStore::meta(const std::string& key) {
  try {
    vq9::Bytes b = vq9::read_file(path(key, META_SUFFIX));
    Json j = Json::parse(std::string(b));
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  // This may restore the whole object just to learn its size, which is the price of a missing
  // sidecar.
  auto r = open(key);
  if (!r) return std::nullopt;
  Json m = Json::object();
  m["key"] = key;
  m["content_type"] = "application/octet-stream";
  m["orig_bytes"] = r->size;
  m["compressed_bytes"] = r->container_bytes;
  m["sha256"] = r->sha256;
  return m;
}

// True only when the container itself was unlinked. An invalid key or another failure gives false,
// since nothing may be thrown from here.
bool CloudStore::remove(const std::string& key) noexcept {
  bool removed = false;
  try {
    const fs::path p = path(key);
    std::lock_guard g(key_lock(p));
    // Taken before the unlink, because the digest is needed afterwards to find the cached
    // restoration.
    std::optional<std::string> digest = container_digest(p);
    removed = ::unlink(p.c_str()) == 0;
    vq9::remove_quietly(path(key, META_SUFFIX));
    // The restored bytes of a deleted object do not stay behind.
    if (removed && digest) cache_->drop(*digest);
  } catch (const std::exception&) {
  }
  std::lock_guard g(lock_);
  readers_.erase(key);
  if (removed) counters_[2] += 1;
  return removed;
}

std::vector<std::string> CloudStore::list_keys(std::string_view prefix) const {
  std::vector<std::string> keys;
  std::error_code ec;
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Symbolic links are left out to match path(), which refuses a key that passes through one.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    if (!name.ends_with(VQ9_SUFFIX)) continue;
    std::string rel = it->path().lexically_relative(root_).generic_string();
    // The key is the path relative to the root without the container suffix, so a container in a
    // subfolder keeps its slashes in the key.
    std::string k = rel.substr(0, rel.size() - VQ9_SUFFIX.size());
    if (k.starts_with(prefix)) keys.push_back(std::move(k));
  }
  // Directory order is arbitrary. Sorting gives a stable answer, and list() cuts the first names
  // from it.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Gives an empty entry when the object is missing or cannot be queried, so callers test `reader`
// before they use it.
portico::ReaderEntry CloudStore::reader_for(const std::string& key) {
  const fs::path p = path(key);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  {
    std::lock_guard g(lock_);
    auto it = readers_.find(key);
    // A remembered reader counts only while the file's time is the one it was opened at.
    if (it != readers_.end() && it->second.mtime == mtime) return it->second.entry;
  }
  std::shared_ptr<const lectern::Lectern> reader;
  try {
    // Opened without lock_, so a slow open does not block counters or other readers. Two threads
    // may both open one object, and the entry stored last stays.
    reader = std::make_shared<const lectern::Lectern>(p.string());
  } catch (const lectern::NotQueryable&) {
    return {};
  }
  portico::ReaderEntry e{reader, reader->column_names()};
  std::lock_guard g(lock_);
  readers_[key] = Memo{mtime, e};
  return e;
}

// ---------------------------------------------------------------------------
// SQL

Json CloudService::run_sql(const std::string& text) {
  // The conditions are used twice: first loosened into bounds that let the scan skip data, then
  // applied exactly to the rows that come back.
  SqlQuery q = parse_sql(text);
  portico::ReaderEntry entry = store_.reader_for(q.object);
  if (!entry.reader) throw SqlError("object " + vq9::repr_str(q.object) + " not found or not queryable");
  const lectern::Lectern& reader = *entry.reader;
  const std::vector<std::string> names = entry.names.value_or(std::vector<std::string>{});
  std::map<std::string, int64_t> index;
  // When a column name occurs more than once, its last position wins.
  for (size_t i = 0; i < names.size(); ++i) index[names[i]] = static_cast<int64_t>(i);
  // The names from the reader entry are tried first, then the reader's own resolution. An unknown
  // column becomes an SqlError, which sql() answers with 400.
  auto resolve = [&](const std::string& col) -> int64_t {
    if (auto it = index.find(col); it != index.end()) return it->second;
    try {
      return reader.resolve(col);
    } catch (const std::out_of_range&) {
      throw SqlError("unknown column " + vq9::repr_str(col));
    }
  };
  std::vector<int64_t> cond_cols;
  for (const auto& c : q.where) cond_cols.push_back(resolve(c.column));

  // Per column the tightest inclusive bounds; a text bound replaces.
  auto is_num = [](const Literal& v) { return !std::holds_alternative<std::string>(v); };
  auto num = [](const Literal& v) {
    return std::holds_alternative<int64_t>(v) ? static_cast<double>(std::get<int64_t>(v)) : std::get<double>(v);
  };
  // Keeps the columns in the order the conditions first name them, which the map, sorted by index,
  // would lose.
  std::vector<int64_t> order;
  std::map<int64_t, std::pair<std::optional<Literal>, std::optional<Literal>>> bounds;
  for (size_t i = 0; i < q.where.size(); ++i) {
    if (!bounds.count(cond_cols[i])) order.push_back(cond_cols[i]);
    auto it = bounds.try_emplace(cond_cols[i]).first;
    const Condition& c = q.where[i];
    auto tighten = [&](std::optional<Literal>& bound, bool lower) {
      // "a > 3" with "a >= 5" leaves 5 as the lower bound. Numbers and text have no common order
      // here, so in a mix the later condition replaces the earlier; either one is a real
      // condition, so no matching row is lost.
      if (!bound || !is_num(*bound) || !is_num(c.value) || (lower ? num(c.value) > num(*bound) : num(c.value) < num(*bound)))
        bound = c.value;
    };
    // Strict comparisons also become inclusive bounds: "a > 3" lets a cell of 3 through the scan,
    // and exact_ok removes it later. An equality sets both sides.
    if (c.op == "=" || c.op == ">" || c.op == ">=") tighten(it->second.first, true);
    if (c.op == "=" || c.op == "<" || c.op == "<=") tighten(it->second.second, false);
  }
  auto bound = [](const std::optional<Literal>& v) -> vq9::Bound {
    if (!v) return std::monostate{};
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    if (auto* i = std::get_if<int64_t>(&*v)) return *i;
    return std::get<double>(*v);
  };
  vq9::PredicateMap where;
  for (int64_t col : order) {
    const auto& [lo, hi] = bounds[col];
    // The same text on both sides can only come from an equality or an equivalent pair, so an
    // exact-match predicate serves.
    if (lo && hi && std::holds_alternative<std::string>(*lo) && std::holds_alternative<std::string>(*hi) &&
        std::get<std::string>(*lo) == std::get<std::string>(*hi))
      where.set(col, vq9::Predicate::equal(std::get<std::string>(*lo)));
    else
      // Numeric equality stays an inclusive range, so cells such as 5.0 or
      // 005 reach the exact filter.
      where.set(col, vq9::Predicate::range(bound(lo), bound(hi)));
  }

  std::vector<int64_t> projection;
  if (!q.select) {
    Json schema = reader.schema();
    // The column count comes from the schema; if it is missing or not an integer, the projection
    // stays empty.
    int64_t ncols = schema.value("columns", Json(0)).is_number_integer() ? schema["columns"].get<int64_t>() : 0;
    for (int64_t i = 0; i < ncols; ++i) projection.push_back(i);
  } else {
    for (const auto& s : *q.select) projection.push_back(resolve(s));
  }
  // The scan must also fetch columns that are only filtered on. Sorting and removing duplicates
  // lets position() find a cell by binary search: projection 5, 2 with a condition on 2 needs {2,
  // 5}, and column 5 sits at position 1.
  std::vector<int64_t> needed = projection;
  needed.insert(needed.end(), cond_cols.begin(), cond_cols.end());
  std::sort(needed.begin(), needed.end());
  needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
  auto position = [&](int64_t c) { return std::lower_bound(needed.begin(), needed.end(), c) - needed.begin(); };

  vq9::QueryResult res;
  try {
    res = reader.scan(where, needed);
  } catch (const vq9::VQ9Error&) {
    throw;
  } catch (const std::exception& e) {
    // Turns other failures of the scan into an SqlError that carries the kind and message, so the
    // client sees them.
    throw SqlError("query error: " + vq9::error_kind_name(e) + ": " + e.what());
  }
  int64_t cap = options_.limits.max_sql_rows;
  // LIMIT can lower the server's own cap but not raise it: 100000 with LIMIT 10 gives 10.
  if (q.limit) cap = std::min(cap, *q.limit);
  Json rows = Json::array();
  // The cap counts rows that passed the exact filter, not rows scanned.
  for (size_t r = 0; r < res.rows.size() && static_cast<int64_t>(rows.size()) < cap; ++r) {
    const vq9::Row& row = res.rows.row(r);
    bool ok = true;
    for (size_t i = 0; ok && i < q.where.size(); ++i) {
      const auto& cell = row[static_cast<size_t>(position(cond_cols[i]))];
      // A missing cell is compared as empty text, while in the answer below it appears as JSON
      // null.
      ok = exact_ok(cell.value_or(""), q.where[i].op, q.where[i].value);
    }
    if (!ok) continue;
    Json out = Json::array();
    for (int64_t c : projection) {
      const auto& cell = row[static_cast<size_t>(position(c))];
      out.push_back(cell ? Json(portico::csv_cell(*cell)) : Json());
    }
    rows.push_back(std::move(out));
  }
  Json labels = Json::array();
  // A column without a known name is labelled by its index, for example "c7".
  for (int64_t c : projection)
    labels.push_back(c >= 0 && static_cast<size_t>(c) < names.size() ? names[static_cast<size_t>(c)] : "c" + std::to_string(c));
  auto stat = [&](const char* k) -> int64_t {
    // A statistic that is absent or not an integer counts as 0, so the counters can still be
    // updated.
    auto it = res.stats.find(k);
    return it != res.stats.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  int64_t n = static_cast<int64_t>(rows.size());
  store_.count({{"sql", 1}, {"sql_rows", n}, {"sql_bytes_read", stat("bytes_read")},
                {"sql_block_bytes", stat("total_block_bytes")}});
  Json answer = Json::object();
  answer["columns"] = std::move(labels);
  answer["rows"] = std::move(rows);
  answer["row_count"] = n;
  answer["object"] = q.object;
  answer["stats"] = res.stats;
  return answer;
}

// ---------------------------------------------------------------------------
// Service

CloudService::CloudService(const std::string& root, ServiceOptions options)
    : options_((options.access_key.empty() != options.secret_key.empty())
                   ? throw std::invalid_argument("access_key and secret_key must be set together")
                   : std::move(options)),
      store_(root, options_.limits.max_encodes, options_.limits.cache_bytes) {
  // Without keys verifier_ stays empty: route() then skips signature checks, and start() accepts
  // only loopback hosts.
  if (!options_.access_key.empty()) {
    portico::SigV4Options so;
    so.region = options_.region;
    so.now = options_.now;
    verifier_.emplace(options_.access_key, options_.secret_key, so);
  }
}

// The server's callbacks hold `this`, so it is stopped before the members are destroyed.
CloudService::~CloudService() { stop(); }

std::string CloudService::start() {
  if (server_) throw std::logic_error("service already started");
  const std::string& h = options_.host;
  if (h != "127.0.0.1" && h != "localhost" && h != "::1" && !verifier_)
    throw std::runtime_error("refusing to bind non-loopback host without credentials");
  vq9::http::ServerOptions so;
  so.host = h;
  so.port = options_.port;
  so.server_name = "vq9-nimbus";
  // The server has one cap for both kinds of body, so it takes the larger; admit() and handle()
  // apply the limit of the method itself.
  so.max_body_bytes = std::max<uint64_t>(options_.limits.max_put_body, MAX_SQL_BODY);
  so.errors = options_.errors;
  auto server = std::make_unique<vq9::http::Server>(
      so, [this](Request& r) { return handle(r); }, [this](const Request& r) { return admit(r); },
      [](Request& r) { spool(r); });
  port_ = server->start();
  // Kept only after a successful start, so a failed one can be tried again.
  server_ = std::move(server);
  return "http://" + h + ":" + std::to_string(port_);
}

void CloudService::stop() {
  if (server_) server_->stop();
}

// Decides from the method and headers alone: a response refuses the request, and nothing lets it
// go on.
std::optional<Response> CloudService::admit(const Request& req) {
  const std::string& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "DELETE") return std::nullopt;
  if (m != "PUT" && m != "POST") return vq9::http::error_page(501, "Unsupported method (" + vq9::repr_str(m) + ")");
  const uint64_t limit = m == "PUT" ? options_.limits.max_put_body : MAX_SQL_BODY;
  // A body sent without Content-Length counts as 0 here and passes; handle() measures it once it
  // has been read.
  int64_t length = 0;
  if (auto cl = req.header("Content-Length"); cl && !cl->empty()) {
    try {
      length = floe::parse_int_text(*cl);
    } catch (const std::invalid_argument&) {
      return xml_answer(400, "InvalidArgument", "content-length");
    }
  }
  // The sign is tested first, because a negative length cast to unsigned would turn into a huge
  // one.
  if (length < 0 || static_cast<uint64_t>(length) > limit) return xml_answer(413, "EntityTooLarge", "body");
  return std::nullopt;
}

namespace {
// Either header is enough. spool() and put_object() both ask this, and they must agree because the
// answer decides the name of the body's file.
bool framed_upload(const Request& req) {
  return req.header("x-amz-content-sha256").value_or("").starts_with("STREAMING-") ||
         req.header("Content-Encoding").value_or("").find("aws-chunked") != std::string::npos;
}
}  // namespace

void CloudService::spool(Request& req) {
  // An upload goes to the working folder that compresses it, never into
  // memory; the folder goes with the request, whatever its end.
  if (req.method != "PUT") return;
  auto work = std::make_shared<vq9::TempDir>("nimbus");
  // A plain body is written straight to the "in" that put_spooled reads. A framed one goes beside
  // it, and put_object later unwraps it into "in".
  req.body_path = (work->path() / (framed_upload(req) ? "framed" : "in")).string();
  // Shared ownership ties the folder to the request, so it is still there while put_object works
  // in it.
  req.body_keep = work;
}

Response CloudService::handle(Request& req) {
  Response r;
  // A chunked body was read within the server's overall cap; hold it to the
  // method's own limit here.
  const uint64_t limit = req.method == "PUT" ? options_.limits.max_put_body : MAX_SQL_BODY;
  // An upload that was spooled is measured on disk, any other body in memory.
  const uint64_t size = req.body_path.empty() ? req.body.size() : fs::file_size(req.body_path);
  if ((req.method == "PUT" || req.method == "POST") && size > limit)
    r = xml_answer(413, "EntityTooLarge", "body");
  else
    r = route(req);
  // Covers answers whose builder did not set the flag, such as the 413 above.
  if (req.method == "HEAD") r.include_body = false;
  // Nothing here consumes a body sent with these methods. Closing the connection keeps its bytes
  // from being taken for the next request.
  if (req.method != "PUT" && req.method != "POST" && req.announces_body()) r.close = true;
  return r;
}

Response CloudService::sql(const Request& req) {
  if (!options_.sql_token.empty()) {
    std::string given;
    for (const auto& [n, v] : req.headers)
      if (n.size() == 13 && std::equal(n.begin(), n.end(), "authorization",
                                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        given = v;
        break;
      }
    bool ascii = std::all_of(given.begin(), given.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The comparison takes the same time wherever the texts differ, so timing does not show how
    // much of a guessed token was right.
    if (!ascii || !vq9::equal_constant_time(given, "Bearer " + options_.sql_token))
      return json_answer(401, Json{{"error", "missing or invalid bearer token"}});
  }
  auto body = parse_json(req.body);
  if (!body || !body->is_object() || !body->contains("sql") || !(*body)["sql"].is_string())
    return json_answer(400, Json{{"error", "body must be {\"sql\": \"...\"}"}});
  try {
    return json_answer(200, run_sql((*body)["sql"].get<std::string>()));
  } catch (const SqlError& e) {
    // The texts of SqlError are meant for the client; other exceptions get a fixed message, so
    // internal details stay out of the answer.
    return json_answer(400, Json{{"error", e.what()}});
  } catch (const std::exception&) {
    return json_answer(500, Json{{"error", "internal error"}});
  }
}

// aws-chunked framing: "<hex size>[;chunk-signature=<sig>]\r\n<bytes>\r\n"
// repeated, ended by a chunk of size 0 and optional trailers. The decoded
// length must equal x-amz-decoded-content-length; with credentials, signed
// chunks must carry the right signature chain.
bool CloudService::unframe(const Request& req, std::istream& in, std::ostream& out, std::string& refusal) const {
  auto declared = req.header("x-amz-decoded-content-length");
  if (!declared) {
    refusal = "x-amz-decoded-content-length";
    return false;
  }
  // -1 stands for an unreadable length and is refused by the check at the end.
  int64_t want_total = -1;
  try {
    want_total = floe::parse_int_text(*declared);
  } catch (const std::invalid_argument&) {
  }
  const std::string mode = req.header("x-amz-content-sha256").value_or("");
  const bool signed_chunks = mode.starts_with("STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  std::string prev, scope_date, scope, amz_date;
  if (signed_chunks && verifier_) {
    std::string auth = req.header("Authorization").value_or("");
    size_t s = auth.find("Signature=");
    size_t c = auth.find("Credential=");
    amz_date = req.header("x-amz-date").value_or("");
    if (s == std::string::npos || c == std::string::npos) {
      refusal = "chunk signature";
      return false;
    }
    // The chain starts from the signature of the request itself, 64 characters after "Signature="
    // (10 characters); each chunk then signs over the one before it.
    prev = auth.substr(s + 10, 64);
    // Skips the 11 characters of "Credential=" and reads to the next comma. In
    // "<id>/<date>/<region>/s3/aws4_request" the scope is what follows the first slash, and its
    // first part is the date.
    std::string cred = auth.substr(c + 11, auth.find(',', c) - c - 11);
    size_t slash = cred.find('/');
    scope = slash == std::string::npos ? "" : cred.substr(slash + 1);
    scope_date = scope.substr(0, scope.find('/'));
  }
  // True when the framing goes on with exactly `want`.
  auto expect_text = [&](std::string_view want) {
    std::string got(want.size(), '\0');
    return static_cast<bool>(in.read(got.data(), static_cast<std::streamsize>(got.size()))) && got == want;
  };
  uint64_t written = 0;
  std::string piece(1 << 20, '\0');
  for (;;) {
    // The chunk's head line; a sane one is short.
    std::string head;
    char ch;
    bool eol = false;
    // Stops at 4096 characters, so a body without line ends cannot grow the head without bound.
    while (head.size() < 4096 && in.get(ch)) {
      if (ch == '\r') {
        eol = in.get(ch) && ch == '\n';
        break;
      }
      head += ch;
    }
    if (!eol) {
      // A body may end here without a chunk of size 0; whether it was complete is then settled by
      // the length check after the loop.
      if (head.empty() && !in) break;  // the body ended between chunks
      refusal = "chunk framing";
      return false;
    }
    std::string size_text = head.substr(0, head.find(';'));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
    // The whole text must be hexadecimal: "1a" gives 26, while "1g" stops the parser early and is
    // refused.
    if (ec != std::errc() || p != size_text.data() + size_text.size() || size_text.empty()) {
      refusal = "chunk framing";
      return false;
    }
    vq9::Sha256 chunk_hash;
    // Copies in pieces of at most 1 MiB, so the size a chunk declares does not decide how much
    // memory is used.
    for (uint64_t left = n; left > 0;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      if (!in.read(piece.data(), static_cast<std::streamsize>(want))) {
        refusal = "incomplete body";
        return false;
      }
      std::string_view data(piece.data(), want);
      if (signed_chunks && verifier_) chunk_hash.update(data);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      left -= want;
    }
    if (signed_chunks && verifier_) {
      size_t sp = head.find(";chunk-signature=");
      std::string sig = sp == std::string::npos ? "" : head.substr(sp + 17);
      // Contains the previous signature, so chunks cannot be swapped or left out without breaking
      // the chain. The empty hash in the middle is a fixed part of the format.
      std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + amz_date + "\n" + scope + "\n" + prev + "\n" +
                            vq9::sha256_hex(vq9::BytesView()) + "\n" + vq9::to_hex(chunk_hash.digest());
      std::string expect = portico::sigv4_signature(options_.secret_key, scope_date, options_.region, "s3", to_sign);
      // By now the chunk's bytes are already in `out`, so a caller that gets false must discard
      // the output.
      if (!vq9::equal_constant_time(sig, expect)) {
        refusal = "chunk signature";
        return false;
      }
      prev = sig;
    }
    written += n;
    // Comes after the signature check, so the closing chunk of size 0 is verified too. Trailers
    // behind it are not read.
    if (n == 0) break;
    if (!expect_text("\r\n")) {
      refusal = "chunk framing";
      return false;
    }
  }
  // Brings a failed write to light here, before the length is judged; it is a server error and not
  // the client's.
  if (!out.flush()) throw std::runtime_error("cannot write the unframed body");
  if (want_total < 0 || static_cast<uint64_t>(want_total) != written) {
    refusal = "incomplete body";
    return false;
  }
  return true;
}

Response CloudService::put_object(const std::string& key, Request& req) {
  std::string ctype = req.header("Content-Type").value_or("application/octet-stream");
  std::string refusal;
  bool ok = true;
  std::optional<fs::path> work;
  // The folder spool() made for this request. Without a spooled body the object is taken from
  // memory.
  if (!req.body_path.empty()) work = fs::path(req.body_path).parent_path();
  if (framed_upload(req)) {
    if (work) {
      std::ifstream in(req.body_path, std::ios::binary);
      std::ofstream out(*work / "in", std::ios::binary | std::ios::trunc);
      // Both streams close at the end of this block, before put_spooled reads the unwrapped file.
      ok = in && out && unframe(req, in, out, refusal);
      // The framed copy is no longer needed, and removing it frees its space before the
      // compression starts.
      vq9::remove_quietly(req.body_path);
    } else {
      std::istringstream in(req.body);
      std::ostringstream out;
      ok = unframe(req, in, out, refusal);
      req.body = out.str();
    }
    if (!ok) return xml_answer(400, "IncompleteBody", refusal.empty() ? "chunk framing" : refusal);
  }
  Json m;
  try {
    m = work ? store_.put_spooled(key, *work, ctype) : store_.put(key, req.body, ctype);
  } catch (const vq9::Refusal&) {
    return xml_answer(422, "VerifyFailed", "compressed object failed byte-exact verification");
  } catch (const std::invalid_argument&) {
    return xml_answer(403, "AccessDenied", "invalid key");
  } catch (const std::runtime_error& e) {
    // Only the failed check becomes a 422; other runtime errors go on to the caller.
    if (std::string_view(e.what()) != "verify_failed") throw;
    return xml_answer(422, "VerifyFailed", "compressed object failed byte-exact verification");
  }
  // The ETag is the first 32 hex digits of the SHA-256. get_object and list cut the digest the
  // same way, so the tags for equal content agree.
  std::string sha = m["sha256"].get<std::string>();
  return reply(200, "", "application/xml",
               {{"ETag", "\"" + sha.substr(0, 32) + "\""},
                {"x-vq9-codec", m["codec"].get<std::string>()},
                {"x-vq9-original-bytes", std::to_string(m["orig_bytes"].get<uint64_t>())},
                {"x-vq9-compressed-bytes", std::to_string(m["compressed_bytes"].get<uint64_t>())},
                {"x-vq9-ratio", vq9::json_dumps(m["ratio"])}});
}

Response CloudService::get_object(const std::string& key, const Request& req, bool include_body) {
  auto obj = store_.open(key);
  if (!obj) return xml_answer(404, "NoSuchKey", key, include_body);
  const uint64_t total = obj->size;
  std::optional<floe::ByteSpan> span;
  try {
    auto range = req.header("Range");
    span = floe::parse_byte_range(range ? std::optional<std::string_view>(*range) : std::nullopt, total);
  } catch (const floe::RangeNotSatisfiable&) {
    return reply(416, portico::xml_error("InvalidRange", "unsatisfiable"), "application/xml",
                 {{"Content-Range", "bytes */" + std::to_string(total)}}, include_body);
  } catch (const std::invalid_argument&) {
    return xml_answer(400, "InvalidRange", "malformed Range", include_body);
  }
  // Counts what the answer covers: the range if there is one, else the whole object. For HEAD the
  // same number is counted.
  uint64_t n = span ? span->length() : total;
  store_.count({{"gets", 1}, {"bytes_served", static_cast<int64_t>(n)}});
  // The content type of the upload, from a sidecar that belongs to the
  // container being served.
  std::string ctype = "application/octet-stream";
  try {
    Json m = Json::parse(std::string(vq9::read_file(store_.path(key, META_SUFFIX))));
    // After a replacement the sidecar may describe another container. Its digest then differs from
    // the one being served, and the general type stays.
    if (m.is_object() && m.value("sha256", Json()) == obj->sha256 && m.contains("content_type") &&
        m["content_type"].is_string())
      ctype = m["content_type"].get<std::string>();
  } catch (const std::exception&) {
  }
  std::vector<std::pair<std::string, std::string>> h = {{"ETag", "\"" + obj->sha256.substr(0, 32) + "\""},
                                                        {"Accept-Ranges", "bytes"},
                                                        {"x-vq9-compressed-bytes", std::to_string(obj->container_bytes)}};
  // S3 clients that copy objects (the aws command) need the time of the write.
  h.emplace_back("Last-Modified", vq9::http::http_date(obj->mtime));
  if (span)
    h.emplace_back("Content-Range",
                   "bytes " + std::to_string(span->start) + "-" + std::to_string(span->end) + "/" + std::to_string(total));
  Response r = reply(span ? 206 : 200, "", ctype, std::move(h), include_body);
  if (!span) {
    r.file = obj->file;
  } else {
    // The range needs a FileBody with its own offset and length; duplicating the descriptor lets
    // the two objects each hold one of their own.
    int fd = ::dup(obj->file->fd());
    if (fd < 0) throw vq9::FileError(errno, key);
    r.file = std::make_shared<const vq9::http::FileBody>(fd, span->start, n);
  }
  return r;
}

Response CloudService::list(const std::map<std::string, std::string>& q, bool include_body) {
  if (q.count("location"))
    return reply(200,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"" + std::string(portico::kS3Namespace) +
                     "\">" + options_.region + "</LocationConstraint>",
                 "application/xml", {}, include_body);
  // route() leaves query values encoded, so the prefix is decoded here before it is compared with
  // keys.
  std::string prefix = q.count("prefix") ? portico::percent_decode(q.at("prefix")) : "";
  int64_t limit = 1000;
  if (auto it = q.find("max-keys"); it != q.end()) {
    try {
      limit = floe::parse_int_text(it->second);
    } catch (const std::invalid_argument&) {
      return xml_answer(400, "InvalidArgument", "max-keys", include_body);
    }
  }
  // A larger request is cut to 1000, and a negative one gives an empty listing.
  limit = std::clamp<int64_t>(limit, 0, 1000);
  std::vector<std::string> keys = store_.list_keys(prefix);
  size_t shown = std::min<size_t>(keys.size(), static_cast<size_t>(limit));
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"" + std::string(portico::kS3Namespace) +
                    "\">\n<Name>" + portico::xml_escape(options_.bucket) + "</Name>\n<Prefix>" +
                    portico::xml_escape(prefix) + "</Prefix>\n<KeyCount>" + std::to_string(shown) +
                    "</KeyCount><MaxKeys>" + std::to_string(limit) + "</MaxKeys>\n<IsTruncated>" +
                    (keys.size() > shown ? "true" : "false") + "</IsTruncated>\n";
  for (size_t i = 0; i < shown; ++i) {
    // An object deleted since the listing was taken has no metadata and appears with size 0 and an
    // empty tag. One without a sidecar is restored to find its values.
    Json m = store_.meta(keys[i]).value_or(Json::object());
    std::string sha = m.contains("sha256") && m["sha256"].is_string() ? m["sha256"].get<std::string>().substr(0, 32) : "";
    std::string size = m.contains("orig_bytes") ? vq9::json_dumps(m["orig_bytes"]) : "0";
    // The aws command's listings (s3 ls, s3 sync) need each object's time.
    struct stat st{};
    std::string when;
    // If the file has gone meanwhile, the time is left out and the listing goes on.
    if (::stat(store_.path(keys[i]).c_str(), &st) == 0)
      when = "<LastModified>" + portico::utc_listing_time(static_cast<double>(st.st_mtim.tv_sec)) + "</LastModified>";
    doc += "<Contents><Key>" + portico::xml_escape(keys[i]) + "</Key>" + when + "<ETag>&quot;" + sha + "&quot;</ETag><Size>" + size +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>\n";
  }
  doc += "</ListBucketResult>";
  return reply(200, std::move(doc), "application/xml", {}, include_body);
}

// The order of the checks matters: the statistics page and /sql have their own access rules and
// are settled before the signature check, which covers the object requests below it.
Response CloudService::route(Request& req) {
  const std::string method = req.method;
  const bool include_body = method != "HEAD";
  std::string_view path = req.path();
  std::string_view query = req.query();

  if (path.starts_with("/_vq9/")) {
    if (!portico::is_loopback_peer(req)) return xml_answer(403, "AccessDenied", "ticker is loopback-only", include_body);
    if (path != "/_vq9/stats") return xml_answer(404, "NoSuchKey", path, include_body);
    Json doc = Json::object();
    for (const auto& [k, v] : store_.counters()) doc[k] = v;
    doc["objects"] = store_.list_keys().size();
    doc["uptime_s"] = static_cast<int64_t>(now_seconds() - store_.t0());
    int64_t saved = doc["sql_block_bytes"].get<int64_t>() - doc["sql_bytes_read"].get<int64_t>();
    // Bytes the scans did not have to read: 1000 block bytes with 300 read give 700. It is held at
    // 0 when more was read than the blocks contain.
    doc["pushdown_bytes_saved"] = std::max<int64_t>(saved, 0);
    return json_answer(200, doc, include_body);
  }
  if (path == "/sql") {
    if (method != "POST") return json_answer(405, Json{{"error", "POST /sql"}}, include_body);
    return sql(req);
  }
  if (verifier_) {
    portico::HeaderMap headers;
    for (const auto& [n, v] : req.headers) {
      std::string lower = n;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // Names are lowered for the lookups below; when a header is repeated, its last value stays.
      headers[lower] = v;
    }
    portico::Verdict v = verifier_->verify(method, path, query, headers);
    if (!v.ok) return xml_answer(403, "AccessDenied", v.reason, include_body);
    auto claim = headers.find("x-amz-content-sha256");
    std::string c = claim == headers.end() ? "UNSIGNED-PAYLOAD" : claim->second;
    bool skip = c == "UNSIGNED-PAYLOAD" || c.empty() || c.starts_with("STREAMING-");
    // The signature covers the hash the client claims, so the body must still be compared with
    // that claim. Streaming uploads are checked chunk by chunk in unframe() instead.
    if (!skip && c != (req.body_path.empty() ? vq9::sha256_hex(req.body) : store_.upload_sha256(req.body_path)))
      return xml_answer(403, "AccessDenied", "payload hash mismatch", include_body);
  }
  // The signature was checked on the path as sent, so decoding waits until here. It comes before
  // the split, so "/b/a%2Fc.csv" gives bucket "b" and key "a/c.csv".
  std::string decoded = portico::percent_decode(path);
  std::string_view rest = decoded;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  size_t slash = rest.find('/');
  std::string bucket(slash == std::string_view::npos ? rest : rest.substr(0, slash));
  std::string key(slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1));
  if (bucket != options_.bucket) return xml_answer(404, "NoSuchBucket", bucket, include_body);
  std::map<std::string, std::string> q;
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      // A name without "=" gets an empty value, so flags such as "select" can be tested with
      // count(). A repeated name keeps its last value.
      q[std::string(piece.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (key.empty()) return list(q, include_body);
  try {
    // Called only for its checks: an invalid key gets its 403 here, before any of the operations
    // below.
    store_.path(key);
  } catch (const std::invalid_argument&) {
    return xml_answer(403, "AccessDenied", "invalid key", include_body);
  }
  if (method == "POST" && q.count("select")) {
    portico::ReaderEntry entry = store_.reader_for(key);
    if (!entry.reader) return json_answer(409, Json{{"error", "object is not a queryable VQ-9"}});
    auto body = parse_json(req.body);
    if (!body) return xml_answer(400, "MalformedJSON", "select body");
    if (!body->is_object()) return json_answer(400, Json{{"error", "bad request: select body must be an object"}});
    auto [status, answer] = portico::select_in(entry, *body, options_.limits.max_sql_rows);
    return json_answer(status, answer);
  }
  if (method == "PUT") {
    // Checked before put_object, because otherwise a single part would be stored as if it were the
    // whole object.
    if (q.count("uploads") || q.count("uploadId") || q.count("partNumber"))
      return xml_answer(501, "NotImplemented", "multipart upload is not supported; upload the object in one PUT");
    return put_object(key, req);
  }
  if (method == "DELETE") {
    // The result is not used: deleting a key that does not exist also answers 204, as S3 does.
    store_.remove(key);
    return reply(204, "");
  }
  if (method == "GET" || method == "HEAD") return get_object(key, req, include_body);
  if (method == "POST" && q.count("uploads"))
    return xml_answer(501, "NotImplemented", "multipart upload is not supported; upload the object in one PUT");
  return xml_answer(405, "MethodNotAllowed", method);
}

}  // namespace nimbus
