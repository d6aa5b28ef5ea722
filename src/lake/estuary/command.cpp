// The estuary command line: tier, rehydrate and list.
#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "lake/estuary/estuary.h"

namespace estuary {

// Parses the arguments into one of three subcommands, runs it on the given table and turns the
// outcome into an exit status. Exactly one subcommand is required, which is why the last branch
// can take rehydrate for granted. Help goes to the sink as output with status 0, usage errors as
// notes with the usage status. A refusal supplies its own status and adds no message here; other
// exceptions are noted with their kind.
int main(const std::vector<std::string>& args, vq9::Sink& sink) {
  CLI::App app("Delta-Lake-aware VQ-9 cold tiering", "estuary");
  app.require_subcommand(1);
  std::string table;
  TierOptions tier_options;
  std::optional<int64_t> row_group;
  auto* tier = app.add_subcommand("tier");
  tier->add_option("table", table)->required();
  tier->add_flag("--delete-original", tier_options.delete_original);
  tier->add_flag("--dry-run", tier_options.dry_run);
  tier->add_option("--row-group", row_group);
  auto* rehydrate_cmd = app.add_subcommand("rehydrate");
  rehydrate_cmd->add_option("table", table)->required();
  auto* list_cmd = app.add_subcommand("list");
  list_cmd->add_option("table", table)->required();

  // CLI11 takes a vector of arguments in reverse order, last one first: "tier", "t" is passed as
  // "t", "tier".
  std::vector<std::string> argv(args.rbegin(), args.rend());
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp&) {
    sink.line(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    sink.note(app.help());
    sink.note("estuary: error: " + std::string(e.what()));
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  tier_options.row_group = row_group;
  try {
    if (list_cmd->parsed()) {
      list(table, sink);
    } else if (tier->parsed()) {
      tier_table(table, tier_options, sink);
    } else {
      rehydrate(table, sink);
    }
  } catch (const vq9::Refusal& r) {
    return r.status();
  } catch (const std::exception& e) {
    sink.note(vq9::error_kind_name(e) + ": " + e.what());
    return vq9::STATUS_ERROR;
  }
  return 0;
}

}  // namespace estuary
