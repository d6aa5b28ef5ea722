#include "vq9/streamset.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "codecs/keystone/keystone.h"
#include "common/bounded_decode.h"
#include "common/decode_limits.h"
#include "common/display.h"
#include "common/utf8.h"
#include "vq9/backend.h"

namespace vq9 {

namespace {

// pack, or with `limit` nothing once the set cannot come to fewer bytes.
std::optional<Packed> pack_with(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored,
                                ThreadPool* pool, std::optional<uint64_t> limit,
                                const XzCodedStreams* coded) {
  std::set<std::string> stored_set(stored.begin(), stored.end());
  std::vector<const StreamMap::Entry*> entries;
  std::vector<int> ids;
  // The bytes of the set besides the payloads, counting one byte for each
  // payload's length.
  uint64_t framing = keystone::encode_varint(streams.size()).size();
  for (const auto& entry : streams) {
    // Names are read back as strict UTF-8; a name that is not would make a
    // set that no reader accepts.
    check_utf8(entry.first);
    entries.push_back(&entry);
    ids.push_back(stored_set.count(entry.first) ? B_STORED : backend);
    framing += keystone::encode_varint(entry.first.size()).size() + entry.first.size() + 2;
  }
  if (limit && *limit <= framing) return std::nullopt;
  // Every payload counts into one total as it is made: once the total alone
  // reaches what is left of the limit, the set cannot be smaller.
  std::atomic<uint64_t> total{0};
  auto compress = [&total, &limit, framing](BytesView data, int b, int level) -> std::optional<Bytes> {
    if (!limit) return backend_compress(data, b, level);
    return backend_compress_below(data, b, level, *limit - framing, &total);
  };
  // Streams are independent: large ones are compressed on worker threads.
  // The bytes written do not depend on the order of the work.
  std::vector<std::optional<Bytes>> payloads(entries.size());
  // Payloads the codec made already: taken as they are, counted first.
  std::vector<bool> taken(entries.size(), false);
  if (coded) {
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = coded->find(entries[i]->first);
      if (ids[i] == B_STORED || it == coded->end()) continue;
      const XzCodedStream& c = it->second;
      const uint64_t size = entries[i]->second.size();
      if (c.size != size || !backend_same_output(size, B_XZ, c.preset, ids[i], preset)) continue;
      payloads[i] = c.payload;
      taken[i] = true;
      total += c.payload.size();
    }
    if (limit && total >= *limit - framing) return std::nullopt;
  }
  std::vector<std::future<std::optional<Bytes>>> pending(entries.size());
  WaitOnExit pending_done(pending);
  ThreadPool& workers = pool_or_default(pool);
  size_t running = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Bytes& data = entries[i]->second;
    if (taken[i]) continue;
    if (ids[i] != B_STORED && data.size() >= (256u << 10) && running + 1 < workers.size() && !on_pool_thread()) {
      pending[i] = workers.submit([&compress, &data, b = ids[i], preset] { return compress(data, b, preset); });
      ++running;
    }
  }
  bool over = false;
  for (size_t i = 0; i < entries.size() && !over; ++i)
    if (!taken[i] && !pending[i].valid()) over = !(payloads[i] = compress(entries[i]->second, ids[i], preset));
  for (size_t i = 0; i < entries.size(); ++i)
    if (pending[i].valid() && !(payloads[i] = pending[i].get())) over = true;
  if (over) return std::nullopt;

  Packed out;
  keystone::append_varint(out.bytes, streams.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, data] = *entries[i];
    int b = ids[i];
    if (b < 0 || b > 255) throw std::invalid_argument("byte must be in range(0, 256)");
    out.sizes.push_back({name, data.size(), payloads[i]->size()});
    keystone::append_varint(out.bytes, name.size());
    out.bytes += name;
    out.bytes += static_cast<char>(b);
    keystone::append_varint(out.bytes, payloads[i]->size());
    out.bytes += *payloads[i];
  }
  if (limit && out.bytes.size() >= *limit) return std::nullopt;
  return out;
}

}  // namespace

Packed pack(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored,
            ThreadPool* pool, const XzCodedStreams* coded) {
  return *pack_with(streams, preset, backend, stored, pool, std::nullopt, coded);
}

std::optional<Packed> pack_below(const StreamMap& streams, uint64_t limit, int preset, int backend,
                                 const std::vector<std::string>& stored, ThreadPool* pool,
                                 const XzCodedStreams* coded) {
  return pack_with(streams, preset, backend, stored, pool, limit, coded);
}

bool same_packing(const StreamMap& streams, const std::vector<std::string>& stored, int backend_a, int preset_a,
                  int backend_b, int preset_b) {
  const std::set<std::string> stored_set(stored.begin(), stored.end());
  for (const auto& [name, data] : streams) {
    if (stored_set.count(name)) continue;
    if (!backend_same_output(data.size(), backend_a, preset_a, backend_b, preset_b)) return false;
  }
  return true;
}

