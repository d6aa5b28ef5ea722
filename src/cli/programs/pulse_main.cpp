// pulse TABLE_DIR [--batch-lines N] [--batch-secs S] [--row-group N]: reads
// lines from standard input and seals them, batch by batch, as new segments
// of the appendable table. Ctrl-C ends the stream: what is pending is sealed
// once, then the end line is printed.
#include <csignal>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/programs/program_main.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"
#include "table/pulse.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"", "pulse"};
  std::string table_dir;
  pulse::RunOptions o;
  std::optional<int64_t> row_group;
  app.add_option("table_dir", table_dir)->required();
  app.add_option("--batch-lines", o.batch_lines);
  app.add_option("--batch-secs", o.batch_secs);
  app.add_option("--row-group", row_group);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }
  o.row_group = row_group;

  vq9::install_temp_cleanup_handlers();
  // An interrupt ends the reading loop (the read returns EINTR); the pending
  // batch is then sealed. The segment builder runs in its own process group,
  // so the terminal's interrupt does not reach it.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);

  vq9::StreamSink sink(std::cout, std::cerr);
  return program_main::run_reporting_kind([&] {
    pulse::run(table_dir, o, 0, sink, &interrupted);
    return 0;
  });
}
