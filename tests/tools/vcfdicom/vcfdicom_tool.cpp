// vcfdicom_tool: the VCF and DICOM codecs driven through the pipeline before
// they are in the codec registry (the end-to-end tests and
// bench/vcf_dicom_bench.py). The codecs are offered to the pipeline through
// the registry's override, under their domains "vcf" and "dicom".
//
//   vcfdicom_tool compress vcf|dicom IN OUT [--backend N] [--preset P]
//                                        whole-file container (gate, raw fallback, trailer)
//   vcfdicom_tool stream vcf IN OUT [--chunk-lines N]
//                                        framed container
//   vcfdicom_tool decompress IN OUT      any container
//   vcfdicom_tool region IN REGION OUT [--backend N]
//                                        prints "records: N" after the pipeline's own lines
//   vcfdicom_tool encode vcf|dicom IN    one JSON line: stats, stored streams, per stream
//                                        its raw and packed size, and the packed stream set size
// Exit status: the pipeline's exit request (2 for a refusal), 2 for an
// invalid-value error (malformed input), 1 for any other error.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/genomix/genomix.h"
#include "codecs/radiant/radiant.h"
#include "common/errors.h"
#include "common/sink.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"
#include "vq9/vcf_region.h"

namespace {

void install_codecs() {
  vq9::set_codec_override([](const std::string& domain, const vq9::CodecOptions&) -> std::unique_ptr<vq9::Codec> {
    if (domain == "vcf") return std::make_unique<genomix::Genomix>();
    if (domain == "dicom") return std::make_unique<radiant::Radiant>();
    return nullptr;
  });
}

int usage() {
  std::cerr << "usage: vcfdicom_tool compress|stream|decompress|region|encode ...\n";
  return 2;
}

int run(std::vector<std::string> args) {
  int backend = vq9::B_XZ, preset = 9;
  int64_t chunk_lines = 500000;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--backend" && i + 1 < args.size()) {
      backend = std::stoi(args[++i]);
    } else if (args[i] == "--preset" && i + 1 < args.size()) {
      preset = std::stoi(args[++i]);
    } else if (args[i] == "--chunk-lines" && i + 1 < args.size()) {
      chunk_lines = std::stoll(args[++i]);
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.empty()) return usage();
  const std::string& cmd = pos[0];
  vq9::StreamSink console(std::cout, std::cerr);
  if (cmd == "compress" && pos.size() == 4) {
    vq9::CompressOptions o;
    o.backend = backend;
    o.preset = preset;
    vq9::compress(pos[1], pos[2], pos[3], o, console);
    return 0;
  }
  if (cmd == "stream" && pos.size() == 4) {
    vq9::StreamOptions o;
    o.backend = backend;
    o.preset = preset;
    o.chunk_lines = chunk_lines;
    vq9::compress_stream(pos[1], pos[2], pos[3], o, console);
    return 0;
  }
  if (cmd == "decompress" && pos.size() == 3) {
    vq9::decompress(pos[1], pos[2], console);
    return 0;
  }
  if (cmd == "region" && pos.size() == 4) {
    uint64_t n = vq9::extract_vcf_region(pos[1], pos[2], pos[3], console, backend, preset);
    std::cout << "records: " << n << std::endl;
    return 0;
  }
  if (cmd == "encode" && pos.size() == 3) {
    auto codec = vq9::make_codec(pos[1]);
    vq9::EncodeResult enc = codec->encode(pos[2]);
    vq9::Packed packed = vq9::pack(enc.streams, preset, backend, codec->stored_streams);
    nlohmann::ordered_json out;
    out["stats"] = enc.stats;
    out["stored_streams"] = codec->stored_streams;
    out["input"] = enc.data.size();
    out["streams"] = nlohmann::ordered_json::array();
    for (const auto& s : packed.sizes)
      out["streams"].push_back({{"name", s.name}, {"raw", s.raw}, {"packed", s.payload}});
    out["stream_set"] = packed.bytes.size();
    std::cout << out.dump() << std::endl;
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  install_codecs();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const vq9::Refusal& e) {
    return e.status();
  } catch (const std::invalid_argument& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