namespace {

// One record of a stream set, its payload still packed.
struct Record {
  std::string name;
  int backend = 0;
  BytesView payload;
};

// The work of decompressing a payload, in packed bytes: a packed byte
// costs about as much as DECODED_PER_PACKED decoded ones (long runs decode
// far faster than text, but a stream of a few hundred packed bytes can still
// decode to megabytes).
constexpr uint64_t DECODED_PER_PACKED = 32;
// Payloads whose work is at least this much are worth a worker thread of
// their own.
constexpr uint64_t PARALLEL_WORK = 4u << 10;

}  // namespace

namespace {

// The records of the stream set at `pos`; a malformed record ends the
// reading and is kept in `malformed`.
std::vector<Record> read_records(BytesView blob, size_t pos, std::exception_ptr& malformed) {
  const size_t len = blob.size();
  auto [count, p] = keystone::decode_varint(blob, pos);
  if (count > len) throw VQ9Error("stream count exceeds input size");
  std::vector<Record> records;
  try {
    for (uint64_t i = 0; i < count; ++i) {
      auto [name_len, q] = keystone::decode_varint(blob, p);
      p = q;
      if (name_len > len - p) throw VQ9Error("stream name out of range");
      BytesView name = blob.substr(p, static_cast<size_t>(name_len));
      check_utf8(name);
      p += static_cast<size_t>(name_len);
      if (p >= len) throw VQ9Error("truncated stream header");
      int backend = static_cast<unsigned char>(blob[p]);
      p += 1;
      auto [payload_len, r] = keystone::decode_varint(blob, p);
      p = r;
      if (payload_len > len - p) throw VQ9Error("stream body out of range");
      records.push_back({std::string(name), backend, blob.substr(p, static_cast<size_t>(payload_len))});
      p += static_cast<size_t>(payload_len);
    }
  } catch (...) {
    malformed = std::current_exception();
  }
  return records;
}

bool compressed(const Record& rec) { return rec.backend != B_STORED; }

// The decoded size a compressed payload records, if any.
std::optional<uint64_t> declared_size(const Record& rec) {
  return declared_decoded_size(rec.backend == B_ZSTD ? Compression::kZstd : Compression::kXz, rec.payload);
}

// The budget of the compressed payloads of `records` and what they declare
// together (saturating).
struct Budget {
  uint64_t limit = 0;
  uint64_t declared = 0;
};

Budget budget_of(const std::vector<Record>& records) {
  uint64_t stored = 0, declared = 0;
  for (const Record& rec : records) {
    if (!compressed(rec)) continue;
    stored += rec.payload.size();
    if (std::optional<uint64_t> n = declared_size(rec))
      declared = *n > UINT64_MAX - declared ? UINT64_MAX : declared + *n;
  }
  return {declared_size_limit(stored, kStreamBytesPerStoredByte, kBelievedStreamBytes), declared};
}

// The decoding of one payload into a buffer of the size it declares, its
// front published as it is decoded.
class PayloadArrival : private std::unique_ptr<char[]>, public ArrivingStream {
 public:
  PayloadArrival(BytesView payload, int backend, size_t size)
      : std::unique_ptr<char[]>(new char[size]),
        ArrivingStream(BytesView(get(), size)),
        payload_(payload),
        backend_(backend),
        size_(size) {}

  // Runs the decoding unless a thread has begun it.
  void run_if_free() {
    if (!taken_.exchange(true)) run();
  }
  // Stops the decoding (one not begun never begins) and waits for it.
  void stop() {
    abandoned_ = true;
    if (taken_.exchange(true)) wait_end();
  }
  // After the end: true when the stream decoded to the size it declared.
  bool whole() const { return whole_; }

 protected:
  void start_here() override { run_if_free(); }

 private:
  // Pieces small enough that a reader waits little for the next one.
  static constexpr size_t PIECE = size_t{4} << 10;
  struct Abandoned {};

  void run() {
    std::exception_ptr failure;
    size_t total = 0;
    try {
      // The payload's cap is its declared size: a longer output fails before
      // it is handed out.
      backend_decompress_to(
          payload_, backend_,
          [&](Bytes&& piece) {
            if (abandoned_) throw Abandoned{};
            if (piece.size() > size_ - total) throw VQ9Error("stream longer than it declares");
            std::memcpy(get() + total, piece.data(), piece.size());
            total += piece.size();
            arrived(total);
          },
          size_, PIECE);
      whole_ = total == size_;
    } catch (const Abandoned&) {
    } catch (...) {
      failure = std::current_exception();
    }
    ended(failure);
  }

