// treeshred_pack compress|stream|decompress <input> <output> [preset]
//
// Runs the shredding codec through the real container pipeline: "compress"
// writes the whole-file container (codec id 1, verified, raw fallback
// weighed, integrity trailer), "stream" the framed container of line chunks,
// "decompress" restores either. It stands in for `vq9 compress json` and
// `vq9 decompress` until the codec has its entry in the registry, so that the
// benchmarks measure the very bytes and work of those commands.
// Exit status: 0 done, 2 refused (reconstruction mismatch), 1 any error.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "codecs/treeshred.h"
#include "common/errors.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: treeshred_pack compress|stream|decompress <input> <output> [preset]" << std::endl;
    return 2;
  }
  const std::string mode = argv[1], input = argv[2], output = argv[3];
  try {
    vq9::set_codec_override([](const std::string& domain, const vq9::CodecOptions&) -> std::unique_ptr<vq9::Codec> {
      if (domain == "json") return std::make_unique<treeshred::ShredDeriveJSON>();
      return nullptr;
    });
    const int preset = argc > 4 ? std::stoi(argv[4]) : 9;
    if (mode == "compress") {
      vq9::CompressOptions o;
      o.preset = preset;
      vq9::compress("json", input, output, o);
    } else if (mode == "stream") {
      vq9::StreamOptions o;
      o.preset = preset;
      vq9::compress_stream("json", input, output, o);
    } else if (mode == "decompress") {
      vq9::decompress(input, output);
    } else {
      std::cerr << "treeshred_pack: unknown mode '" << mode << "'" << std::endl;
      return 2;
    }
    return 0;
  } catch (const vq9::ExitRequest& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "treeshred_pack: " << e.what() << std::endl;
    return 1;
  }
}
