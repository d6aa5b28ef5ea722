#include "vq9/streamset.h"

#include <algorithm>
#include <future>
#include <stdexcept>

#include "codecs/keystone.h"
#include "common/utf8.h"
#include "vq9/backend.h"

namespace vq9 {

Packed pack(const StreamMap& streams, int preset, int backend, const std::vector<std::string>& stored,
            ThreadPool* pool) {
  std::set<std::string> stored_set(stored.begin(), stored.end());
  std::vector<const StreamMap::Entry*> entries;
  std::vector<int> ids;
  for (const auto& entry : streams) {
    // Names are read back as strict UTF-8; a name that is not would make a
    // set that no reader accepts.
    check_utf8(entry.first);
    entries.push_back(&entry);
    ids.push_back(stored_set.count(entry.first) ? B_STORED : backend);
  }
  // Streams are independent: large ones are compressed on worker threads.
  // The bytes written do not depend on the order of the work.
  std::vector<Bytes> payloads(entries.size());
  std::vector<std::future<Bytes>> pending(entries.size());
  WaitOnExit pending_done(pending);
  ThreadPool& workers = pool_or_default(pool);
  size_t running = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Bytes& data = entries[i]->second;
    if (ids[i] != B_STORED && data.size() >= (256u << 10) && running + 1 < workers.size()) {
      pending[i] = workers.submit([&data, b = ids[i], preset] { return backend_compress(data, b, preset); });
      ++running;
    }
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (!pending[i].valid()) payloads[i] = backend_compress(entries[i]->second, ids[i], preset);
  for (size_t i = 0; i < entries.size(); ++i)
    if (pending[i].valid()) payloads[i] = pending[i].get();

  Packed out;
  keystone::append_varint(out.bytes, streams.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, data] = *entries[i];
    int b = ids[i];
    if (b < 0 || b > 255) throw std::invalid_argument("byte must be in range(0, 256)");
    out.sizes.push_back({name, data.size(), payloads[i].size()});
    keystone::append_varint(out.bytes, name.size());
    out.bytes += name;
    out.bytes += static_cast<char>(b);
    keystone::append_varint(out.bytes, payloads[i].size());
    out.bytes += payloads[i];
  }
  return out;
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

StreamMap unpack(BytesView blob, size_t pos, uint64_t max_out) {
  const size_t len = blob.size();
  auto [count, p] = keystone::decode_varint(blob, pos);
  if (count > len) throw VQ9Error("stream count exceeds input size");
  StreamMap out;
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
    out.set(std::string(name), backend_decompress(blob.substr(p, static_cast<size_t>(payload_len)), backend, max_out));
    p += static_cast<size_t>(payload_len);
  }
  return out;
}

}  // namespace vq9
