// portico: the read-only S3 gateway's command line (serve).
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/errors.h"
#include "common/sink.h"
#include "gateways/portico.h"
#include "cli/programs/serve_loop.h"

// Runs the read-only gateway over one data folder from start to orderly stop. Credentials from the
// environment are loaded first, so that options on the command line replace them. The stop signals
// are blocked before the gateway starts, and this thread then waits for one of them before calling
// stop().
int main(int argc, char** argv) {
  CLI::App app("read-only S3 API over the VQ-9 cold tier", "portico");
  app.require_subcommand(1);
  auto* serve = app.add_subcommand("serve", "serve a data folder as one bucket");
  std::string root;
  portico::PorticoOptions o;
  int port = 9000;
  int64_t max_cache_mb = 2048;
  if (const char* k = std::getenv("VQ9_S3_ACCESS_KEY")) o.access_key = k;
  if (const char* s = std::getenv("VQ9_S3_SECRET_KEY")) o.secret_key = s;
  gateway_cli::add_bucket_options(serve, root, o, port);
  serve->add_option("--region", o.region);
  serve->add_option("--cache", o.cache_dir);
  // Parsed as a whole number and widened to double afterwards, so "--max-cache-mb 0.5" is a usage
  // error.
  serve->add_option("--max-cache-mb", max_cache_mb);
  if (int rc = gateway_cli::parse(app, argc, argv); rc >= 0) return rc;
  o.port = static_cast<uint16_t>(port);
  o.max_cache_mb = static_cast<double>(max_cache_mb);
  vq9::StreamSink errors(std::cout, std::cerr);
  o.errors = &errors;
  // This must come before start(): a thread created earlier would keep the signals unblocked, and
  // one delivered there would end the process without reaching stop().
  sigset_t interrupts = gateway_cli::block_interrupts();

  std::unique_ptr<portico::Portico> gw;
  std::string address;
  try {
    gw = std::make_unique<portico::Portico>(root, o);
    address = gw->start();
  } catch (const std::exception& e) {
    std::cerr << "portico: " << e.what() << std::endl;
    return 1;
  }
  std::string mode = o.access_key.empty() ? "OFF (anonymous, loopback only)" : "SigV4";
  // The client hint takes its port from the gateway object, since 0 is an accepted value of
  // --port.
  std::cout << "VQ-9 S3 gateway: bucket '" << o.bucket << "' over " << root << " at " << address << " (auth=" << mode
            << ")\n"
            << "  DuckDB: CREATE SECRET (TYPE S3, KEY_ID ..., SECRET ..., ENDPOINT '" << o.host << ":" << gw->port()
            << "', USE_SSL false, URL_STYLE 'path');" << std::endl;
  gateway_cli::wait_for_interrupt(interrupts);
  gw->stop();
  std::cout << "\nstopped" << std::endl;
  return 0;
}
