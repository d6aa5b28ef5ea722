// floe: the cold-tier gateway's command line (serve, tier).
#include <iostream>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/sink.h"
#include "gateways/floe.h"
#include "cli/programs/serve_loop.h"

namespace {

// Runs the gateway until wait_for_interrupt() returns, then stops it. A failure to construct or
// start it gives status 1 before anything is printed on standard output.
int serve(const std::string& root, const floe::GatewayOptions& options, const sigset_t& interrupts) {
  std::string url;
  // Declared outside the try block because the gateway has to live on through the wait and the
  // stop() below.
  std::unique_ptr<floe::ColdTierGateway> gw;
  try {
    gw = std::make_unique<floe::ColdTierGateway>(root, options);
    url = gw->start();
  } catch (const std::exception& e) {
    std::cerr << "floe: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
  std::cout << "VQ-9 cold-tier gateway serving " << root << " at " << url << "\n"
            << "  e.g.  DuckDB:  SELECT * FROM '" << url << "/<name>.parquet';   (cache: " << gw->cache_dir() << ")"
            << std::endl;
  gateway_cli::wait_for_interrupt(interrupts);
  gw->stop();
  std::cout << "\nstopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("VQ-9 cold-tier gateway: store Parquet 2-7x smaller as VQ-9, serve it on read.", "floe");
  app.require_subcommand(1);
  auto* serve_cmd = app.add_subcommand("serve", "run the HTTP gateway over a directory of *.parquet.vq9 files");
  std::string root;
  floe::GatewayOptions options;
  int port = 8088;
  int64_t max_cache_mb = 2048;
  serve_cmd->add_option("root", root, "ROOT")->required();
  serve_cmd->add_option("--host", options.host, "bind address; non-loopback requires --allow-remote");
  // The range check is what makes the later cast to uint16_t lossless: 65535 still fits, while
  // 65536 would wrap to 0.
  serve_cmd->add_option("--port", port)->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--cache", options.cache_dir);
  serve_cmd->add_option("--max-cache-mb", max_cache_mb);
  serve_cmd->add_flag("--allow-remote", options.allow_remote,
                      "serve a non-loopback address (the gateway has no authentication)");
  auto* tier_cmd = app.add_subcommand("tier", "cold-tier every *.parquet under a directory to *.parquet.vq9");
  std::string tier_root;
  std::optional<int64_t> row_group;
  tier_cmd->add_option("root", tier_root, "ROOT")->required();
  tier_cmd->add_option("--row-group", row_group);
  // A result of 0 or more is the exit status to end with; a negative one means the arguments were
  // accepted and the chosen subcommand should run.
  if (int rc = gateway_cli::parse(app, argc, argv); rc >= 0) return rc;
  if (tier_cmd->parsed()) {
    vq9::StreamSink sink(std::cout, std::cerr);
    // Status 0 means that the summary's `kept` is zero, 1 that it is not or that an error was
    // reported. A Refusal gives 2 and prints nothing here, and its handler must stay ahead of the
    // general one to keep that status.
    try {
      floe::TierSummary s = floe::tier_dir_to_vq9(tier_root, row_group, sink);
      std::cout << floe::tier_summary_line(s) << std::endl;
      return s.kept ? 1 : 0;
    } catch (const vq9::Refusal&) {
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "floe: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
      return 1;
    }
  }
  options.port = static_cast<uint16_t>(port);
  options.max_cache_mb = static_cast<double>(max_cache_mb);
  // The options hold only a pointer to this sink, so it lives in main's scope, where it outlasts
  // the gateway that serve() creates and destroys.
  vq9::StreamSink errors(std::cout, std::cerr);
  options.errors = &errors;
  // Has to come before serve() starts the gateway: a new thread inherits the signal mask of its
  // creator, so a signal blocked here stays blocked in threads started later.
  sigset_t interrupts = gateway_cli::block_interrupts();
  if (serve_cmd->parsed()) return serve(root, options, interrupts);
  return 2;
}