  BytesView payload_;
  int backend_;
  size_t size_;
  std::atomic<bool> taken_{false}, abandoned_{false};
  bool whole_ = false;
};

}  // namespace

struct ArrivingSet::Impl {
  // In stream order.
  std::vector<std::pair<std::string, std::shared_ptr<PayloadArrival>>> streams;
  std::thread lead;  // decodes the costliest stream
  void stop() {
    for (auto& [name, a] : streams) a->stop();
    if (lead.joinable()) lead.join();
  }
};

ArrivingSet::ArrivingSet() : impl_(std::make_unique<Impl>()) {}

ArrivingSet::~ArrivingSet() { impl_->stop(); }

ArrivingStream* ArrivingSet::find(std::string_view name) const {
  for (const auto& [n, a] : impl_->streams)
    if (n == name) return a.get();
  return nullptr;
}

bool ArrivingSet::finish() {
  std::exception_ptr first;
  for (auto& [name, a] : impl_->streams) {
    std::exception_ptr failure = a->wait_end();
    if (failure && !first) first = failure;
  }
  if (first) std::rethrow_exception(first);
  for (auto& [name, a] : impl_->streams)
    if (!a->whole()) return false;
  return true;
}

namespace {

StreamMap unpack_checked(BytesView blob, size_t pos, uint64_t max_out, const std::vector<std::string>* names,
                         bool budgeted, const std::string* deferred = nullptr,
                         std::optional<PackedStream>* left = nullptr, ArrivingSet::Impl* arriving = nullptr,
                         const std::vector<std::string>* arriving_names = nullptr);

}  // namespace

StreamMap unpack(BytesView blob, size_t pos, uint64_t max_out) {
  return unpack_checked(blob, pos, max_out, nullptr, false);
}

StreamMap unpack_for(const Codec& codec, BytesView blob, size_t pos) {
  return unpack_checked(blob, pos, MAX_BACKEND_OUT, codec.read_streams.empty() ? nullptr : &codec.read_streams, true);
}

StreamMap unpack_for(const Codec& codec, BytesView blob, size_t pos, const std::string& deferred,
                     std::optional<PackedStream>* left) {
  left->reset();
  return unpack_checked(blob, pos, MAX_BACKEND_OUT, codec.read_streams.empty() ? nullptr : &codec.read_streams, true,
                        &deferred, left);
}

StreamMap unpack_arriving(const Codec& codec, BytesView blob, size_t pos, ArrivingSet& set) {
  const std::vector<std::string> names = codec.arriving_streams();
  return unpack_checked(blob, pos, MAX_BACKEND_OUT, codec.read_streams.empty() ? nullptr : &codec.read_streams, true,
                        nullptr, nullptr, set.impl_.get(), &names);
}

bool stream_set_fits_budget(BytesView blob, size_t pos) {
  std::exception_ptr malformed;
  const Budget b = budget_of(read_records(blob, pos, malformed));
  return b.declared <= b.limit;
}

namespace {

StreamMap unpack_checked(BytesView blob, size_t pos, uint64_t max_out, const std::vector<std::string>* names,
                         bool budgeted, const std::string* deferred, std::optional<PackedStream>* left,
                         ArrivingSet::Impl* arriving, const std::vector<std::string>* arriving_names) {
  // The records are read first; a malformed record ends the reading, and its
  // error is raised only after the payloads before it decoded, so the error
  // seen is the one a record-by-record reader meets first.
  std::exception_ptr malformed;
  std::vector<Record> records = read_records(blob, pos, malformed);
  // A stream nobody reads would only cost its decompression: refused first.
  if (names)
    for (const Record& rec : records)
      if (std::find(names->begin(), names->end(), rec.name) == names->end())
        throw VQ9Error("unexpected stream " + repr_str(rec.name) + " for this codec");

  // Each payload's ceiling: with a budget, what it declares (a payload that
  // declares nothing gets what the others leave), refused before any is
  // decoded when they declare more than the budget together.
  std::vector<uint64_t> caps(records.size(), max_out);
  if (budgeted) {
    const Budget b = budget_of(records);
    if (b.declared > b.limit)
      throw VQ9Error("streams declare " + std::to_string(b.declared) + " decoded bytes, more than their " +
                     std::to_string(b.limit) + "-byte budget");
    for (size_t i = 0; i < records.size(); ++i)
      if (compressed(records[i])) caps[i] = std::min(max_out, declared_size(records[i]).value_or(b.limit - b.declared));
  }

  // The deferred stream (the first record of its name, compressed) stays
  // packed; a later record of the same name replaces it in the map as usual.
  size_t kept = records.size();
  if (deferred && left)
    for (size_t i = 0; i < records.size() && kept == records.size(); ++i)
      if (records[i].name == *deferred && compressed(records[i]) && records[i].payload.size() >= kDeferredPayload)
        kept = i;
  bool later_same = false;
  for (size_t i = kept + 1; i < records.size() && kept < records.size(); ++i) later_same |= records[i].name == *deferred;
  if (later_same) kept = records.size();

  // Streams decoded while they are read: those named, compressed, of a
  // declared size within their cap, whose name no other record holds.
  std::vector<std::shared_ptr<PayloadArrival>> arrivals(records.size());
  if (arriving && arriving_names) {
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& rec = records[i];
      if (!compressed(rec) || i == kept ||
          std::find(arriving_names->begin(), arriving_names->end(), rec.name) == arriving_names->end())
        continue;
      const std::optional<uint64_t> size = declared_size(rec);
      if (!size || *size < kArrivingBytes || *size > caps[i]) continue;
      bool unique = true;
      for (size_t j = 0; j < records.size() && unique; ++j) unique = j == i || records[j].name != rec.name;
      if (unique) arrivals[i] = std::make_shared<PayloadArrival>(rec.payload, rec.backend, static_cast<size_t>(*size));
    }
  }

