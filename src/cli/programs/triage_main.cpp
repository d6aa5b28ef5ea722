// The triage program: measures what VQ-9 would save over a folder.
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"
#include "tools/triage.h"

namespace triage {
namespace {

// Gives 0 after help or a finished scan, the usage status when the arguments do not parse, and 1
// when the scan throws. Parsing and scanning have separate try blocks so that the two kinds of
// failure keep different statuses.
int run(int argc, char** argv) {
  CLI::App app{"", "triage"};
  // A bare `triage` is a usage error, because exactly one subcommand has to be given.
  app.require_subcommand(1, 1);
  CLI::App* scan_cmd = app.add_subcommand("scan");
  std::string path;
  int64_t sample_mb = 8, max_files = 200;
  double rate = 0.023;
  std::optional<std::string> report;
  scan_cmd->add_option("path", path)->required();
  scan_cmd->add_option("--sample-mb", sample_mb)->capture_default_str()->check(CLI::NonNegativeNumber);
  scan_cmd->add_option("--max-files", max_files)->capture_default_str();
  scan_cmd->add_option("--rate-storage", rate, "$/GB-month (default 0.023 = S3 standard)");
  scan_cmd->add_option("--report", report, "write a self-contained HTML report here");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Once the parser has entered `scan`, its own options are shown; otherwise the top-level help
    // is.
    std::cout << (scan_cmd->parsed() ? scan_cmd->help() : app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "triage: error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  vq9::StreamSink sink(std::cout, std::cerr);
  try {
    scan(path, sample_mb, max_files, rate, report, sink);
    return 0;
  } catch (const std::exception& e) {
    // Brings out what the scan has already printed before the error line.
    std::cout.flush();
    std::cerr << "triage: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace triage

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  return triage::run(argc, argv);
}
