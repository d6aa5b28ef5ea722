#include "vq9/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "codecs/keystone/keystone.h"
#include "common/display.h"
#include "common/encoder_memory.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/queryable.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "vq9/backend.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace vq9 {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string ratio_text(uint64_t written, uint64_t original) {
  if (original == 0) return "empty input";
  return fixed(static_cast<double>(written) / static_cast<double>(original) * 100.0, 2) + "% of original";
}

std::string size_field(uint64_t n) { return rjust(with_thousands(static_cast<int64_t>(n)), 14); }

const char* REFUSAL = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch";

[[noreturn]] void refuse(Sink& sink) {
  sink.line(REFUSAL);
  sink.flush();
  throw Refusal("reconstruction mismatch");
}

CodecOptions delimiter_only(const std::string& delimiter) {
  CodecOptions c;
  c.delimiter = delimiter;
  return c;
}

// The codec id byte of a domain's containers.
int container_codec_id(const std::string& domain) {
  std::optional<int> id = codec_id(domain);
  if (!id) throw std::invalid_argument("unknown domain: " + domain);
  return *id;
}

// MAGIC, the domain's codec id byte, then the stream set.
Bytes structured_container(const std::string& domain, BytesView stream_set) {
  Bytes out;
  out.reserve(5 + stream_set.size());
  out.append(MAGIC);
  out += static_cast<char>(container_codec_id(domain));
  out += stream_set;
  return out;
}

// The verify-before-write gate: a fresh codec must rebuild `expected` from
// the packed bytes alone; otherwise the refusal.
void gate(const std::string& domain, const std::string& delimiter, BytesView stream_set, BytesView expected,
          Sink& sink) {
  // A stream set its readers would refuse for what it declares is never
  // written.
  if (!stream_set_fits_budget(stream_set)) refuse(sink);
  auto checker = make_codec(domain, delimiter_only(delimiter));
  if (checker->decode(unpack(stream_set, 0)) != expected) refuse(sink);
}

}  // namespace

RawCandidate::RawCandidate(Bytes data, int backend, int preset, bool start)
    : data_(std::move(data)),
      backend_(backend),
      preset_(preset),
      job_(start ? spread_pool(nullptr) : nullptr, [this] { return backend_compress(data_, backend_, preset_); }) {}

RawCandidate::~RawCandidate() = default;

bool RawCandidate::makes(BytesView data, int backend, int preset) const {
  return BytesView(data_) == data && backend_same_output(data.size(), backend_, preset_, backend, preset);
}

const Bytes& RawCandidate::payload() { return job_.get(); }

uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                  const CompressOptions& options, Sink& sink, PriorWork* prior) {
  refuse_same_file(output_path, {input_path});
  const CodecOptions codec_options = codec_options_of(options);
  const bool reuse =
      prior && prior->codec && prior->domain == domain && prior->codec_options == codec_options && !options.max_lines;
  auto start = Clock::now();
  std::unique_ptr<Codec> codec;
  EncodeResult enc;
  // The raw candidate does not depend on the structured one: it is built on
  // the pool, from the input as read before the codec encodes it (the
  // encoded bytes are the whole input unless lines are limited), else from
  // the encoded bytes while the streams are packed and checked.
  std::shared_ptr<RawCandidate> raw_candidate = prior ? prior->raw : nullptr;
  // The summary reports the raw candidate's size, so it is built on every
  // printed call. A quiet call that keeps a queryable container whatever the
  // sizes needs it only when the structured one cannot be written.
  const bool queryable = is_queryable_domain(domain);
  const bool raw_can_win = !(options.keep_queryable && queryable && options.quiet);
  if (reuse) {
    codec = std::move(prior->codec);
    enc = std::move(prior->enc);
  } else {
    codec = make_codec(domain, codec_options);
    if (!raw_candidate && !options.max_lines) {
      // A file that cannot be read is left for the codec to report.
      try {
        raw_candidate =
            std::make_shared<RawCandidate>(read_file(input_path), options.backend, options.preset, raw_can_win);
      } catch (const std::exception&) {
        raw_candidate = nullptr;
      }
    }
    enc = codec->encode(input_path, options.max_lines);
  }
  const Bytes* data = &enc.data;  // the encoded bytes
  if (raw_candidate && raw_candidate->makes(enc.data, options.backend, options.preset)) {
    // One copy of the input is enough.
    data = &raw_candidate->data();
    Bytes().swap(enc.data);
  } else {
    raw_candidate = std::make_shared<RawCandidate>(std::move(enc.data), options.backend, options.preset, raw_can_win);
    data = &raw_candidate->data();
  }
  Packed packed = reuse && prior->packed &&
                          same_packing(enc.streams, codec->stored_streams, prior->packed_backend, prior->packed_preset,
                                       options.backend, options.preset)
                      ? std::move(*prior->packed)
                      : pack(enc.streams, options.preset, options.backend, codec->stored_streams, nullptr,
                             xz_coded_of(*codec));

  Bytes structured = structured_container(domain, packed.bytes);
  // Streams that decode to far more than they take (long runs of repeated
  // bytes) beyond what a reader believes of a file their size: the raw form
  // holds such an input, and its reader streams the output.
  const bool structured_fits = stream_set_fits_budget(packed.bytes);
  if (structured_fits) gate(domain, options.delimiter, packed.bytes, *data, sink);

  const bool raw_built = raw_can_win || !structured_fits || raw_candidate->started();
  Bytes raw;
  if (raw_built) {
    raw.append(MAGIC);
    raw += static_cast<char>(RAW_ID);
    raw += static_cast<char>(options.backend);
    raw += raw_candidate->payload();
  }

  std::string label;
  const Bytes* chosen = &structured;
  if (!raw_built) {
    label = domain + " transform";  // quiet: never printed
  } else if (raw.size() < structured.size() || !structured_fits) {
    if (options.keep_queryable && queryable && structured_fits) {
      label = domain + " transform (kept queryable; raw would be " + with_thousands(static_cast<int64_t>(raw.size())) +
              " B)";
    } else {
      // The raw candidate is proven too before it is trusted.
      if (backend_decompress(BytesView(raw).substr(6), options.backend) != *data) refuse(sink);
      chosen = &raw;
      label = "RAW-LZMA fallback";
      if (queryable && !options.quiet && !structured_fits) {
        sink.line(
            "  note: the queryable form decodes to more than a reader accepts of a file its size -- this file will "
            "NOT be queryable in place");
        sink.flush();
      } else if (queryable && !options.quiet) {
        sink.line(
            "  note: RAW fallback won on size -- this file will NOT be queryable in place (use "
            "keep_queryable/--keep-queryable to keep the queryable encoding)");
        sink.flush();
      }
    }
  } else {
    label = domain + " transform";
  }

  Bytes out = append_integrity(*chosen, *data);
  write_file_atomic(output_path, out);
  double elapsed = seconds_since(start);

  if (!options.quiet) {
    sink.line("[" + domain + "] " + base_name(input_path));
    sink.line("  original : " + size_field(data->size()) + " bytes");
    sink.line("  VQ-9     : " + size_field(out.size()) + " bytes  (" + ratio_text(out.size(), data->size()) + ")  [" +
              label + "]");
    sink.line("  vs structured " + with_thousands(static_cast<int64_t>(structured.size())) + " / raw-lzma " +
              with_thousands(static_cast<int64_t>(raw.size())));
    sink.line("  stats    : " + repr_json(enc.stats));
    sink.line("  LOSSLESS (byte-for-byte): True   (" + fixed(elapsed, 1) + "s)");
    sink.flush();
  }
  return out.size();
}

