// What the server programs share: usage-error handling, the options of a
// served bucket and the wait for an interrupt.
#pragma once

#include <csignal>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

namespace gateway_cli {

// The options every S3 surface takes: the folder, the bucket, where to
// listen and the SigV4 credentials (the caller adds its own after them).
// `o` is any options record with these fields.
template <typename Options>
void add_bucket_options(CLI::App* serve, std::string& root, Options& o, int& port) {
  serve->add_option("root", root, "ROOT")->required();
  serve->add_option("--bucket", o.bucket);
  serve->add_option("--host", o.host, "bind address; non-loopback requires credentials");
  serve->add_option("--port", port)->check(CLI::Range(0, 65535));
  serve->add_option("--access-key", o.access_key);
  serve->add_option("--secret-key", o.secret_key);
}

// Parses; help ends with 0, a usage error prints the usage and ends with 2.
// Returns -1 when the command is to run.
inline int parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  return -1;
}

// Blocks SIGINT and SIGTERM in this thread and in every thread it starts
// afterwards, so that only wait_for_interrupt() receives them.
inline sigset_t block_interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

inline void wait_for_interrupt(const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
}

}  // namespace gateway_cli
