// toolport: the MCP tool server (JSON-RPC over standard input and output).
//
// The vq9 program it runs is --vq9, else $TOOLPORT_VQ9, else the vq9 that
// lies beside this program (else on PATH); the child's working folder is the
// folder that holds it. Paths must lie inside the --root folders (default:
// the working folder toolport was started in).
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "servers/toolport/toolport.h"
#include "table/child.h"

int main(int argc, char** argv) {
  CLI::App app("MCP tool server: lets AI assistants compress, inspect, query and check files with vq9 "
               "(JSON-RPC over standard input and output)",
               "toolport");
  toolport::Settings s;
  double timeout = static_cast<double>(toolport::DEFAULT_TIMEOUT.count());
  app.add_option("--root", s.roots, "a folder the tools may read and write in (repeatable; default: the working folder)");
  app.add_option("--vq9", s.vq9, "the vq9 program to run (default: $TOOLPORT_VQ9, else the one beside toolport)");
  app.add_option("--timeout", timeout, "seconds a tool call may run before vq9 is stopped (default 600)")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  if (s.vq9.empty()) {
    if (const char* env = std::getenv("TOOLPORT_VQ9"); env && *env) {
      s.vq9 = env;
    } else if (auto found = rowstack::find_program("vq9")) {
      s.vq9 = *found;
    } else {
      std::cerr << "toolport: error: no vq9 program beside toolport or on PATH (pass --vq9)" << std::endl;
      return 1;
    }
  }
  std::error_code ec;
  const std::filesystem::path vq9 = std::filesystem::absolute(s.vq9, ec);
  if (ec) {
    std::cerr << "toolport: error: " << s.vq9 << ": " << ec.message() << std::endl;
    return 1;
  }
  s.vq9 = vq9.string();
  s.workdir = vq9.parent_path().string();
  if (s.roots.empty()) s.roots.push_back(std::filesystem::current_path(ec).string());
  s.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));

  // A client that goes away while an answer is written must not kill the
  // server with SIGPIPE before it has stopped its children.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  try {
    toolport::ToolServer server(s);
    return server.serve(std::cin, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "toolport: error: " << e.what() << std::endl;
    return 1;
  }
}