namespace {

// Reads exactly `len` bytes of `fd` at `off`.
Bytes pread_exact(int fd, uint64_t off, uint64_t len) {
  Bytes out(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("read error on a temporary file");
    got += static_cast<size_t>(n);
  }
  return out;
}

// The summary of a bounded-memory encoder's proven, written container.
void report_bounded(const std::string& domain, const std::string& input_path, uint64_t original, uint64_t written,
                    const Json& stats, Clock::time_point start, Sink& sink) {
  const double elapsed = seconds_since(start);
  sink.line("[" + domain + " stream] " + base_name(input_path));
  sink.line("  original : " + size_field(original) + " bytes");
  sink.line("  VQ-9     : " + size_field(written) + " bytes  (" + ratio_text(written, original) +
            ")  [bounded-memory]");
  sink.line("  stats    : " + repr_json(stats));
  sink.line("  LOSSLESS (byte-for-byte): True   (" + fixed(elapsed, 1) + "s)");
  sink.flush();
}

// The bounded-memory encoder of a codec that spills its large stream: the
// spilled bytes go to a temporary file as they are made, the container is
// assembled from it with the spilled stream last, and the gate decodes the
// written container a row group at a time against the input read alongside.
// The bytes are those of packing every stream in memory.
uint64_t compress_queryable_spilling(QueryableCodec& queryable, const std::string& domain,
                                     const std::string& input_path, const std::string& output_path, int preset,
                                     const std::string& delimiter, int backend, std::optional<int64_t> row_group,
                                     Sink& sink) {
  auto start = Clock::now();
  const std::string spilled = queryable.spilled_stream();
  fs::path target(output_path);
  TempFile spill = temp_file_beside(target);
  uint64_t spilled_size = 0;
  LinesResult enc = queryable.encode_spilling(input_path, row_group, [&](std::string_view b) {
    spill.write(b);
    spilled_size += b.size();
  });
  if (enc.streams.find(spilled)) throw std::logic_error("a spilled stream was also kept");
  std::vector<std::string> stored = queryable.stored_streams;
  if (std::find(stored.begin(), stored.end(), spilled) == stored.end())
    throw std::logic_error("a spilled stream must be stored");
  Packed packed = pack(enc.streams, preset, backend, stored);
  auto [count, records] = keystone::decode_varint(packed.bytes, 0);

  Bytes head(MAGIC);
  head += static_cast<char>(container_codec_id(domain));
  keystone::append_varint(head, count + 1);
  head.append(BytesView(packed.bytes).substr(records));
  check_utf8(spilled);
  keystone::append_varint(head, spilled.size());
  head += spilled;
  head += static_cast<char>(B_STORED);
  keystone::append_varint(head, spilled_size);
  const uint64_t spilled_at = head.size();

  TempFile out = temp_file_beside(target);
  out.write(head);
  constexpr uint64_t COPY = 4u << 20;
  for (uint64_t off = 0; off < spilled_size; off += COPY)
    out.write(pread_exact(spill.fd(), off, std::min(COPY, spilled_size - off)));
  spill.close();

  // The gate: a fresh codec rebuilds the input from the written bytes.
  auto checker_codec = make_codec(domain, delimiter_only(delimiter));
  auto* checker = dynamic_cast<QueryableCodec*>(checker_codec.get());
  if (!checker) throw std::logic_error("checker is not queryable");
  StreamMap small = unpack(packed.bytes, 0);
  std::ifstream in(input_path, std::ios::binary);
  if (!in) throw FileError(errno ? errno : ENOENT, input_path);
  Sha256 digest;
  uint64_t total = 0;
  bool exact = true;
  Bytes expect;
  const int out_fd = out.fd();
  checker->decode_spilled(
      small, [out_fd, spilled_at](uint64_t off, uint64_t len) { return pread_exact(out_fd, spilled_at + off, len); },
      spilled_size,
      [&](std::string_view piece) {
        if (!exact) return;
        expect.resize(piece.size());
        in.read(expect.data(), static_cast<std::streamsize>(piece.size()));
        if (static_cast<size_t>(in.gcount()) != piece.size() || BytesView(expect) != piece) {
          exact = false;
          return;
        }
        digest.update(expect);
        total += piece.size();
      });
  if (in.bad()) throw std::runtime_error("read error on input stream");
  if (exact && in.peek() != std::char_traits<char>::eof()) exact = false;
  if (!exact) refuse(sink);

  const Bytes trailer = integrity_trailer(digest.digest());
  out.write(trailer);
  const uint64_t size = spilled_at + spilled_size + trailer.size();
  out.commit_to(target);
  report_bounded(domain, input_path, total, size, enc.stats, start, sink);
  return size;
}

}  // namespace

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& input_path,
                                      const std::string& output_path, int preset, const std::string& delimiter,
                                      int backend, std::optional<int64_t> row_group, Sink& sink,
                                      const std::string& block_backend) {
  refuse_same_file(output_path, {input_path});
  bound_heap_growth();
  auto codec = make_codec(
      domain, CodecOptions{.delimiter = delimiter, .row_group = row_group, .block_backend = block_backend});
  auto* queryable = dynamic_cast<QueryableCodec*>(codec.get());
  if (!queryable) throw std::invalid_argument("domain '" + domain + "' has no bounded-memory encoder");
  if (!queryable->spilled_stream().empty())
    return compress_queryable_spilling(*queryable, domain, input_path, output_path, preset, delimiter, backend,
                                       row_group, sink);
  auto start = Clock::now();
  LinesResult enc = queryable->encode_streaming(input_path, row_group);
  Packed packed = pack(enc.streams, preset, backend, codec->stored_streams);
  Bytes body = structured_container(domain, packed.bytes);
  Bytes input = read_file(input_path);
  gate(domain, delimiter, packed.bytes, input, sink);
  Bytes out = append_integrity(body, input);
  write_file_atomic(output_path, out);
  report_bounded(domain, input_path, input.size(), out.size(), enc.stats, start, sink);
  return out.size();
}

namespace {

const char* INTEGRITY_FAILED =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered output); "
    "output discarded";

// The decoded output on its way to `output_path`: the pieces are hashed and
// written to a temporary file beside the target on a thread of their own, in
// the order they were put, while the decoder makes the next ones (an output
// of a single piece is hashed and written at the end instead).
// Each piece is written before it is hashed and the disk starts writing the
// file back as it grows, so that the flush before the rename finds little
// left to do. Written pieces' buffers go back to the decoder for its next
// pieces. Only commit() replaces the target; otherwise the temporary file is
// removed.
enum class TargetCheck {
  // The temporary file is made at once; its failure is raised at once.
  Early,
  // A target that is a folder or whose temporary file cannot be made is
  // raised by commit(), after every decoding and integrity failure: the
  // order of a decoder that writes only once the whole output is proven.
  Late,
};

class VerifiedOutput {
 public:
  // The size of the pieces decoders hand to put(): small enough that the
  // last one, hashed and written once decoding ends, delays the flush
  // little; large enough that a piece costs far more than its hand-over.
  static constexpr size_t PIECE = size_t{256} << 10;

