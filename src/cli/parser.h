// The `vq9` command line: 22 subcommands with their arguments, defaults,
// choices and help texts, parsed into one record per invocation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/settings.h"

namespace CLI {
class App;
}

namespace vq9::cli {

// One field per argument destination; options not given keep these defaults.
struct Args {
  std::string cmd;

  // compress, verify, bench (the shared option set)
  std::optional<std::string> templates;
  int64_t preset = vq9::DEFAULT_PRESET;
  std::optional<int64_t> max_lines;
  std::optional<std::string> delim;  // nothing: not given ("," is the default)
  bool quoted = false;
  std::string backend = "xz";

  // compress
  std::string domain;
  std::string input;
  std::string output;
  std::string optimize = "size";
  bool stream = false;
  int64_t chunk_lines = 500000;
  std::optional<int64_t> chunk_bytes;
  bool bloom = false;
  std::optional<int64_t> row_group;
  bool keep_queryable = false;
  std::string block_backend = "auto";

  // query, sql
  std::optional<std::vector<std::string>> where;
  std::optional<std::vector<std::string>> eq;
  std::optional<std::string> select;
  int64_t limit = 50;
  std::optional<std::string> extract;
  std::optional<std::string> region;
  std::string query;

  // arrow, page (output is optional there)
  std::optional<std::string> output_opt;
  std::string format = "ipc";
  std::optional<std::string> title;
  std::optional<std::string> subtitle;

  // bundle, migrate
  std::vector<std::string> inputs;
  std::string src;
  std::string dst;
  std::optional<int64_t> workers;

  // fetch
  std::string url;
  bool buffer = false;

  // pass-through subcommands
  std::vector<std::string> rest;
};

// What parsing decided.
struct ParseOutcome {
  enum Kind { Run, Exit } kind = Run;
  int status = 0;  // for Exit: kOk's status after help or version, kUsage's after a usage error
  Args args;
};

// The subcommand words in registration order.
const std::vector<std::string>& subcommand_words();
bool is_pass_through(const std::string& word);

// Parses the arguments (program name excluded). Help and version go to
// `out`, usage errors (usage, then "<prog>: error: <problem>") to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace vq9::cli
