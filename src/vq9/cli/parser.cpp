/*
 * Turns the argument list into a filled Args with a command word, or into an exit status once
 * help, the version or a usage error has been printed. One table of words feeds both the CLI11 app
 * and the hand-written checks that run before it. These checks settle leading options, unknown
 * words and the pass-through subcommands, so CLI11 parses only the remaining commands. Options
 * with an optional or integer target are first read into storage owned by the Builder, and
 * finish() copies them to Args after a successful parse. Usage errors exit with status 2.
 */
#include "vq9/cli/parser.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>

#include "vq9/container.h"

namespace vq9::cli {

namespace {

// The word is the name registered with CLI11, an entry in the list of valid choices and the value
// stored in Args::cmd, which the dispatcher compares literally. Renaming one here therefore needs
// the same change in its branch and in build().
struct SubcommandSpec {
  const char* word;
  const char* help;
};

// Registration order is the order of the help listing.
const SubcommandSpec SUBCOMMANDS[] = {
    {"compress", ""},
    {"decompress", ""},
    {"verify", ""},
    {"bench", ""},
    {"query", "predicate/projection pushdown on a queryable (qcolumnar) file"},
    {"sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)"},
    {"info", "show codec, schema, row-groups and integrity status of a .vq9"},
    {"arrow", "export a queryable (qcolumnar/qjson) .vq9 to Apache Arrow / Feather"},
    {"integrity", "verify the embedded SHA-256 integrity trailer of a .vq9"},
    {"page", "build a sprigly-database .html from a source file or .vq9"},
    {"bundle", "bundle many files into one .vq9 (each verified independently)"},
    {"migrate", "bulk-compress a folder of files to VQ-9, verified"},
    {"sprigly-ai",
     "build/query a tiny on-device \"Sprigly AI\" from a knowledge folder, packed in one verified .vq9m (offline, "
     "generative)"},
    {"audit",
     "honest compressibility report for any file (classification, Shannon floor, VQ-9 edge, STRONG/CAPABILITY/PASS "
     "verdict)"},
    {"media",
     "queryable, verified media container: address any frame, query by time/motion/content, pull a clip out, prove "
     "integrity \u2014 no pixel re-encode"},
    {"optimize",
     "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end (never worse than "
     "baseline), with an optional auditable BOUNDED (error-bounded lossy) mode"},
    {"video",
     "lossless video / frame-sequence codec: intra + temporal motion compensation, verified (archival/scientific "
     "master video, not streaming)"},
    {"fetch",
     "ingest from a URL straight to a verified .vq9 \u2014 for line-streamable data the raw plaintext is never written "
     "to disk"},
    {"condition-monitor",
     "label-free condition monitoring: a free degradation health index from the compression residual for any "
     "multi-sensor asset (validated on NASA C-MAPSS)"},
    {"risk-tape",
     "model-free market-stress index + order-flow structure from the compressed market-data tape \u2014 a "
     "risk/correlation gauge, not alpha"},
    {"evidence-capsule",
     "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified weight store -> "
     "byte-exact offline replay + tamper-detect"},
    {"vault",
     "self-host the confidential clean-room query endpoint for a container (no serverless caps; grants validated)"},
};

// The help text of `rest` for each pass-through subcommand.
const std::map<std::string, std::string>& rest_help() {
  // The keys also define which subcommands are pass-through, since is_pass_through() looks here.
  // Each key must stand in SUBCOMMANDS as well: build() fetches its app with sub[word], and a map
  // yields a null pointer for a word it has not seen.
  static const std::map<std::string, std::string> help = {
      {"sprigly-ai", "build <kb_dir> <out.vq9m> | ask <file.vq9m> \"question\""},
      {"audit", "<file> [<file> ...] [--json]"},
      {"media", "<op> ...  build|info|query|get|clip|export|redact|verify"},
      {"optimize", "compress IN OUT [--bound F] | decompress IN OUT | verify IN"},
      {"video", "compress IN.y4m|IN.npy OUT | decompress IN OUT.npy | verify IN"},
      {"condition-monitor", "<op> ...  validate | report <csv> [window]"},
      {"risk-tape", "<op> ...  validate [panel.parquet]"},
      {"evidence-capsule", "<op> ...  demo [model_id]"},
      {"vault", "serve <container.vq9> [--port N]"},
  };
  return help;
}

// A decimal integer with an optional sign.
bool parse_decimal(const std::string& s, int64_t& value) {
  // The value is written only on success, so a caller's default survives a failed parse. An empty
  // string, a lone sign, blanks and trailing text all fail, while "+7" and "007" both give 7.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  // Checking the digits by hand first rejects a second sign, as in "+-5", and leaves overflow as
  // the only way the conversion below can fail.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // The magnitude is read unsigned because the lowest int64_t has no positive counterpart:
  // 9223372036854775808 fits in uint64_t but not in int64_t.
  uint64_t magnitude = 0;
  auto r = std::from_chars(s.data() + i, s.data() + s.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (negative) {
    // Negative numbers reach one further than positive ones. For "-9223372036854775808" the
    // magnitude equals INT64_MAX + 1 and INT64_MIN is assigned directly, since casting and
    // negating it would overflow; a magnitude one larger is refused.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// CLI11 takes an empty result as success and any other text as the error message, so a bad number
// fails during parsing and reaches the user through usage_error(). The parsed value is dropped
// here and computed again in finish().
const CLI::Validator& decimal_int() {
  static const CLI::Validator v(
      [](std::string& s) -> std::string {
        int64_t ignored = 0;
        return parse_decimal(s, ignored) ? std::string() : "invalid int value: '" + s + "'";
      },
      "", "INT");
  return v;
}

// Options whose value is an integer are read as text, checked, then converted.
struct IntField {
  // CLI11 keeps a reference to this string and writes the raw token into it, so the object must
  // not move after the option is registered.
  std::string text;
  CLI::Option* option = nullptr;
};

// Collects pairs of a registered option and its final place in Args. It has to outlive the parse,
// because CLI11 writes into the storage held here, and the Args it refers to must outlive it in
// turn.
struct Builder {
  explicit Builder(Args& a) : args(a) {}
  Args& args;
  // Shared with the app, so that usage_error() can produce the same usage line as the help text.
  std::shared_ptr<CLI::Formatter> formatter = std::make_shared<CLI::Formatter>();
  std::vector<std::pair<IntField*, int64_t*>> ints;
  std::vector<std::pair<IntField*, std::optional<int64_t>*>> optional_ints;
  // Held through unique_ptr so that growth of the vector moves only the pointers; the strings
  // CLI11 refers to keep their addresses. The two storage vectors below rely on the same thing.
  std::vector<std::unique_ptr<IntField>> fields;
  std::vector<std::pair<CLI::Option*, std::optional<std::string>*>> optional_texts;
  std::vector<std::pair<CLI::Option*, std::optional<std::vector<std::string>>*>> optional_lists;
  std::vector<std::unique_ptr<std::string>> text_storage;
  std::vector<std::unique_ptr<std::vector<std::string>>> list_storage;

  // The target is left alone until finish(), and stays at its default when the option is absent.
  // Use this for fields that have a default value, and add_optional_int() where the command must
  // tell "not given" from a number.
  CLI::Option* add_int(CLI::App* app, const std::string& name, int64_t* target, const std::string& help = "") {
    fields.push_back(std::make_unique<IntField>());
    IntField* f = fields.back().get();
    f->option = app->add_option(name, f->text, help)->check(decimal_int())->type_name("INT");
    ints.emplace_back(f, target);
    return f->option;
  }
  CLI::Option* add_optional_int(CLI::App* app, const std::string& name, std::optional<int64_t>* target,
                                const std::string& help = "") {
    fields.push_back(std::make_unique<IntField>());
    IntField* f = fields.back().get();
    f->option = app->add_option(name, f->text, help)->check(decimal_int())->type_name("INT");
    optional_ints.emplace_back(f, target);
    return f->option;
  }
  // Binding goes to a private string, and the option's count later decides whether the target is
  // set. An absent option thus leaves nullopt rather than an empty text.
  CLI::Option* add_optional_text(CLI::App* app, const std::string& name, std::optional<std::string>* target,
                                 const std::string& help = "") {
    text_storage.push_back(std::make_unique<std::string>());
    CLI::Option* o = app->add_option(name, *text_storage.back(), help);
    optional_texts.emplace_back(o, target);
    return o;
  }
  CLI::Option* add_optional_list(CLI::App* app, const std::string& name,
                                 std::optional<std::vector<std::string>>* target, const std::string& help) {
    list_storage.push_back(std::make_unique<std::vector<std::string>>());
    // Each occurrence takes exactly one value. Without this a list option would go on consuming
    // tokens, and in "query --eq 0:5 data.vq9" the file name would become a second filter instead
    // of the input.
    CLI::Option* o = app->add_option(name, *list_storage.back(), help)->allow_extra_args(false);
    optional_lists.emplace_back(o, target);
    return o;
  }

  // Call it once, after app.parse() has returned without throwing. Only options that were present
  // are copied, so defaults and empty optionals stay as they were.
  void finish() {
    // The result of the conversion can be ignored because the validator has already accepted the
    // same text.
    for (auto& [f, target] : ints)
      if (f->option->count() > 0) parse_decimal(f->text, *target);
    for (auto& [f, target] : optional_ints) {
      // A temporary is needed since the target is an optional: it becomes engaged only when there
      // is a number to store.
      int64_t v = 0;
      if (f->option->count() > 0 && parse_decimal(f->text, v)) *target = v;
    }
    for (auto& [o, target] : optional_texts)
      if (o->count() > 0) *target = o->as<std::string>();
    for (auto& [o, target] : optional_lists)
      if (o->count() > 0) *target = o->as<std::vector<std::string>>();
  }
};

// Shared by compress, verify and bench. All three bind the same Args fields, which works because a
// command line selects just one subcommand.
void add_common(Builder& b, CLI::App* p) {
  Args& a = b.args;
  b.add_optional_text(p, "--templates", &a.templates);
  b.add_int(p, "--preset", &a.preset);
  b.add_optional_int(p, "--max-lines", &a.max_lines);
  b.add_optional_text(p, "--delim", &a.delim, "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  p->add_flag("--quoted", a.quoted, "RFC-4180 quote-aware parsing for 'columnar' CSV");
  p->add_option("--backend", a.backend, "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)")
      ->check(CLI::IsMember({"xz", "zstd"}));
}

// Registers all subcommands on one app and one Args. Several of them bind the same field, such as
// input or domain, so a default assigned here is visible to each of them.
void build(CLI::App& app, Builder& b) {
  Args& a = b.args;
  const std::vector<std::string> domains = codec_domains();
  // "auto" is no codec in the table, so it is added to a separate list. Compress and fetch accept
  // it, while verify and bench check against the plain list and need a named codec.
  std::vector<std::string> domains_auto = domains;
  domains_auto.push_back("auto");

  app.description("VQ-9 structure-aware lossless compression");
  b.formatter->label("Usage", "usage");
  // Formatter and option defaults are inherited when a subcommand is created, so both must be set
  // before the loop that adds them. With TakeLast a repeated single-value option is no error:
  // "--preset 3 --preset 9" gives 9.
  app.formatter(b.formatter);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Exactly one subcommand is required, which lets parse_command_line() take the front of the
  // selected list without checking that it is there.
  app.require_subcommand(1);
  static const std::string version_help = "show program's version number and exit";
  app.add_flag("--version", version_help);

  std::map<std::string, CLI::App*> sub;
  for (const auto& s : SUBCOMMANDS) sub[s.word] = app.add_subcommand(s.word, s.help);

  // compress
  CLI::App* p = sub["compress"];
  p->add_option("domain", a.domain, "codec, or 'auto' to pick one by structural fingerprint + verified bake-off")
      ->required()
      ->check(CLI::IsMember(domains_auto));
  p->add_option("input", a.input)->required();
  p->add_option("output", a.output)->required();
  add_common(b, p);
  p->add_option("--optimize", a.optimize,
                "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable "
                "(queryable) codec")
      ->check(CLI::IsMember({"size", "query"}));
  p->add_flag("--stream", a.stream, "chunked streaming (bounded memory; log/columnar only)");
  b.add_int(p, "--chunk-lines", &a.chunk_lines);
  p->add_flag("--bloom", a.bloom, "qcolumnar: add per-block bloom filters for text columns (fast point lookups)");
  b.add_optional_int(p, "--row-group", &a.row_group,
                     "rows per row-group for the queryable codec (qcolumnar); smaller = finer query skipping, larger "
                     "= better ratio");
  p->add_flag("--keep-queryable", a.keep_queryable,
              "queryable codecs: keep the queryable encoding even when the RAW fallback would be smaller (a RAW "
              "flip silently loses query-in-place)");
  p->add_option("--block-backend", a.block_backend,
                "queryable block compression: 'auto' = per-block best-of(xz,zstd); 'zstd' = fast-decode profile "
                "(~12x faster decode, WASM-decodable; costs a few % of ratio where xz would have won)")
      ->check(CLI::IsMember({"auto", "zstd"}));

  // decompress
  p = sub["decompress"];
  p->add_option("input", a.input)->required();
  p->add_option("output", a.output)->required();

  // verify, bench
  for (const char* word : {"verify", "bench"}) {
    p = sub[word];
    p->add_option("domain", a.domain)->required()->check(CLI::IsMember(domains));
    p->add_option("input", a.input)->required();
    add_common(b, p);
  }

  // query
  p = sub["query"];
  p->add_option("input", a.input)->required();
  b.add_optional_list(p, "--where", &a.where,
                      "range filter on COL (index OR field name), inclusive; int or decimal (repeatable)")
      ->type_name("COL:LO:HI");
  b.add_optional_list(p, "--eq", &a.eq, "equality filter on COL (index OR field name; int/decimal/text; repeatable)")
      ->type_name("COL:VALUE");
  b.add_optional_text(p, "--select", &a.select, "comma-separated columns to return (indices OR field names)")
      ->type_name("C0,C1,...");
  b.add_int(p, "--limit", &a.limit, "max rows to print (default 50)");
  b.add_optional_text(p, "--extract", &a.extract,
                      "write the matching rows to a NEW verified, queryable .vq9 (the \"then what\") instead of "
                      "printing \u2014 source is never rehydrated")
      ->type_name("OUT.vq9");
  b.add_optional_text(p, "--region", &a.region,
                      "genomics: extract a region of a vcf .vq9 into a new verified sub-cohort (use with --extract "
                      "OUT.vq9)")
      ->type_name("CHR:START-END");

  // sql
  p = sub["sql"];
  p->add_option("input", a.input)->required();
  p->add_option("query", a.query, "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"")->required();
  b.add_optional_text(p, "--extract", &a.extract,
                      "write the matching rows to a NEW verified, queryable .vq9 instead of printing")
      ->type_name("OUT.vq9");

  // info, integrity
  sub["info"]->add_option("input", a.input)->required();
  sub["integrity"]->add_option("input", a.input)->required();

  // arrow
  p = sub["arrow"];
  p->add_option("input", a.input)->required();
  // Optional positionals go to output_opt rather than output, so the command can tell that no path
  // was given.
  b.add_optional_text(p, "output", &a.output_opt);
  p->add_option("--format", a.format)->check(CLI::IsMember({"ipc", "feather"}));

  // page
  p = sub["page"];
  p->add_option("input", a.input)->required();
  b.add_optional_text(p, "output", &a.output_opt);
  b.add_optional_text(p, "--title", &a.title);
  b.add_optional_text(p, "--subtitle", &a.subtitle);

  // bundle
  p = sub["bundle"];
  p->add_option("output", a.output)->required();
  p->add_option("inputs", a.inputs)->required();

  // migrate
  p = sub["migrate"];
  p->add_option("src", a.src)->required();
  p->add_option("dst", a.dst)->required();
  b.add_optional_int(p, "--workers", &a.workers);

  // fetch
  p = sub["fetch"];
  p->add_option("url", a.url)->required();
  p->add_option("output", a.output)->required();
  // Fetch may omit its domain, so the default is placed in the shared field before parsing.
  // Compress, verify and bench are unaffected, because their domain is required and overwrites it.
  a.domain = "auto";
  p->add_option("domain", a.domain, "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)")
      ->check(CLI::IsMember(domains_auto));
  b.add_int(p, "--preset", &a.preset);
  b.add_optional_text(p, "--delim", &a.delim);
  b.add_int(p, "--chunk-lines", &a.chunk_lines);
  p->add_option("--backend", a.backend)->check(CLI::IsMember({"xz", "zstd"}));
  p->add_flag("--buffer", a.buffer, "force buffered mode (download then compress) even for streamable codecs");

  // pass-through subcommands: `rest` is gathered by hand (see parse_command_line)
  for (const auto& [word, help] : rest_help()) sub[word]->add_option("rest", a.rest, help);
}

bool is_help(const std::string& t) { return t == "-h" || t == "--help"; }

// Prints the usage line and the problem on the error stream but does not exit; each caller returns
// status 2 itself. The program name is passed in so that errors inside a subcommand read "vq9
// compress: error: ...".
void usage_error(const Builder& b, const CLI::App* where, const std::string& prog, const std::string& problem) {
  std::cout.flush();
  std::cerr << b.formatter->make_usage(where, prog) << prog << ": error: " << problem << std::endl;
}

}  // namespace

const std::vector<std::string>& subcommand_words() {
  // Built once from the table and kept in its order, which is also the order of the choices shown
  // for an unknown word.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    for (const auto& s : SUBCOMMANDS) w.push_back(s.word);
    return w;
  }();
  return words;
}

bool is_pass_through(const std::string& word) { return rest_help().count(word) > 0; }

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
  ParseOutcome outcome;
  // The outcome is declared before the app and the builder because both hold references into its
  // args.
  CLI::App app("", "vq9");
  Builder builder(outcome.args);
  build(app, builder);

  // Top-level options before the subcommand word act in order; a
  // pass-through subcommand takes every token from its first non-option
  // token (or a "--") to the end as `rest`.
  size_t i = 0;
  bool unknown_option = false;
  std::string first_unknown;
  // Help and version act at once, while an unknown option is only noted until the scan ends. So
  // "vq9 --foo --help" prints the help with status 0, and "vq9 --foo --bar" reports --foo with
  // status 2. An empty token stops the scan and is then refused as an invalid choice.
  for (; i < argv.size() && !argv[i].empty() && argv[i][0] == '-'; ++i) {
    if (is_help(argv[i])) {
      std::cout << app.help() << std::flush;
      return {ParseOutcome::Exit, 0, {}};
    }
    if (argv[i] == "--version") {
      std::cout << "VQ-9 " << VQ9_VERSION << std::endl;
      return {ParseOutcome::Exit, 0, {}};
    }
    if (!unknown_option) first_unknown = argv[i];
    unknown_option = true;
  }
  if (unknown_option) {
    usage_error(builder, &app, "vq9", "unrecognized arguments: " + first_unknown);
    return {ParseOutcome::Exit, 2, {}};
  }
  if (!unknown_option && i < argv.size() &&
      std::find(subcommand_words().begin(), subcommand_words().end(), argv[i]) == subcommand_words().end()) {
    std::string choices;
    for (const auto& w : subcommand_words()) choices += (choices.empty() ? "'" : ", '") + w + "'";
    usage_error(builder, &app, "vq9", "argument cmd: invalid choice: '" + argv[i] + "' (choose from " + choices + ")");
    return {ParseOutcome::Exit, 2, {}};
  }
  if (!unknown_option && i < argv.size() && is_pass_through(argv[i])) {
    const std::string& word = argv[i];
    CLI::App* sub = app.get_subcommand(word);
    size_t j = i + 1;
    std::optional<std::string> bad;
    // Only options directly after the word are examined. "audit --json f" is a usage error, "audit
    // f --json" hands over both tokens, and "audit f --help" leaves the help request to the
    // engine.
    for (; j < argv.size() && !argv[j].empty() && argv[j][0] == '-' && argv[j] != "--"; ++j) {
      if (is_help(argv[j])) {
        // The argument is put before the subcommand's own name, so the usage line starts with
        // "vq9" and the word.
        std::cout << sub->help("vq9") << std::flush;
        return {ParseOutcome::Exit, 0, {}};
      }
      if (!bad) bad = argv[j];
    }
    if (bad) {
      usage_error(builder, sub, "vq9 " + word, "unrecognized arguments: " + *bad);
      return {ParseOutcome::Exit, 2, {}};
    }
    outcome.args.cmd = word;
    // A leading "--" is passed on too: "audit -- --json" gives a rest of two tokens. With nothing
    // after the word the rest is empty, and the engine's command line deals with that.
    outcome.args.rest.assign(argv.begin() + static_cast<std::ptrdiff_t>(j), argv.end());
    return outcome;
  }

  // CLI11's vector overload takes its arguments last first and without a program name. An empty
  // command line also gets this far, and the required subcommand makes the parse throw.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // This clause must precede ParseError, from which the help exceptions derive. When a
    // subcommand has been selected, help() on the app delegates to it, so "vq9 compress --help"
    // describes compress.
    std::cout << app.help() << std::flush;
    return {ParseOutcome::Exit, 0, {}};
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All) << std::flush;
    return {ParseOutcome::Exit, 0, {}};
  } catch (const CLI::ParseError& e) {
    // The list holds only subcommands met before the failure. If there is one, its usage line is
    // shown, since a missing output for compress is not explained by the top-level usage.
    auto selected = app.get_subcommands();
    const CLI::App* where = selected.empty() ? &app : selected.front();
    std::string prog = selected.empty() ? "vq9" : "vq9 " + selected.front()->get_name();
    usage_error(builder, where, prog, e.what());
    return {ParseOutcome::Exit, 2, {}};
  }
  if (app.count("--version") > 0) {
    std::cout << "VQ-9 " << VQ9_VERSION << std::endl;
    return {ParseOutcome::Exit, 0, {}};
  }
  builder.finish();
  // The pass-through path has already returned with its own cmd, so this sets the word for the
  // remaining commands.
  outcome.args.cmd = app.get_subcommands().front()->get_name();
  return outcome;
}

}  // namespace vq9::cli
