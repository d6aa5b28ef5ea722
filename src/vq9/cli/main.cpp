// The `vq9` command: parse, dispatch to one branch, turn what comes back into
// the exit status.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "vq9/cli/commands.h"
#include "vq9/cli/engines.h"
#include "vq9/cli/parser.h"
#include "vq9/registry.h"

namespace {

using namespace vq9::cli;

// Pass-through words and fetch leave before normalise() runs, so they work from the raw arguments
// and an exception from it cannot stop them. It runs ahead of all the later branches, even those
// that take no Settings, so a throw there ends decompress or info too. The last return is reached
// only by a word that no branch tests.
int dispatch(const Args& args) {
  const std::string& cmd = args.cmd;
  if (is_pass_through(cmd)) return run_engine(cmd, args.rest, std::cerr);
  if (cmd == "fetch") return cmd_fetch(args);
  const Settings settings = normalise(args);
  if (cmd == "compress") return cmd_compress(args, settings);
  if (cmd == "decompress") return cmd_decompress(args);
  if (cmd == "verify") return cmd_verify(args, settings);
  if (cmd == "bench") return cmd_bench(args, settings);
  if (cmd == "query") return cmd_query(args);
  if (cmd == "info") return cmd_info(args);
  if (cmd == "integrity") return cmd_integrity(args);
  if (cmd == "sql" || cmd == "arrow" || cmd == "page" || cmd == "bundle" || cmd == "migrate")
    return cmd_not_built(args);
  return 0;
}

// An error no branch handles: its kind and message, status 1.
int unhandled(const std::string& line) {
  // Pending normal output goes out first, so the error line follows it when both streams share a
  // terminal.
  std::cout.flush();
  std::cerr << "error: " << line << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argv_list(argv + 1, argv + argc);
  try {
    ParseOutcome parsed = parse_command_line(argv_list);
    if (parsed.kind == ParseOutcome::Exit) return parsed.status;
    int status = dispatch(parsed.args);
    std::cout.flush();
    return status;
  } catch (const vq9::ExitRequest& e) {
    std::cout.flush();
    return e.status;
  } catch (const vq9::CodecUnavailable& e) {
    // The message is printed alone, while the next handler puts the error kind before it. Clauses
    // are tried in order, so this one has to stay above std::exception.
    return unhandled(e.what());
  } catch (const std::exception& e) {
    return unhandled(vq9::error_kind_name(e) + ": " + e.what());
  } catch (...) {
    return unhandled("unknown error");
  }
}
