// The vault's command line, reached through "vq9 vault".
#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "servers/strongroom/strongroom.h"

namespace strongroom {

// Settings are checked in a fixed order: parse, subcommand, authority address, port. No container
// is opened and nothing is bound until all of them pass, and only the first failure is reported.
int cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app("", "vq9 vault");
  VaultSettings s;
  // Wider than the uint16_t setting so that 70000 reaches the range check below instead of
  // wrapping to 4464.
  int64_t port = DEFAULT_PORT;
  double authority_timeout = 10.0;
  auto* serve_cmd = app.add_subcommand("serve", "self-host the clean-room query endpoint for a container");
  serve_cmd->add_option("container", s.container, "a queryable .vq9 (qcolumnar or qjson)")->required();
  serve_cmd->add_option("--vault-url", s.vault_url,
                        "base address (http or https) of the grant authority that decides every query; required");
  serve_cmd->add_option("--port", port, "TCP port (default 8799; 0 picks a free one)");
  serve_cmd->add_option("--host", s.host,
                        "address to listen on (default 127.0.0.1; 0.0.0.0 for every IPv4 interface)");
  serve_cmd->add_option("--authority-timeout", authority_timeout,
                        "seconds to wait for the grant authority's decision (default 10); no decision refuses the "
                        "query")
      ->check(CLI::PositiveNumber);

  // CLI11 takes a vector's arguments from the back, so they go in reversed: {"serve", "a.vq9"}
  // becomes {"a.vq9", "serve"}.
  std::vector<std::string> argv(args.rbegin(), args.rend());
  try {
    // CallForHelp derives from ParseError, so its handler must come first or -h would end as a
    // usage error.
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help(serve_cmd->parsed() ? "serve" : "") << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Usage: vq9 vault serve <container.vq9> [--vault-url URL] [--port N]\n"
        << "vq9 vault: error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  if (!serve_cmd->parsed()) {
    out << app.help() << std::flush;
    return 1;
  }
  // The parser does not mark this option as required; when it is left out, the empty text fails
  // here. The match is case-sensitive.
  if (s.vault_url.rfind("http://", 0) != 0 && s.vault_url.rfind("https://", 0) != 0) {
    err << "vq9 vault: error: --vault-url must name the grant authority by an http:// or https:// address"
        << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  if (port < 0 || port > 65535) {
    err << "error: port out of range 0-65535: " << port << std::endl;
    return 1;
  }
  s.port = static_cast<uint16_t>(port);
  // Fractions survive as milliseconds (2.5 becomes 2500), but http_authority rounds up to whole
  // seconds, here 3.
  s.authority_timeout = std::chrono::milliseconds(static_cast<int64_t>(authority_timeout * 1000));
  try {
    return serve(s, out);
  } catch (const std::exception& e) {
    err << "error: cannot listen on " << s.host << ":" << port << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace strongroom
