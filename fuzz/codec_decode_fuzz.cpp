// Fuzzes the codecs' decoders with stream sets they did not write.
//
// Input: one selector byte, then a payload. The selector's low bits pick the
// codec (sshd log, generic log, queryable columnar). With its high bit clear
// the payload is read as a stream set and decoded (a queryable container is
// also parsed and queried); with it set the payload is first encoded as text,
// then one byte of one stream is changed at a place derived from the payload,
// and the damaged streams are decoded. Any std::exception is a clean refusal;
// a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <unistd.h>

#include "common/queryable.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace {

const char* const kDomains[] = {"ssh", "log", "qcolumnar"};

void exercise(vq9::Codec& codec, const vq9::StreamMap& streams) {
  vq9::Bytes out = codec.decode(streams);
  (void)out;
  if (auto* q = dynamic_cast<vq9::QueryableCodec*>(&codec)) {
    const vq9::Bytes* meta = streams.find("meta");
    const vq9::Bytes* index = streams.find("index");
    if (!meta || !index) return;
    vq9::Json m = q->parse_meta(*meta);
    auto entries = q->parse_index(*index, m);
    vq9::PredicateMap where;
    where.set(0, vq9::Predicate::range(std::string("1"), std::string("")));
    auto result = q->query(streams, where, std::nullopt);
    (void)result;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string domain = kDomains[(selector & 0x7f) % 3];
  vq9::BytesView payload(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    auto codec = vq9::make_codec(domain);
    if (!(selector & 0x80)) {
      vq9::StreamMap streams = vq9::unpack(payload, 0, 1 << 20);
      exercise(*codec, streams);
      return 0;
    }
    // Encode the payload as a file, then damage one byte of one stream.
    std::string path = "/tmp/vq9-fuzz-" + std::to_string(::getpid()) + ".txt";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    }
    vq9::EncodeResult enc = codec->encode(path);
    ::unlink(path.c_str());
    uint64_t h = 1469598103934665603ULL;
    for (char c : payload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    if (enc.streams.size() > 0) {
      auto it = enc.streams.begin() + static_cast<std::ptrdiff_t>(h % enc.streams.size());
      if (!it->second.empty()) it->second[(h >> 16) % it->second.size()] ^= static_cast<char>(1 + (h >> 40) % 255);
    }
    auto fresh = vq9::make_codec(domain);
    exercise(*fresh, enc.streams);
  } catch (const std::exception&) {
  }
  return 0;
}