  VerifiedOutput(const std::string& output_path, TargetCheck check) : target_(output_path) {
    if (check == TargetCheck::Early) {
      tmp_.emplace(temp_file_beside(target_));
      return;
    }
    try {
      std::error_code ec;
      if (fs::is_directory(target_, ec)) throw FileError(EISDIR, target_.string());
      tmp_.emplace(temp_file_beside(target_));
    } catch (const FileError&) {
      open_failure_ = std::current_exception();
    }
  }
  ~VerifiedOutput() { stop(false); }
  VerifiedOutput(const VerifiedOutput&) = delete;
  VerifiedOutput& operator=(const VerifiedOutput&) = delete;

  void put(Bytes&& piece) {
    if (piece.empty()) return;
    const size_t n = piece.size();
    std::unique_lock<std::mutex> lock(mu_);
    // An output of one piece is hashed and written by finish() itself: a
    // thread of its own would cost more than it saves.
    if (!worker_.joinable() && queued_ + n > INLINE_BELOW) worker_ = std::thread([this] { run(); });
    // At most a few pieces wait, so the output is never held whole twice.
    room_.wait(lock, [&] { return failure_ || queued_ == 0 || queued_ + n <= MAX_QUEUED; });
    if (failure_) std::rethrow_exception(failure_);
    queued_ += n;
    total_ += n;
    queue_.push_back(std::move(piece));
    // The caller decodes its next piece into a buffer already written out.
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    ready_.notify_all();
  }
  void put(std::string_view piece) { put(Bytes(piece)); }

  // Waits until every piece is written and returns the digest of them all.
  Bytes finish() {
    stop(true);
    if (failure_) std::rethrow_exception(failure_);
    return digest_.digest();
  }
  // Replaces the target with the written file (after finish()).
  void commit() {
    if (open_failure_) std::rethrow_exception(open_failure_);
    tmp_->commit_to(target_);
  }
  uint64_t size() const { return total_; }

 private:
  static constexpr size_t MAX_QUEUED = size_t{8} << 20;
  static constexpr size_t INLINE_BELOW = PIECE;
  // Written bytes handed to the disk's write-back at a time: every piece, so
  // that little is left for the flush before the rename.
  static constexpr uint64_t WRITEBACK_STEP = PIECE;
  // Written pieces' buffers kept for the decoder to reuse.
  static constexpr size_t MAX_SPARE = 2;

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || stopping_ || abandoned_ || failure_; });
      if (abandoned_ || failure_ || queue_.empty()) return;
      Bytes piece = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        write(piece);
        digest_.update(piece);
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        room_.notify_all();
        return;
      }
      const size_t n = piece.size();
      piece.clear();
      lock.lock();
      queued_ -= n;
      const bool kept = spare_.size() < MAX_SPARE;
      if (kept) spare_.push_back(std::move(piece));
      room_.notify_all();
      if (!kept) {
        lock.unlock();
        piece = Bytes();  // freed outside the lock
        lock.lock();
      }
    }
  }

  void write(BytesView piece) {
    if (!tmp_) return;
    tmp_->write(piece);
    offset_ += piece.size();
#ifdef __linux__
    // Only a hint to start writing back: commit() still flushes the file to
    // disk and reports any failure before the rename.
    if (offset_ - written_back_ >= WRITEBACK_STEP) {
      ::sync_file_range(tmp_->fd(), static_cast<off64_t>(written_back_), static_cast<off64_t>(offset_ - written_back_),
                        SYNC_FILE_RANGE_WRITE);
      written_back_ = offset_;
    }
#endif
  }

  // Stops the thread once the queue is hashed and written (`drain`) or at
  // once.
  void stop(bool drain) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      if (!drain) abandoned_ = true;
    }
    ready_.notify_all();
    if (worker_.joinable()) {
      worker_.join();
    } else if (drain) {
      try {
        for (const Bytes& piece : queue_) {
          write(piece);
          digest_.update(piece);
        }
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    queue_.clear();
  }

  fs::path target_;
  std::optional<TempFile> tmp_;
  std::exception_ptr open_failure_;
  Sha256 digest_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> spare_;
  size_t queued_ = 0;
  uint64_t total_ = 0;
  uint64_t offset_ = 0, written_back_ = 0;  // of the writing thread
  bool stopping_ = false, abandoned_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

// A packed stream decompressed on a thread of its own into pieces that
// next() hands out in order, a few at most ahead of the reader.
class PieceFeed {
 public:
  PieceFeed(const PackedStream& packed, size_t piece) : thread_([this, packed, piece] { run(packed, piece); }) {}
  ~PieceFeed() { end(true); }
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;

  // Sets the next piece; false at the end of the stream. A failure to
  // decompress it is raised here once the pieces before it are read. The
  // buffer `piece` held before goes back to the decompression for reuse.
  bool next(Bytes& piece) {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return !queue_.empty() || finished_; });
    if (!queue_.empty()) {
      if (spare_.capacity() < piece.capacity()) {
        piece.clear();
        spare_.swap(piece);
      }
      piece = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= piece.size();
      room_.notify_all();
      return true;
    }
    if (failure_) std::rethrow_exception(failure_);
    return false;
  }

  // Lets the decompression run to its end without keeping its pieces and
  // returns its failure, if any: a fault of the stream is reported before
  // what its reader made of the part it saw.
  std::exception_ptr failure() {
    end(false);
    return failure_;
  }

 private:
  // The most bytes decompressed ahead of the reader (a piece more when a
  // single piece is larger).
  static constexpr size_t MAX_AHEAD = size_t{4} << 20;
  struct Abandoned {};

  void run(const PackedStream& packed, size_t piece_size) {
    std::exception_ptr failure;
    try {
      backend_decompress_to(
          packed.payload, packed.backend,
          [this](Bytes&& piece) {
            std::unique_lock<std::mutex> lock(mu_);
            room_.wait(lock, [&] { return queued_ + piece.size() <= MAX_AHEAD || queue_.empty() || dropping_ || abandoned_; });
            if (abandoned_) throw Abandoned{};
            if (!dropping_) {
              queued_ += piece.size();
              queue_.push_back(std::move(piece));
              piece.swap(spare_);  // the next piece is decompressed into a spent one
            }
            ready_.notify_all();
          },
          packed.cap, piece_size);
    } catch (const Abandoned&) {
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mu_);
    failure_ = failure;
    finished_ = true;
    ready_.notify_all();
  }

  // Stops taking pieces (at once when `abandon`, else once the stream is
  // decompressed) and joins the thread.
  void end(bool abandon) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropping_ = true;
      if (abandon) abandoned_ = true;
      queue_.clear();
      queued_ = 0;
    }
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Bytes> queue_;
  Bytes spare_;        // a piece the reader is done with, empty
  size_t queued_ = 0;  // bytes in queue_
  bool finished_ = false, dropping_ = false, abandoned_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The codec's output of `streams` into `emit`; `fed`, when given, is the
