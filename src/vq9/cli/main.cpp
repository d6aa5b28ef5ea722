#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vq9 [--version] {compress,decompress,verify} ...\n"
               "  vq9 compress DOMAIN INPUT OUTPUT [--stream]\n"
               "  vq9 decompress INPUT OUTPUT\n"
               "  vq9 verify DOMAIN INPUT\n");
  return 2;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "--version") {
    std::printf("VQ-9 %s\n", vq9::VQ9_VERSION);
    return 0;
  }
  if (cmd == "compress" && (args.size() == 4 || (args.size() == 5 && args[4] == "--stream"))) {
    if (args.size() == 5)
      vq9::compress_stream(args[1], args[2], args[3]);
    else
      vq9::compress(args[1], args[2], args[3]);
    return 0;
  }
  if (cmd == "decompress" && args.size() == 3) {
    try {
      vq9::decompress(args[1], args[2]);
    } catch (const vq9::FileError&) {
      throw;
    } catch (const vq9::CodecUnavailable&) {
      throw;
    } catch (const std::invalid_argument& e) {
      const auto* v = dynamic_cast<const vq9::VQ9Error*>(&e);
      std::cerr << "error: not a valid VQ-9 file (" << (v ? "VQ9Error" : "ValueError") << ": " << e.what() << ")"
                << std::endl;
      return 2;
    } catch (const std::out_of_range& e) {
      std::cerr << "error: not a valid VQ-9 file (IndexError: " << e.what() << ")" << std::endl;
      return 2;
    }
    return 0;
  }
  if (cmd == "verify" && args.size() == 3) {
    vq9::verify(args[1], args[2]);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const vq9::ExitRequest& e) {
    std::cout.flush();
    return e.status;
  } catch (const vq9::FileError& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 2;
  } catch (const std::invalid_argument& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 4;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
