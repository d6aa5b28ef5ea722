// The `vq9` command: parse, dispatch to one branch, turn what comes back into
// the exit status.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "cli/parser.h"
#include "cli/subcommands.h"
#include "tools/satchel.h"
#include "vq9/registry.h"

namespace {

using namespace vq9::cli;

// An error no branch handles: its kind and message, and its status.
int unhandled(const std::string& line, int status) {
  std::cout.flush();
  std::cerr << "error: " << line << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  satchel::register_with_pipeline();
  std::vector<std::string> argv_list(argv + 1, argv + argc);
  try {
    ParseOutcome parsed = parse_command_line(argv_list, std::cout, std::cerr);
    if (parsed.kind == ParseOutcome::Exit) return parsed.status;
    int status = dispatch(parsed.args, std::cout, std::cerr);
    std::cout.flush();
    return status;
  } catch (const vq9::ExitRequest& e) {
    std::cout.flush();
    return e.status;
  } catch (const vq9::Refusal& e) {
    // The library reported why on the sink already.
    std::cout.flush();
    return e.status();
  } catch (const vq9::CodecUnavailable& e) {
    return unhandled(e.what(), e.status());
  } catch (const std::exception& e) {
    return unhandled(vq9::error_kind_name(e) + ": " + e.what(), vq9::exit_status(vq9::error_code(e)));
  } catch (...) {
    return unhandled("unknown error", vq9::exit_status(vq9::ErrorCode::kFailed));
  }
}