// codec's fed stream left packed, decompressed in pieces while the codec
// reads it.
void decode_streams(Codec& codec, const StreamMap& streams, const std::optional<PackedStream>& fed,
                    const std::function<void(Bytes&&)>& emit) {
  if (!fed) {
    codec.decode_to(streams, emit);
    return;
  }
  PieceFeed feed(*fed, codec.fed_piece);
  try {
    codec.decode_fed(streams, [&feed](Bytes& piece) { return feed.next(piece); }, emit);
  } catch (...) {
    if (std::exception_ptr failure = feed.failure()) std::rethrow_exception(failure);
    throw;
  }
  // The codec may stop reading before the stream's end: what follows must
  // still decompress, as when the stream is decoded whole.
  if (std::exception_ptr failure = feed.failure()) std::rethrow_exception(failure);
}

// Unpacks the stream set at `pos` of `blob` for `codec`, leaving its fed
// stream (if any) packed in `*fed`.
StreamMap unpack_feeding(const Codec& codec, BytesView blob, size_t pos, std::optional<PackedStream>* fed) {
  const std::string name = codec.fed_stream();
  if (name.empty()) return unpack_for(codec, blob, pos);
  return unpack_for(codec, blob, pos, name, fed);
}

// Checks the digest of everything written (when the file has one), replaces
// the target and reports.
void commit_verified(VerifiedOutput& out, const std::optional<Bytes>& expected, const std::string& output_path,
                     const std::string& label, Sink& sink) {
  Bytes digest = out.finish();
  if (expected && digest != *expected) throw VQ9Error(INTEGRITY_FAILED);
  out.commit();
  sink.line(label + " decompressed -> " + output_path + " (" + with_thousands(static_cast<int64_t>(out.size())) +
            " bytes)");
  sink.line(expected ? "  integrity: SHA-256 verified (decode == original)" : "  (no integrity hash in file)");
  sink.flush();
}

// Rebuilds the container's output while the codec's arriving streams are
// still being decompressed. False when one of them decoded to another size
// than it declared: nothing is committed, and the caller decodes the stream
// set whole instead.
bool decompress_arriving(Codec& codec, BytesView core, const std::optional<Bytes>& expected,
                         const std::string& output_path, const std::string& label, Sink& sink) {
  ArrivingSet arriving;
  StreamMap streams = unpack_arriving(codec, core, 5, arriving);
  VerifiedOutput out(output_path, TargetCheck::Late);
  try {
    codec.decode_arriving(streams, arriving, [&out](Bytes&& piece) { out.put(std::move(piece)); });
  } catch (...) {
    // A stream's own failure comes first, as when the streams are decoded
    // before the rebuild.
    if (!arriving.finish()) return false;
    throw;
  }
  if (!arriving.finish()) return false;
  commit_verified(out, expected, output_path, label, sink);
  return true;
}

}  // namespace

namespace {
std::atomic<BundleExtractor> bundle_extractor{nullptr};
}  // namespace

void set_bundle_extractor(BundleExtractor extractor) { bundle_extractor.store(extractor); }

