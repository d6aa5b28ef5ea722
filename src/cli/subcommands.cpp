/*
 * Drives the `vq9` command line from one static table that pairs a subcommand word either with an
 * options function and a run function, or with a door to an engine. The options functions bind
 * command-line arguments to fields of the OptionSet's Args, so parsing fills that struct before
 * anything runs. dispatch then looks up the word in args.cmd and gives the whole Args to a run
 * function, or only the remaining tokens to a door's entry. An engine without an entry still has
 * its row, so its word is found and reported as unavailable.
 */
#include "cli/subcommands.h"

#include <CLI/CLI.hpp>

#include "common/errors.h"
#include "engines/framewise/cli.h"
#include "engines/reelhouse/reelhouse.h"
#include "engines/tunewell/tunewell.h"
#include "servers/strongroom/strongroom.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "vq9/codec_table.h"

namespace vq9::cli {

namespace {

// Works on its own copy of the codec list, so "auto" stays out of the list that verify and bench
// check against. Used by compress and fetch, the two subcommands that can choose a codec
// themselves.
std::vector<std::string> domains_or_auto() {
  std::vector<std::string> d = codec_domains();
  d.push_back("auto");
  return d;
}

// compress, verify, bench
void common_options(OptionSet& b, CLI::App* p) {
  // CLI11 keeps references to the fields bound here and writes to them during the parse, so the
  // Args behind `b` must still be alive at that point.
  Args& a = b.args;
  b.add_optional_text(p, "--templates", &a.templates);
  b.add_int(p, "--preset", &a.preset);
  b.add_optional_int(p, "--max-lines", &a.max_lines);
  b.add_optional_text(p, "--delim", &a.delim, "field delimiter for 'columnar' (e.g. ',', '\\t', ';', '|')");
  p->add_flag("--quoted", a.quoted, "RFC-4180 quote-aware parsing for 'columnar' CSV");
  // A name outside the list fails while parsing, before the command touches its input.
  p->add_option("--backend", a.backend, "entropy backend: xz (max ratio, default) or zstd (fast / high-throughput)")
      ->check(CLI::IsMember({"xz", "zstd"}));
}

// Positional arguments are filled in the order they are registered, so domain, input and output
// must stay in this sequence: `compress columnar a.csv a.vq9` gives domain "columnar", input
// "a.csv" and output "a.vq9".
void compress_options(OptionSet& b, CLI::App* p) {
  Args& a = b.args;
  p->add_option("domain", a.domain, "codec, or 'auto' to pick one by structural fingerprint + verified bake-off")
      ->required()
      ->check(CLI::IsMember(domains_or_auto()));
  p->add_option("input", a.input)->required();
  p->add_option("output", a.output)->required();
  common_options(b, p);
  // Narrows the choice made for "auto"; the check only limits the word itself and does not require
  // that the domain be "auto".
  p->add_option("--optimize", a.optimize,
                "auto-select policy: 'size' picks the smallest codec, 'query' prefers the block-addressable "
                "(queryable) codec")
      ->check(CLI::IsMember({"size", "query"}));
  p->add_flag("--stream", a.stream, "chunked streaming (bounded memory; log/columnar only)");
  b.add_int(p, "--chunk-lines", &a.chunk_lines);
  b.add_optional_int(p, "--chunk-bytes", &a.chunk_bytes,
                     "--stream: byte budget of one chunk; longer lines are stored raw in slices of this size");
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
}

void input_output_options(OptionSet& b, CLI::App* p) {
  p->add_option("input", b.args.input)->required();
  p->add_option("output", b.args.output)->required();
}

// verify, bench
void domain_input_options(OptionSet& b, CLI::App* p) {
  // Uses the plain codec list, so `verify auto FILE` is refused as a usage error: these two
  // subcommands need a named codec.
  p->add_option("domain", b.args.domain)->required()->check(CLI::IsMember(codec_domains()));
  p->add_option("input", b.args.input)->required();
  common_options(b, p);
}

void query_options(OptionSet& b, CLI::App* p) {
  Args& a = b.args;
  p->add_option("input", a.input)->required();
  // type_name only changes the placeholder shown in the help. The COL:LO:HI shape is not checked
  // here, and the same holds for the other placeholders below.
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
}

void sql_options(OptionSet& b, CLI::App* p) {
  Args& a = b.args;
  p->add_option("input", a.input)->required();
  // The statement is one positional argument, so it has to be quoted in a shell; unquoted, its
  // words would arrive as separate arguments.
  p->add_option("query", a.query, "e.g. \"SELECT a,b WHERE ts BETWEEN x AND y AND price >= 42000\"")->required();
  b.add_optional_text(p, "--extract", &a.extract,
                      "write the matching rows to a NEW verified, queryable .vq9 instead of printing")
      ->type_name("OUT.vq9");
}

void input_option(OptionSet& b, CLI::App* p) { p->add_option("input", b.args.input)->required(); }

void arrow_options(OptionSet& b, CLI::App* p) {
  Args& a = b.args;
  p->add_option("input", a.input)->required();
  // Bound to output_opt rather than output, so that the command can tell a path left out from one
  // that was given.
  b.add_optional_text(p, "output", &a.output_opt);
  p->add_option("--format", a.format)->check(CLI::IsMember({"ipc", "feather"}));
}

void page_options(OptionSet& b, CLI::App* p) {
  Args& a = b.args;
  p->add_option("input", a.input)->required();
  b.add_optional_text(p, "output", &a.output_opt);
  b.add_optional_text(p, "--title", &a.title);
  b.add_optional_text(p, "--subtitle", &a.subtitle);
}

// The output comes first because inputs takes the list that follows: `bundle out.vq9 a.csv b.log`
// writes out.vq9 from two files. With inputs required, an empty bundle cannot be requested.
void bundle_options(OptionSet& b, CLI::App* p) {
  p->add_option("output", b.args.output)->required();
  p->add_option("inputs", b.args.inputs)->required();
}

void migrate_options(OptionSet& b, CLI::App* p) {
  p->add_option("src", b.args.src)->required();
  p->add_option("dst", b.args.dst)->required();
  // Left unset when the option is absent, so the command can tell that apart from an explicit
  // number.
  b.add_optional_int(p, "--workers", &b.args.workers);
}

void fetch_options(OptionSet& b, CLI::App* p) {
  Args& a = b.args;
  p->add_option("url", a.url)->required();
  p->add_option("output", a.output)->required();
  // The domain is an optional third positional here, so the field needs its value before the
  // parse; a domain on the command line overwrites it. compress, verify and bench require theirs
  // and so do not depend on this default.
  a.domain = "auto";
  p->add_option("domain", a.domain, "codec, or 'auto' (inferred from URL/Content-Type; whole-file autoselect buffers)")
      ->check(CLI::IsMember(domains_or_auto()));
  b.add_int(p, "--preset", &a.preset);
  b.add_optional_text(p, "--delim", &a.delim);
  // Shares its field with compress's --chunk-lines, so a changed type or default in Args affects
  // both subcommands.
  b.add_int(p, "--chunk-lines", &a.chunk_lines);
  p->add_option("--backend", a.backend)->check(CLI::IsMember({"xz", "zstd"}));
  p->add_flag("--buffer", a.buffer, "force buffered mode (download then compress) even for streamable codecs");
}

// Builds the door of one table row. `module` must not be null, since is_door() tests just that
// field, and `what` ends in an open parenthesis that dispatch closes. Leaving `entry` out marks
// the engine as absent.
Door door(const char* rest_help, const char* module, const char* what, EngineEntry entry = nullptr) {
  return {rest_help, module, what, entry};
}

}  // namespace

// Built once, on the first call, and constant afterwards, so pointers into it stay valid for later
// callers. Rows with `{}` as door have a null module and count as ordinary commands. Door rows
// have null options and run functions, so code that walks the table must test is_door() before
// calling either.
const std::vector<Subcommand>& subcommands() {
  // Engines of this system get their entry function in their door as they
  // are built; the outside engines stay absent unless a build provides them.
  static const std::vector<Subcommand> table = {
      {"compress", "", compress_options, cmd_compress, {}},
      {"decompress", "", input_output_options, cmd_decompress, {}},
      {"verify", "", domain_input_options, cmd_verify, {}},
      {"bench", "", domain_input_options, cmd_bench, {}},
      {"query", "predicate/projection pushdown on a queryable (qcolumnar) file", query_options, cmd_query, {}},
      {"sql", "SQL-ish SELECT ... WHERE over a queryable file (range-GET)", sql_options, cmd_sql, {}},
      {"info", "show codec, schema, row-groups and integrity status of a .vq9", input_option, cmd_info, {}},
      {"arrow",
       "export a queryable (qcolumnar/qjson) .vq9 to Apache Arrow / Feather",
       arrow_options,
       cmd_arrow,
       {}},
      {"integrity", "verify the embedded SHA-256 integrity trailer of a .vq9", input_option, cmd_integrity, {}},
      {"page", "build a sprigly-database .html from a source file or .vq9", page_options, cmd_page, {}},
      {"bundle", "bundle many files into one .vq9 (each verified independently)", bundle_options, cmd_bundle, {}},
      {"migrate", "bulk-compress a folder of files to VQ-9, verified", migrate_options, cmd_migrate, {}},
      {"sprigly-ai",
       "build/query a tiny on-device \"Sprigly AI\" from a knowledge folder, packed in one verified .vq9m (offline, "
       "generative)",
       nullptr, nullptr,
       door("build <kb_dir> <out.vq9m> | ask <file.vq9m> \"question\"", "sproutmind",
            "error: the Sprigly AI engine is not installed in this build (")},
      {"audit",
       "honest compressibility report for any file (classification, Shannon floor, VQ-9 edge, STRONG/CAPABILITY/PASS "
       "verdict)",
       nullptr, nullptr,
       door("<file> [<file> ...] [--json]", "ledgerlens",
            "error: the compressibility-audit engine is not installed in this build (")},
      {"media",
       "queryable, verified media container: address any frame, query by time/motion/content, pull a clip out, prove "
       "integrity \u2014 no pixel re-encode",
       nullptr, nullptr,
       door("<op> ...  build|info|query|get|clip|export|redact|verify", "reelhouse",
            "error: the media-container engine is not installed in this build (", reelhouse::run_cli)},
      {"optimize",
       "adaptive numeric/columnar compressor: auto-selects the best transform + entropy back-end (never worse than "
       "baseline), with an optional auditable BOUNDED (error-bounded lossy) mode",
       nullptr, nullptr,
       door("compress IN OUT [--bound F] | decompress IN OUT | verify IN", "tunewell",
            "error: the optimize engine is not installed in this build (", tunewell::run_cli)},
      {"video",
       "lossless video / frame-sequence codec: intra + temporal motion compensation, verified (archival/scientific "
       "master video, not streaming)",
       nullptr, nullptr,
       door("compress IN.y4m|IN.npy OUT | decompress IN OUT.npy | verify IN", "framewise",
            "error: the video engine is not installed in this build (", framewise::run_cli)},
      {"fetch",
       "ingest from a URL straight to a verified .vq9 \u2014 for line-streamable data the raw plaintext is never "
       "written to disk",
       fetch_options,
       cmd_fetch,
       {}},
      {"condition-monitor",
       "label-free condition monitoring: a free degradation health index from the compression residual for any "
       "multi-sensor asset (validated on NASA C-MAPSS)",
       nullptr, nullptr,
       door("<op> ...  validate | report <csv> [window]", "wearwatch",
            "error: the condition-monitoring engine is not installed in this build (")},
      {"risk-tape",
       "model-free market-stress index + order-flow structure from the compressed market-data tape \u2014 a "
       "risk/correlation gauge, not alpha",
       nullptr, nullptr,
       door("<op> ...  validate [panel.parquet]", "perilroll",
            "error: the risk-tape engine is not installed in this build (")},
      {"evidence-capsule",
       "notarized, reproducible receipt for an AI inference: tiny per-inference capsule + verified weight store -> "
       "byte-exact offline replay + tamper-detect",
       nullptr, nullptr,
       door("<op> ...  demo [model_id]", "proofpod",
            "error: the evidence-capsule engine is not installed in this build (")},
      {"vault",
       "self-host the confidential clean-room query endpoint for a container (no serverless caps; grants validated)",
       nullptr, nullptr,
       door("serve <container.vq9> [--vault-url URL] [--port N]", "strongroom",
            "error: the vault self-host module is not available (", strongroom::cli)},
  };
  return table;
}

// Matches the whole word exactly, with case: "info" is found, while "inf" and "Info" give nullptr.
// The result points into the static table and must not be freed.
const Subcommand* find_subcommand(std::string_view word) {
  // The first match wins, so a duplicate word further down would be unreachable. Each row needs a
  // non-null word, because comparing a string_view with a null pointer is undefined.
  for (const Subcommand& s : subcommands())
    if (word == s.word) return &s;
  return nullptr;
}

// The streams serve the doors and the messages printed here. Ordinary run functions receive only
// Args, so redirecting `out` or `err` does not redirect what they print.
int dispatch(const Args& args, std::ostream& out, std::ostream& err) {
  const Subcommand* s = find_subcommand(args.cmd);
  // Doors are tested before `run`, which is null in their rows; the other way round, every engine
  // would end in the "nothing to run" error.
  if (s && s->is_door()) {
    if (!s->door.entry) {
      // Completes the row's prefix. For `audit` the line ends "is not installed in this build (No
      // module named 'ledgerlens')".
      err << s->door.missing_prefix << "No module named '" << s->door.module << "')" << std::endl;
      return exit_status(ErrorCode::kUnavailable);
    }
    // The engine parses its own tokens, and its status is passed on unchanged.
    return s->door.entry(args.rest, out, err);
  }
  // Covers both a word missing from the table and a row that has neither a door nor a run
  // function. The null test must come first, as `s` is dereferenced after it.
  if (!s || !s->run) {
    // Keeps earlier output ahead of the error when both streams go to the same place.
    out.flush();
    err << "error: vq9 " << args.cmd << " has nothing to run in this build" << std::endl;
    return exit_status(ErrorCode::kUnavailable);
  }
  return s->run(args);
}

}  // namespace vq9::cli
