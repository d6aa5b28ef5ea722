// nimbus: the managed object store's command line (serve).
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/errors.h"
#include "common/sink.h"
#include "gateways/nimbus.h"
#include "cli/programs/serve_loop.h"

// Serves one store folder as a bucket until the process is told to stop. Settings are built up in
// layers: defaults, then environment variables, then the command line, and the finished options go
// to the service. SIGINT and SIGTERM are blocked before the service starts, so this thread can
// sleep until one arrives and then stop the service in order. A failure while reading the limits,
// constructing or starting ends the program with status 1.
int main(int argc, char** argv) {
  CLI::App app("managed cloud: S3-compatible write + transparent read + SQL REST", "nimbus");
  app.require_subcommand(1);
  auto* serve = app.add_subcommand("serve", "serve a store folder as one writable bucket");
  std::string root;
  nimbus::ServiceOptions o;
  int port = 9100;
  if (const char* k = std::getenv("NIMBUS_ACCESS_KEY")) o.access_key = k;
  if (const char* s = std::getenv("NIMBUS_SECRET_KEY")) o.secret_key = s;
  if (const char* t = std::getenv("NIMBUS_TOKEN")) o.sql_token = t;
  gateway_cli::add_bucket_options(serve, root, o, port);
  serve->add_option("--sql-token", o.sql_token);
  serve->add_option("--region", o.region);
  // A result of -1 means go on; 0 (help) or 2 (usage error) is already the exit status.
  if (int rc = gateway_cli::parse(app, argc, argv); rc >= 0) return rc;
  // The option's range check, 0 to 65535, makes this narrowing lossless.
  o.port = static_cast<uint16_t>(port);
  // Declared before the service, which is given a pointer to it, so it is destroyed after the
  // service.
  vq9::StreamSink errors(std::cout, std::cerr);
  o.errors = &errors;
  sigset_t interrupts = gateway_cli::block_interrupts();

  std::unique_ptr<nimbus::CloudService> svc;
  std::string address;
  try {
    o.limits = nimbus::Limits::from_environment();
    svc = std::make_unique<nimbus::CloudService>(root, o);
    address = svc->start();
  } catch (const std::exception& e) {
    std::cerr << "nimbus: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "VQ-9 cloud: bucket '" << o.bucket << "' over " << root << " at " << address
            << " (S3 auth=" << (o.access_key.empty() ? "OFF (loopback only)" : "SigV4")
            << ", SQL auth=" << (o.sql_token.empty() ? "OFF" : "bearer") << ")\n"
            << "  PUT  s3://" << o.bucket << "/<key>   (writes land compressed+verified)\n"
            << "  POST /sql  {\"sql\": \"SELECT ... FROM <key> WHERE ... LIMIT ...\"}" << std::endl;
  gateway_cli::wait_for_interrupt(interrupts);
  svc->stop();
  std::cout << "\nstopped" << std::endl;
  return 0;
}
