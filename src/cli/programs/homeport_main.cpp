// homeport: the desktop web app on 127.0.0.1 (compress, page, schema and
// query in the browser).
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/files.h"
#include "common/sink.h"
#include "net/http_server.h"
#include "servers/homeport/homeport.h"

namespace {

int run(int argc, char** argv) {
  CLI::App app("VQ-9 Desktop: compress, export and query in the browser, on 127.0.0.1 only", "homeport");
  int port = homeport::DEFAULT_PORT;
  std::string key, outdir;
  bool no_browser = false;
  app.add_option("--port", port)->check(CLI::Range(0, 65535));
  app.add_option("--key", key, "require this key on every API call (SME mode)");
  app.add_option("--outdir", outdir, "where .vq9 files are written (default ~/VQ9)");
  app.add_flag("--no-browser", no_browser);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  homeport::Config cfg;
  // Without a key of the user's, the run makes its own: every API call needs
  // one, so that no other page or program on this machine can use the app.
  cfg.dev = key.empty();
  cfg.key = cfg.dev ? homeport::new_run_key() : key;
  cfg.outdir = outdir.empty() ? homeport::default_outdir() : std::filesystem::absolute(outdir).lexically_normal();

  vq9::install_temp_cleanup_handlers();
  vq9::StreamSink sink(std::cout, std::cerr);
  homeport::App home(cfg, sink);
  vq9::http::ServerOptions o;
  o.host = "127.0.0.1";
  o.port = static_cast<uint16_t>(port);
  o.max_body_bytes = homeport::MAX_UPLOAD;
  // A large upload is read whole before it is answered.
  o.read_timeout = std::chrono::minutes(10);
  o.errors = &sink;
  vq9::http::Server server(
      o, [&](vq9::http::Request& r) { return home.handle(r); },
      [&](const vq9::http::Request& r) { return home.admit(r); });
  uint16_t bound = 0;
  try {
    bound = server.start();
  } catch (const std::exception& e) {
    std::cerr << "homeport: " << e.what() << std::endl;
    return 1;
  }
  home.set_port(bound);
  const std::string address = "http://127.0.0.1:" + std::to_string(bound);
  std::cout << "VQ-9 Desktop at " << address << "  (auth=" << (cfg.dev ? "per-run key" : "key") << ")" << std::endl;
  if (!no_browser) {
    // A key made for this run reaches the page in the address's fragment,
    // which the browser never sends to any server.
    std::string url = address + (cfg.dev ? "/#k=" + cfg.key : "/");
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      homeport::open_browser(url);
    }).detach();
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "homeport: " << e.what() << std::endl;
    return 1;
  }
}