void decompress(const std::string& input_path, const std::string& output_path, Sink& sink) {
  refuse_same_file(output_path, {input_path});
  Bytes blob = read_file(input_path);
  // A bundle has no trailer of its own: its entries carry theirs.
  if (blob.size() >= 5 && BytesView(blob).substr(0, 4) == MAGIC && static_cast<unsigned char>(blob[4]) == BUNDLE_ID) {
    BundleExtractor extract = bundle_extractor.load();
    if (!extract) throw CodecUnavailable("bundle");
    blob.clear();
    std::vector<std::string> written = extract(input_path, output_path, sink);
    sink.line("[bundle] extracted " + std::to_string(written.size()) + " entries -> " + output_path);
    sink.flush();
    return;
  }
  SplitIntegrity split = split_integrity(blob);
  BytesView core = split.core;
  if (core.size() < 5) throw VQ9Error("not an VQ-9 file (only " + std::to_string(core.size()) + " bytes)");
  if (core.substr(0, 4) == MAGIC_STREAM) {
    decompress_stream(core, output_path, split.digest, sink);
    return;
  }
  if (core.substr(0, 4) != MAGIC) throw VQ9Error("not an VQ-9 file (bad magic " + repr_bytes(core.substr(0, 4)) + ")");
  int id = static_cast<unsigned char>(core[4]);
  if (id == BUNDLE_ID) throw CodecUnavailable("bundle");
  if (id == RAW_ID) {
    // A raw payload is never empty (even an empty input packs to a few
    // bytes): a file that ends after the back-end byte was cut short.
    if (core.size() <= 6) throw VQ9Error("truncated raw container");
    VerifiedOutput out(output_path, TargetCheck::Late);
    backend_decompress_to(
        core.substr(6), static_cast<unsigned char>(core[5]), [&out](Bytes&& piece) { out.put(std::move(piece)); },
        MAX_BACKEND_OUT, VerifiedOutput::PIECE);
    commit_verified(out, split.digest, output_path, "[raw]", sink);
    return;
  }
  std::optional<std::string> domain = id_domain(id);
  if (!domain) throw VQ9Error("unknown codec id " + std::to_string(id));
  auto codec = make_codec(*domain);
  codec->decode_piece = VerifiedOutput::PIECE;
  auto* queryable = dynamic_cast<QueryableCodec*>(codec.get());
  if (!queryable && !codec->arriving_streams().empty()) {
    if (decompress_arriving(*codec, core, split.digest, output_path, "[" + *domain + "]", sink)) return;
    codec = make_codec(*domain);
    codec->decode_piece = VerifiedOutput::PIECE;
  }
  std::optional<PackedStream> fed;
  StreamMap streams = queryable ? unpack_for(*codec, core, 5) : unpack_feeding(*codec, core, 5, &fed);
  const Bytes* spilled = queryable ? streams.find(queryable->spilled_stream()) : nullptr;
  if (spilled && !queryable->spilled_stream().empty()) {
    // Row groups are written out as they are decoded, never held whole.
    VerifiedOutput out(output_path, TargetCheck::Early);
    BytesView blocks(*spilled);
    queryable->decode_spilled(
        streams,
        [blocks](uint64_t off, uint64_t len) {
          if (len > blocks.size() || off > blocks.size() - len) throw VQ9Error("block outside the blocks stream");
          return Bytes(blocks.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
        },
        blocks.size(), [&out](std::string_view piece) { out.put(piece); });
    commit_verified(out, split.digest, output_path, "[" + *domain + "]", sink);
    return;
  }
  VerifiedOutput out(output_path, TargetCheck::Late);
  decode_streams(*codec, streams, fed, [&out](Bytes&& piece) { out.put(std::move(piece)); });
  commit_verified(out, split.digest, output_path, "[" + *domain + "]", sink);
}

bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& options, Sink& sink) {
  auto codec = make_codec(domain, codec_options_of(options));
  EncodeResult enc = codec->encode(input_path, options.max_lines);
  Packed packed = pack(enc.streams, options.preset);
  auto checker = make_codec(domain, delimiter_only(options.delimiter));
  Bytes decoded = checker->decode(unpack(packed.bytes, 0));
  bool exact = decoded == enc.data;
  sink.line("[" + domain + "] " + base_name(input_path) +
            ": original=" + with_thousands(static_cast<int64_t>(enc.data.size())) + "  vq9=" +
            with_thousands(static_cast<int64_t>(packed.bytes.size() + 5)) + "  LOSSLESS=" + (exact ? "True" : "False"));
  sink.flush();
  if (exact) return true;
  size_t n = std::min(enc.data.size(), decoded.size());
  for (size_t i = 0; i < n; ++i) {
    if (enc.data[i] != decoded[i]) {
      size_t lo = i >= 30 ? i - 30 : 0;
      auto ctx = [&](const Bytes& b) { return repr_bytes(BytesView(b).substr(lo, i + 30 - lo)); };
      sink.line("  first diff @ " + std::to_string(i) + ": " + ctx(enc.data) + " vs " + ctx(decoded));
      sink.flush();
      break;
    }
  }
  throw Refusal("round trip differs");
}

// ---------------------------------------------------------------------------
// Framed container

