// satchel's command line: create, list, extract and verify.
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "common/display.h"
#include "common/errors.h"
#include "tools/satchel.h"

namespace satchel {

namespace {

// Width is counted in bytes. A text already that long comes back whole, so a 45-byte name shifts
// the rest of its line by five columns instead of losing letters.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string list_line(const Entry& e) {
  return padded(e.name, 40) + " " + vq9::rjust(vq9::with_thousands(static_cast<int64_t>(e.size)), 12) + " -> " +
         vq9::rjust(vq9::with_thousands(static_cast<int64_t>(e.vq9_bytes)), 10) + " B  " + e.codec;
}

}  // namespace

// Returns the exit status: 0 on success or help, 2 for a command line that does not parse, a
// refusal's own status, and 1 for another standard exception.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"Bundle many files into one verified VQ-9 container, list, extract and verify bundles", "satchel"};
  app.require_subcommand(1);
  std::string out_path, bundle, outdir = ".";
  std::vector<std::string> inputs;
  std::optional<std::string> entry;
  auto* create_cmd = app.add_subcommand("create", "bundle the inputs into OUT");
  create_cmd->add_option("out", out_path)->required();
  create_cmd->add_option("inputs", inputs)->required();
  auto* list_cmd = app.add_subcommand("list", "list the entries of a bundle");
  list_cmd->add_option("bundle", bundle)->required();
  auto* extract_cmd = app.add_subcommand("extract", "restore every entry, or one, with both checks");
  extract_cmd->add_option("bundle", bundle)->required();
  extract_cmd->add_option("entry", entry);
  extract_cmd->add_option("-C,--outdir", outdir);
  auto* verify_cmd = app.add_subcommand("verify", "restore every entry into a scratch folder and check it");
  verify_cmd->add_option("bundle", bundle)->required();

  // CLI11 takes a vector's arguments from the back, so {"list", "b"} has to go in as {"b",
  // "list"}. The program name must not be in args, or it would be read as an argument.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError, with exit code 0; CLI11's various nonzero
    // codes are folded into 2.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }

  vq9::StreamSink sink(out, err);
  try {
    if (create_cmd->parsed()) {
      create(out_path, inputs, sink);
    } else if (list_cmd->parsed()) {
      for (const auto& e : list_entries(bundle)) out << list_line(e) << "\n";
    } else if (extract_cmd->parsed()) {
      extract(bundle, outdir, entry ? &*entry : nullptr, sink);
    } else if (verify_cmd->parsed()) {
      std::string details = verify(bundle, sink);
      out << "OK: " << details << "\n";
    }
    out.flush();
    return 0;
  } catch (const vq9::Refusal& e) {
    out.flush();
    return e.status();
  } catch (const std::exception& e) {
    // Flushing out first keeps lines already listed ahead of the error text when both streams
    // share a terminal.
    out.flush();
    err << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace satchel
