/*
 * Maps subcommand names to optional engines and runs the one asked for. run_engine searches the
 * table from engines() and either calls the row's entry or prints why it cannot. Every row here
 * leaves its entry empty, so each listed subcommand ends in its message and status 1.
 */
#include "vq9/cli/engines.h"

namespace vq9::cli {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<Engine>& engines() {
  // Engines of this system are wired here as they are built; the five
  // outside engines stay absent unless a build provides them.
  static const std::vector<Engine> table = {
      {"sprigly-ai", "sproutmind", "error: the Sprigly AI engine is not installed in this build (", {}},
      {"optimize", "tunewell", "error: the optimize engine is not installed in this build (", {}},
      {"video", "framewise", "error: the video engine is not installed in this build (", {}},
      {"audit", "ledgerlens", "error: the compressibility-audit engine is not installed in this build (", {}},
      {"media", "reelhouse", "error: the media-container engine is not installed in this build (", {}},
      {"condition-monitor", "wearwatch", "error: the condition-monitoring engine is not installed in this build (", {}},
      {"risk-tape", "perilroll", "error: the risk-tape engine is not installed in this build (", {}},
      {"evidence-capsule", "proofpod", "error: the evidence-capsule engine is not installed in this build (", {}},
      {"vault", "strongroom", "error: the vault self-host module is not available (", {}},
  };
  return table;
}

int run_engine(const std::string& subcommand, const std::vector<std::string>& rest, std::ostream& err) {
  for (const Engine& e : engines()) {
    if (e.subcommand != subcommand) continue;
    // The row's prefix ends in an open parenthesis, which this message closes after the module
    // name; a new prefix must end the same way.
    if (!e.entry) {
      err << e.missing_prefix << "No module named '" << e.module << "')" << std::endl;
      return 1;
    }
    // The engine receives only the arguments in rest, and its return value becomes the status
    // unchanged.
    return e.entry(rest);
  }
  err << "error: no engine behind '" << subcommand << "'" << std::endl;
  return 1;
}

}  // namespace vq9::cli
