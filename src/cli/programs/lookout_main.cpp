// The lookout program: watches a folder and tiers its cold files.
#include <iostream>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"
#include "common/display.h"
#include "tools/lookout.h"

namespace lookout {
namespace {

namespace fs = std::filesystem;

// Chooses one of three modes once the options are read. Checking the ledger comes first, so
// --verify-ledger together with --once scans nothing; without either flag the watcher runs with
// the given interval.
int run(int argc, char** argv) {
  CLI::App app{"", "lookout"};
  std::string dir;
  std::string older_text = "7d";
  int64_t interval = 60;
  std::optional<std::string> include;
  bool delete_original = false, dry_run = false, once = false, verify = false;
  app.add_option("dir", dir)->required();
  // capture_default_str() records the variable's present value for the help text, so "7d" and,
  // below, 60 must be assigned before the options are registered.
  app.add_option("--older-than", older_text, "age threshold: 30m, 12h, 7d, 2w")->capture_default_str();
  app.add_option("--interval", interval)->capture_default_str();
  app.add_option("--include", include, "comma-separated glob patterns (default: all)");
  app.add_flag("--delete-original", delete_original);
  app.add_flag("--dry-run", dry_run);
  app.add_flag("--once", once, "single scan, then exit");
  app.add_flag("--verify-ledger", verify);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "lookout: error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  vq9::StreamSink sink(std::cout, std::cerr);
  try {
    // The age text is parsed here and not by CLI11, so an exception over a malformed one is
    // reported with status 1 rather than the usage status.
    Watcher w(dir, parse_age(older_text), include, delete_original, dry_run, sink);
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as no folder
    // and gets this message, which quotes the folder as it was typed.
    if (!fs::is_directory(w.root, ec)) throw vq9::FileError(ENOENT, dir, "no such folder: " + vq9::repr_str(dir));
    if (verify) {
      bool ok = w.verify_ledger();
      std::cout << "ledger: " << (ok ? "VERIFIED (chain intact)" : "TAMPERED (chain broken)") << std::endl;
      return ok ? 0 : 1;
    }
    if (once) {
      w.scan_once();
      w.scan_once();
      std::cout.flush();
      return 0;
    }
    w.run(interval);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "lookout: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace lookout

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return lookout::run(argc, argv);
}