  // Payloads are independent: the costly ones but the costliest are offered
  // to worker threads (all at once, costliest first) while this thread
  // decodes the costliest and then the cheap ones, then itself runs those
  // no worker has taken yet (on a busy machine the workers may start late).
  // The cost counts the decoded size a payload declares as well as its
  // packed size. A thread of a pool decodes all of them itself (it must not
  // wait on jobs).
  std::vector<Bytes> decoded(records.size());
  std::vector<uint64_t> work(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    work[i] = records[i].payload.size();
    if (compressed(records[i]))
      work[i] += std::min<uint64_t>(declared_size(records[i]).value_or(0), caps[i]) / DECODED_PER_PACKED;
  }
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return work[a] > work[b]; });
  // Arriving streams go to the workers first, costliest first; on a thread
  // of the pool their reader decodes each when it first waits for it.
  for (size_t i = 0; i < records.size(); ++i)
    if (arrivals[i]) arriving->streams.emplace_back(records[i].name, arrivals[i]);
  if (!on_pool_thread()) {
    bool lead = true;
    for (size_t i : order) {
      if (!arrivals[i]) continue;
      // The costliest, which most likely sets the pace, begins on a thread
      // of its own before the pool's threads are started.
      if (lead) {
        lead = false;
        try {
          arriving->lead = std::thread([a = arrivals[i]] { a->run_if_free(); });
          continue;
        } catch (const std::system_error&) {
        }
      }
      default_pool().submit([a = arrivals[i]] { a->run_if_free(); });
    }
  }
  std::vector<std::unique_ptr<AheadJob<Bytes>>> ahead(records.size());
  if (!on_pool_thread()) {
    for (size_t k = 1; k < order.size(); ++k) {
      if (order[k] == kept || arrivals[order[k]]) continue;
      const Record& rec = records[order[k]];
      if (work[order[k]] < PARALLEL_WORK) break;
      ahead[order[k]] = std::make_unique<AheadJob<Bytes>>(
          &default_pool(), [&rec, cap = caps[order[k]]] { return backend_decompress(rec.payload, rec.backend, cap); });
    }
  }
  // Failures are raised in stream order, as a record-by-record reader would.
  std::vector<std::exception_ptr> failed(records.size());
  for (size_t i : order) {
    if (ahead[i] || i == kept || arrivals[i]) continue;
    try {
      decoded[i] = backend_decompress(records[i].payload, records[i].backend, caps[i]);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  }
  for (size_t i : order) {
    if (!ahead[i] || ahead[i]->taken()) continue;
    try {
      ahead[i]->get();
    } catch (...) {
      // Raised again below, in stream order.
    }
  }
  StreamMap out;
  for (size_t i = 0; i < records.size(); ++i) {
    if (ahead[i]) {
      try {
        decoded[i] = std::move(ahead[i]->get());
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  }
  // A failure: an arriving stream before it that fails is raised first.
  bool failing = malformed != nullptr;
  for (size_t i = 0; i < records.size(); ++i) failing |= failed[i] != nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    if (arrivals[i]) {
      if (failing)
        if (std::exception_ptr failure = arrivals[i]->wait_end()) std::rethrow_exception(failure);
      continue;
    }
    if (failed[i]) std::rethrow_exception(failed[i]);
    if (i == kept) continue;
    out.set(std::move(records[i].name), std::move(decoded[i]));
  }
  if (malformed) std::rethrow_exception(malformed);
  if (kept < records.size()) *left = PackedStream{records[kept].payload, records[kept].backend, caps[kept]};
  return out;
}

}  // namespace

}  // namespace vq9