std::pair<std::vector<std::string>, bool> chunk_to_lines(BytesView chunk) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    if (nl == BytesView::npos) break;
    lines.emplace_back(chunk.substr(start, nl - start));
    start = nl + 1;
  }
  bool trailing = !chunk.empty() && chunk.back() == '\n';
  if (!trailing) lines.emplace_back(chunk.substr(start));
  return {std::move(lines), trailing};
}

bool LineChunker::fill() {
  if (eof_) return false;
  buf_.erase(0, pos_);
  pos_ = 0;
  size_t old = buf_.size();
  buf_.resize(old + (1 << 20));
  in_.read(buf_.data() + old, 1 << 20);
  std::streamsize got = in_.gcount();
  buf_.resize(old + static_cast<size_t>(got));
  if (in_.bad()) throw std::runtime_error("read error on input stream");
  if (got == 0 || in_.eof()) eof_ = true;
  return got > 0;
}

bool LineChunker::next_slice(Bytes& chunk) {
  for (;;) {
    size_t window = std::min(buf_.size() - pos_, chunk_bytes_);
    const char* base = buf_.data() + pos_;
    const void* hit = window ? std::memchr(base, '\n', window) : nullptr;
    size_t len = window;
    if (hit) {
      len = static_cast<size_t>(static_cast<const char*>(hit) - base + 1);
      in_long_line_ = false;
    } else if (window < chunk_bytes_) {
      if (!eof_) {
        fill();
        continue;
      }
      // The input ends inside the line.
      in_long_line_ = false;
      if (window == 0) return false;
    }
    chunk.assign(base, len);
    pos_ += len;
    return true;
  }
}

