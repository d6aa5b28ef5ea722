/*
 * Turns a command line into one filled argument record or an exit status. Registering an option
 * gives CLI11 storage owned by the option set and notes the final target beside it; finish()
 * copies given values to the targets once parsing has succeeded. parse_command_line() walks
 * leading options itself, checks the subcommand word and splits pass-through lines by hand, so
 * CLI11 parses only ordinary subcommands and the empty line. The option set refers into both the
 * outcome's record and the CLI11 app, so both must outlive its use.
 */
#include "cli/parser.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>

#include "common/errors.h"
#include "cli/options.h"
#include "cli/subcommands.h"
#include "vq9/container.h"

namespace vq9::cli {

// Takes at most one sign and then digits only: "+7" gives 7, while "", "-", "+-7" and "7.0" fail.
// On failure `value` keeps what it held.
bool parse_decimal(const std::string& s, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  uint64_t magnitude = 0;
  // Digits alone can still be too many: 18446744073709551616 is 2^64 and comes back here as out of
  // range.
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    // The negative side reaches one further. For -9223372036854775808 the magnitude is INT64_MAX +
    // 1, which no positive int64_t can hold for negating, so INT64_MIN is written directly.
    value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

namespace {

const CLI::Validator& decimal_int() {
  // CLI11 takes an empty return as acceptance and other text as the error message. The number is
  // dropped here and converted again in finish().
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        int64_t ignored = 0;
        return parse_decimal(s, ignored) ? std::string() : "invalid int value: '" + s + "'";
      },
      "", "INT");
  return v;
}

}  // namespace

OptionSet::IntField* OptionSet::new_int_field(CLI::App* app, const std::string& name, const std::string& help) {
  // CLI11 keeps a reference to the field's text until parsing is over. Each field sits in its own
  // heap block so that its address holds when the vector grows.
  fields_.push_back(std::make_unique<IntField>());
  IntField* f = fields_.back().get();
  f->option = app->add_option(name, f->text, help)->check(decimal_int())->type_name("INT");
  return f;
}

CLI::Option* OptionSet::add_int(CLI::App* app, const std::string& name, int64_t* target, const std::string& help) {
  IntField* f = new_int_field(app, name, help);
  ints_.emplace_back(f, target);
  return f->option;
}

CLI::Option* OptionSet::add_optional_int(CLI::App* app, const std::string& name, std::optional<int64_t>* target,
                                         const std::string& help) {
  IntField* f = new_int_field(app, name, help);
  optional_ints_.emplace_back(f, target);
  return f->option;
}

CLI::Option* OptionSet::add_optional_text(CLI::App* app, const std::string& name, std::optional<std::string>* target,
                                          const std::string& help) {
  text_storage_.push_back(std::make_unique<std::string>());
  CLI::Option* o = app->add_option(name, *text_storage_.back(), help);
  optional_texts_.emplace_back(o, target);
  return o;
}

CLI::Option* OptionSet::add_optional_list(CLI::App* app, const std::string& name,
                                          std::optional<std::vector<std::string>>* target, const std::string& help) {
  list_storage_.push_back(std::make_unique<std::vector<std::string>>());
  // Without this a vector option would swallow the values after it. Now each occurrence takes one,
  // and in "--name a b" the b is left for the positionals.
  CLI::Option* o = app->add_option(name, *list_storage_.back(), help)->allow_extra_args(false);
  optional_lists_.emplace_back(o, target);
  return o;
}

void OptionSet::finish() {
  // The validator has already passed this text during parsing, so the result needs no check. An
  // option with a count of 0 is skipped, which keeps the default in its target.
  for (auto& [f, target] : ints_)
    if (f->option->count() > 0) parse_decimal(f->text, *target);
  for (auto& [f, target] : optional_ints_) {
    int64_t v = 0;
    if (f->option->count() > 0 && parse_decimal(f->text, v)) *target = v;
  }
  for (auto& [o, target] : optional_texts_)
    if (o->count() > 0) *target = o->as<std::string>();
  for (auto& [o, target] : optional_lists_)
    if (o->count() > 0) *target = o->as<std::vector<std::string>>();
}

namespace {

// Every subcommand of the table with its arguments (only `only` when given);
// an engine door takes the remaining tokens as `rest` (gathered by hand, see
// parse_command_line).
void build(CLI::App& app, OptionSet& b, const Subcommand* only) {
  app.description("VQ-9 structure-aware lossless compression");
  b.formatter->label("Usage", "usage");
  app.formatter(b.formatter);
  // Subcommands copy these defaults when they are created, so the policy has to be set before the
  // loop below. A repeated single-value option then keeps its last value instead of failing.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.require_subcommand(1);
  // CLI11 reads a const string in this position as help text; a non-const one would be taken as
  // the variable to fill.
  static const std::string version_help = "show program's version number and exit";
  app.add_flag("--version", version_help);

  for (const Subcommand& s : subcommands()) {
    // Compares addresses, so `only` must point into the table itself; a copy of an entry would
    // match nothing and leave the app without subcommands.
    if (only && &s != only) continue;
    CLI::App* p = app.add_subcommand(s.word, s.help);
    if (s.options) s.options(b, p);
    // Serves the help and usage texts: parse_command_line() fills `rest` itself and returns before
    // CLI11 sees such a line.
    if (s.is_door()) p->add_option("rest", b.args.rest, s.door.rest_help);
  }
}

bool is_help(const std::string& t) { return t == "-h" || t == "--help"; }

void usage_error(std::ostream& out, std::ostream& err, const OptionSet& b, const CLI::App* where,
                 const std::string& prog, const std::string& problem) {
  out.flush();
  err << b.formatter->make_usage(where, prog) << prog << ": error: " << problem << std::endl;
}

}  // namespace

