// tunewell_probe METHOD IN OUT [--bound F]: writes the container that codes
// IN's column with the one named method (its best codec), whichever method
// the bake-off would choose. A test aid: it lets every method's arithmetic
// be checked on any column.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "engines/tunewell/error_line.h"
#include "engines/tunewell/tunewell.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 && !(args.size() == 5 && args[3] == "--bound")) {
    std::cerr << "usage: tunewell_probe METHOD IN OUT [--bound F]" << std::endl;
    return 2;
  }
  try {
    int method = -1;
    for (int id = 0; id < tunewell::kMethodCount; ++id)
      if (args[0] == tunewell::METHODS(id).name) method = id;
    if (method < 0) throw std::invalid_argument("unknown method '" + args[0] + "'");
    const tunewell::Column x = tunewell::load(args[1]);
    const tunewell::Quantised qz = tunewell::quantise(x, args.size() == 5 ? std::stod(args[4]) : 0.0);
    const tunewell::Encoded enc = tunewell::METHODS(method).encode(qz.stored);
    const tunewell::Bytes raw = tunewell::varint(enc.residuals);
    tunewell::Bytes best;
    int codec = -1;
    for (int c : tunewell::AVAIL()) {
      tunewell::Bytes payload = tunewell::CODECS(c).compress(raw);
      if (codec < 0 || payload.size() < best.size()) best = std::move(payload), codec = c;
    }
    const tunewell::Bytes blob =
        tunewell::pack(qz.step != 0, method, codec, enc.params, best, qz.stored.size(), qz.step, qz.restored);
    tunewell::decompress_column(blob);  // refuses to write what does not decode
    vq9::write_file_atomic(args[2], blob);
    std::cout << "wrote " << args[2] << "  " << blob.size() << " bytes  method=" << args[0]
              << " codec=" << tunewell::CODECS(codec).name << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << tunewell::error_line(e) << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
