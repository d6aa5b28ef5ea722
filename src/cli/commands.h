// The branches of `vq9` (the run functions of the subcommand table): each
// turns the parsed arguments into one call of the pipeline or a command of
// the front end, and returns the exit status (or ends with an ExitRequest,
// or with the Refusal of a library that reported it).
#pragma once

#include <string>

#include "cli/parser.h"

namespace vq9::cli {

// The settings several subcommands share: the delimiter with its escapes
// decoded, the quote flag and the back-end id.
struct Settings {
  std::string delimiter = ",";
  bool quoted = false;
  int backend = 0;
};
Settings normalise(const Args& args);

int cmd_compress(const Args& args);
int cmd_decompress(const Args& args);
int cmd_verify(const Args& args);
int cmd_bench(const Args& args);
int cmd_query(const Args& args);
int cmd_sql(const Args& args);
int cmd_info(const Args& args);
int cmd_integrity(const Args& args);
int cmd_fetch(const Args& args);
// migrate: the folder migration (ferryman); its status passes through.
int cmd_migrate(const Args& args);
// arrow: through the lake library when the build has Arrow, else cmd_not_built.
int cmd_arrow(const Args& args);
int cmd_bundle(const Args& args);
int cmd_page(const Args& args);
int cmd_not_built(const Args& args);

}  // namespace vq9::cli
