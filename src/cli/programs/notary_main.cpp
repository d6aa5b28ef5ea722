// The notary program: attests an appendable table.
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "common/sink.h"
#include "common/json_text.h"
#include "tools/notary.h"

namespace notary {
namespace {

using nlohmann::ordered_json;

// Runs the attestation, prints a line for each check, then the root hash and the verdict, and
// writes the optional report before asking for the optional timestamp. The exit status follows the
// verdict alone once attest() has returned and the report is written; an exception up to that
// point gives 1.
int run(int argc, char** argv) {
  CLI::App app{"", "notary"};
  std::string table_dir;
  bool deep = false, timestamp = false;
  std::optional<std::string> report;
  app.add_option("table_dir", table_dir)->required();
  app.add_flag("--deep", deep);
  app.add_option("--report", report);
  app.add_flag("--timestamp", timestamp, "get an RFC 3161 token for the root hash from a public TSA");
  try {
    // The help request is itself a kind of ParseError, so its handler has to come first or asking
    // for help would end as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "notary: error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  vq9::StreamSink sink(std::cout, std::cerr);
  try {
    ordered_json r = attest(table_dir, deep, sink);
    for (const auto& c : r["checks"]) {
      // Each check is an array of name, outcome and detail. The outcome has three states, and null
      // must be tested before get<bool>(), which throws on null.
      const char* word = c[1].is_null() ? "NOT CHECKED" : c[1].get<bool>() ? "VERIFIED   " : "FAILED     ";
      std::cout << word << " " << c[0].get<std::string>() << ": " << c[2].get<std::string>() << "\n";
    }
    const bool verdict = r["verdict"].get<bool>();
    const std::string root_hash = r["root_hash"].get<std::string>();
    std::cout << "\nroot hash: " << root_hash << "\n"
              << "verdict: " << (verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED") << std::endl;
    // An empty path given to --report counts as no report, which also selects the default token
    // name below.
    const bool has_report = report && !report->empty();
    if (has_report) {
      render(r, *report);
      std::cout << "report: " << *report << std::endl;
    }
    if (timestamp) {
      // The token sits beside the report: "audit.html" gives "audit.html.tsr".
      const std::string token_path = has_report ? *report + ".tsr" : "attestation.tsr";
      // This inner handler keeps a failed timestamp request from reaching the outer one, which
      // would turn a verified table into exit status 1.
      try {
        auto [accepted, len] = rfc3161_timestamp(root_hash, token_path, tsa_url());
        std::cout << "RFC 3161 token: " << token_path << " (" << len
                  << " B, digest embedded + granted: " << (accepted ? "True" : "False") << ")\n"
                  << "verify: openssl ts -verify -digest " << root_hash << " -in " << token_path
                  << " -CAfile <TSA chain>" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "timestamp FAILED (" << vq9::error_kind_name(e) << ": " << e.what()
                  << ") -- attestation itself unaffected" << std::endl;
      }
    }
    return verdict ? 0 : 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "notary: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace
}  // namespace notary

int main(int argc, char** argv) {
  return notary::run(argc, argv);
}