const std::vector<std::string>& subcommand_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const auto& s : subcommands()) w.push_back(s.word);
    return w;
  }();
  return words;
}

bool is_pass_through(const std::string& word) {
  const Subcommand* s = find_subcommand(word);
  return s && s->is_door();
}

ParseOutcome parse_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  ParseOutcome outcome;
  CLI::App app("", "vq9");
  OptionSet builder(outcome.args);
  // A line that opens with a subcommand's word is parsed by that subcommand
  // alone (at most one is taken): setting up the whole table costs more than
  // a small file's decompression.
  const Subcommand* named = argv.empty() ? nullptr : find_subcommand(argv.front());
  build(app, builder, named);

  // Top-level options before the subcommand word act in order; a
  // pass-through subcommand takes every token from its first non-option
  // token (or a "--") to the end as `rest`.
  size_t i = 0;
  bool unknown_option = false;
  std::string first_unknown;
  // An unknown option is only remembered, so a later help or version option still wins: "--bogus
  // --help" prints the help and succeeds, while "-x -y" fails and names -x. A lone "--" counts as
  // unknown here.
  for (; i < argv.size() && !argv[i].empty() && argv[i][0] == '-'; ++i) {
    if (is_help(argv[i])) {
      out << app.help() << std::flush;
      return {ParseOutcome::Exit, exit_status(ErrorCode::kOk), {}};
    }
    if (argv[i] == "--version") {
      out << "VQ-9 " << VQ9_VERSION << std::endl;
      return {ParseOutcome::Exit, exit_status(ErrorCode::kOk), {}};
    }
    if (!unknown_option) first_unknown = argv[i];
    unknown_option = true;
  }
  if (unknown_option) {
    usage_error(out, err, builder, &app, "vq9", "unrecognized arguments: " + first_unknown);
    return {ParseOutcome::Exit, exit_status(ErrorCode::kUsage), {}};
  }
  if (!unknown_option && i < argv.size() &&
      std::find(subcommand_words().begin(), subcommand_words().end(), argv[i]) == subcommand_words().end()) {
    std::string choices;
    for (const auto& w : subcommand_words()) choices += (choices.empty() ? "'" : ", '") + w + "'";
    usage_error(out, err, builder, &app, "vq9",
                "argument cmd: invalid choice: '" + argv[i] + "' (choose from " + choices + ")");
    return {ParseOutcome::Exit, exit_status(ErrorCode::kUsage), {}};
  }
  if (!unknown_option && i < argv.size() && is_pass_through(argv[i])) {
    const std::string& word = argv[i];
    CLI::App* sub = app.get_subcommand(word);
    size_t j = i + 1;
    std::optional<std::string> bad;
    // Stops on the "--" without skipping it, so "WORD -- -h" passes both "--" and "-h" on in
    // `rest`. In "WORD file -h" the scan ends at "file" and -h goes to the engine too.
    for (; j < argv.size() && !argv[j].empty() && argv[j][0] == '-' && argv[j] != "--"; ++j) {
      if (is_help(argv[j])) {
        out << sub->help("vq9") << std::flush;
        return {ParseOutcome::Exit, exit_status(ErrorCode::kOk), {}};
      }
      if (!bad) bad = argv[j];
    }
    if (bad) {
      usage_error(out, err, builder, sub, "vq9 " + word, "unrecognized arguments: " + *bad);
      return {ParseOutcome::Exit, exit_status(ErrorCode::kUsage), {}};
    }
    outcome.args.cmd = word;
    outcome.args.rest.assign(argv.begin() + static_cast<std::ptrdiff_t>(j), argv.end());
    return outcome;
  }

  // The vector overload of CLI11's parse() takes its arguments from the back, so they must be
  // handed over in reverse.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  // The help exceptions derive from ParseError and must be caught before it, or a help request
  // would end as a usage error. app.help() passes on to the selected subcommand, if there is one.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help() << std::flush;
    return {ParseOutcome::Exit, exit_status(ErrorCode::kOk), {}};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All) << std::flush;
    return {ParseOutcome::Exit, exit_status(ErrorCode::kOk), {}};
  } catch (const CLI::ParseError& e) {
    // An empty line selects nothing and fails the required-subcommand rule, so its error is
    // reported under plain "vq9"; otherwise the usage shown is that of the chosen subcommand.
    auto selected = app.get_subcommands();
    const CLI::App* where = selected.empty() ? &app : selected.front();
    std::string prog = selected.empty() ? "vq9" : "vq9 " + selected.front()->get_name();
    usage_error(out, err, builder, where, prog, e.what());
    return {ParseOutcome::Exit, exit_status(ErrorCode::kUsage), {}};
  }
  if (app.count("--version") > 0) {
    out << "VQ-9 " << VQ9_VERSION << std::endl;
    return {ParseOutcome::Exit, exit_status(ErrorCode::kOk), {}};
  }
  builder.finish();
  // front() exists because require_subcommand(1) makes a parse without a subcommand throw.
  outcome.args.cmd = app.get_subcommands().front()->get_name();
  return outcome;
}

}  // namespace vq9::cli