bool LineChunker::next(Bytes& chunk, bool* whole) {
  chunk.clear();
  if (whole) *whole = true;
  if (in_long_line_) {
    if (whole) *whole = false;
    if (next_slice(chunk)) return true;
    if (whole) *whole = true;
  }
  int64_t lines = 0;
  auto start_long_line = [&] {
    in_long_line_ = true;
    if (whole) *whole = false;
    return next_slice(chunk);
  };
  for (;;) {
    // Take whole lines from the buffer.
    while (pos_ < buf_.size()) {
      const char* base = buf_.data() + pos_;
      const void* hit = std::memchr(base, '\n', buf_.size() - pos_);
      if (!hit) break;
      size_t len = static_cast<const char*>(hit) - base + 1;
      if (len > chunk_bytes_) return lines > 0 || start_long_line();
      if (lines > 0 && len > chunk_bytes_ - chunk.size()) return true;
      chunk.append(base, len);
      pos_ += len;
      if (++lines >= chunk_lines_) return true;
    }
    // The unfinished line in the buffer: once it cannot join this chunk, the
    // chunk is complete; once it is over the budget alone, it goes in slices.
    size_t partial = buf_.size() - pos_;
    if (partial > chunk_bytes_) return lines > 0 || start_long_line();
    if (lines > 0 && partial > chunk_bytes_ - chunk.size()) return true;
    if (eof_) {
      if (partial > 0) {
        chunk.append(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        ++lines;
      }
      return lines > 0;
    }
    fill();
  }
}

uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& options, Sink& sink, std::istream* input) {
  if (!is_streamable(domain)) {
    std::string names;
    for (const auto& n : streamable_domains()) names += (names.empty() ? "'" : ", '") + n + "'";
    throw std::invalid_argument("domain '" + domain + "' does not support streaming (use [" + names + "])");
  }
  if (options.chunk_lines < 0) throw std::invalid_argument("chunk_lines must not be negative");
  if (options.chunk_bytes < 1) throw std::invalid_argument("chunk_bytes must be positive");
  if (!input) refuse_same_file(output_path, {input_path});
  bound_heap_growth();
  auto encoder = make_codec(domain, codec_options_of(options));
  auto checker = make_codec(domain, delimiter_only(options.delimiter));

  std::unique_ptr<std::ifstream> owned;
  if (!input) {
    owned = std::make_unique<std::ifstream>(input_path, std::ios::binary);
    if (!*owned) throw FileError(errno ? errno : ENOENT, input_path);
    input = owned.get();
  }

  fs::path target(output_path);
  TempFile tmp = temp_file_beside(target);

  auto start = Clock::now();
  uint64_t total = 0, frames = 0, raw_frames = 0;
  bool lossless = true;
  Sha256 digest;

  Bytes header(MAGIC_STREAM);
  header += static_cast<char>(container_codec_id(domain));
  keystone::append_varint(header, static_cast<uint64_t>(options.chunk_lines));
  tmp.write(header);

  LineChunker chunker(*input, options.chunk_lines, options.chunk_bytes);
  // The streams of a chunk are packed one after another, so that at most one
  // xz encoder holds its tables at any time.
  ThreadPool one_at_a_time(1);
  Bytes chunk;
  bool whole = true;
  auto raw_frame = [&options](Bytes& frame, BytesView compressed) {
    frame.reserve(2 + compressed.size());
    frame += '\x01';
    frame += static_cast<char>(options.backend);
    frame += compressed;
  };
  while (chunker.next(chunk, &whole)) {
    digest.update(chunk);
    Bytes frame;
    if (!whole) {
      // A slice of a line longer than the byte budget: no line codec can
      // make use of it, and it goes out raw as it is read.
      raw_frame(frame, backend_compress(chunk, options.backend, options.preset));
      ++raw_frames;
    } else {
      // One encoder's tables at a time: the structured form is packed and
      // checked first, its streams given back, and only then is the raw
      // candidate made, stopping as soon as it can no longer be smaller.
      Packed s;
      {
        auto [lines, trailing] = chunk_to_lines(chunk);
        LinesResult lr = encoder->encode_lines(lines, trailing);
        std::vector<std::string>().swap(lines);
        s = pack(lr.streams, options.preset, options.backend, {}, &one_at_a_time);
      }
      // Streams beyond what a reader believes of a frame their size go raw.
      const bool fits = stream_set_fits_budget(s.bytes);
      bool exact = true;
      if (fits) exact = checker->decode(unpack(s.bytes, 0)) == chunk;
      if (!exact) lossless = false;
      // A chunk whose structured form failed its check is stored raw, so the
      // file still holds the input exactly, and so is one whose streams
      // declare more than a reader allows; otherwise raw is kept only when it
      // is more than one byte smaller.
      std::optional<Bytes> r = exact && fits
                                   ? backend_compress_below(chunk, options.backend, options.preset, s.bytes.size() - 1)
                                   : backend_compress(chunk, options.backend, options.preset);
      if (r) {
        raw_frame(frame, *r);
        ++raw_frames;
      } else {
        frame.reserve(1 + s.bytes.size());
        frame += '\x00';
        frame += s.bytes;
      }
    }
    Bytes len = keystone::encode_varint(frame.size());
    tmp.write(len);
    tmp.write(frame);
    total += chunk.size();
    ++frames;
  }
  const Bytes trailer = integrity_trailer(digest.digest());
  tmp.write(trailer);
  tmp.sync_and_close();
  struct stat st {};
  uint64_t size = ::stat(tmp.path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (lossless) tmp.commit_to(target);
  double elapsed = seconds_since(start);

  std::string name = options.label && !options.label->empty() ? *options.label
                     : owned                                  ? base_name(input_path)
                                                              : std::string("stream");
  sink.line("[" + domain + "/stream] " + name);
  sink.line("  original : " + size_field(total) + " bytes   (" + std::to_string(frames) + " frames x " +
            with_thousands(options.chunk_lines) + " lines, " + std::to_string(raw_frames) + " raw-fallback)");
  sink.line("  VQ-9     : " + size_field(size) + " bytes  (" + ratio_text(size, total) + ")");
  sink.line(std::string("  LOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "   (" + fixed(elapsed, 1) +
            "s, peak memory ~ one chunk)");
  sink.flush();
  if (!lossless) {
    sink.line("  !! REFUSING TO TRUST THIS OUTPUT");
    sink.flush();
    throw Refusal("a frame did not decode back");
  }
  return size;
}

void decompress_stream(BytesView blob, const std::string& output_path, const std::optional<Bytes>& expected,
                       Sink& sink) {
  if (blob.size() < 5) throw VQ9Error("not an VQ-9 file (only " + std::to_string(blob.size()) + " bytes)");
  int id = static_cast<unsigned char>(blob[4]);
  std::optional<std::string> domain = id_domain(id);
  if (!domain) throw VQ9Error("unknown codec id " + std::to_string(id));
  size_t pos = keystone::decode_varint(blob, 5).second;
  // The writer always closes a framed file with its digest; without it a
  // file cut at a frame boundary would pass for complete.
  if (!expected) throw VQ9Error("framed container without integrity trailer");
  auto codec = make_codec(*domain);
  codec->decode_piece = VerifiedOutput::PIECE;

  VerifiedOutput out(output_path, TargetCheck::Early);
  while (pos < blob.size()) {
    auto [len, p] = keystone::decode_varint(blob, pos);
    pos = p;
    if (len == 0 || len > blob.size() - pos) throw VQ9Error("frame length out of range");
    BytesView frame = blob.substr(pos, static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    if (frame[0] == '\x01') {
      if (frame.size() < 2) throw VQ9Error("truncated raw frame");
      backend_decompress_to(
          frame.substr(2), static_cast<unsigned char>(frame[1]), [&out](Bytes&& piece) { out.put(std::move(piece)); },
          MAX_BACKEND_OUT, VerifiedOutput::PIECE);
    } else {
      std::optional<PackedStream> fed;
      StreamMap streams = unpack_feeding(*codec, frame.substr(1), 0, &fed);
      decode_streams(*codec, streams, fed, [&out](Bytes&& piece) { out.put(std::move(piece)); });
    }
  }
  if (out.finish() != *expected) {
    throw VQ9Error("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  }
  out.commit();
  sink.line("[" + *domain + "/stream] decompressed -> " + output_path);
  sink.line("  integrity: SHA-256 verified (decode == original)");
  sink.flush();
}

}  // namespace vq9
