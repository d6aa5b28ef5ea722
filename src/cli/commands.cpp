#include "cli/commands.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <map>
#include <memory>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/sink.h"
#include "query/lectern.h"
#include "query/pushdown.h"
#include "query/querylet.h"
#include "cli/bench.h"
#include "cli/fetch.h"
#include "cli/info.h"
#include "vq9/container.h"
#include "vq9/escapes.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"
#include "vq9/select.h"
#include "vq9/vcf_region.h"

namespace vq9::cli {

namespace {

// Integers reach the pipeline as int; values beyond its range stay out of
// range there (and are refused by it) instead of wrapping.
int as_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

int backend_id(const std::string& name) { return name == "zstd" ? B_ZSTD : B_XZ; }

// The sink of every branch: report lines on standard output, notes on
// standard error.
Sink& console() {
  static StreamSink sink(std::cout, std::cerr);
  return sink;
}

void error_line(const std::string& message) {
  std::cout.flush();
  std::cerr << "error: " << message << std::endl;
}

// The code of an error met while compressing raw input (compress, verify,
// bench, fetch): bytes that a codec or decoder cannot take are the input's
// fault there (kBadInput), not a damaged container's.
ErrorCode compressing_fault(const std::exception& e) {
  ErrorCode code = error_code(e);
  return code == ErrorCode::kCorrupt ? ErrorCode::kBadInput : code;
}

// Runs one compressing branch: an input the codec rejects is reported as
// any unhandled error is ("error: <kind>: <message>") and ends with the
// status of kBadInput; every other error passes to the caller.
template <class F>
int compressing(F&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    if (compressing_fault(e) != ErrorCode::kBadInput) throw;
    error_line(error_kind_name(e) + ": " + e.what());
    return exit_status(ErrorCode::kBadInput);
  }
  return exit_status(ErrorCode::kOk);
}

}  // namespace

Settings normalise(const Args& args) {
  Settings s;
  s.delimiter = args.delim ? decode_escapes(*args.delim) : ",";
  s.quoted = args.quoted;
  s.backend = backend_id(args.backend);
  return s;
}

int cmd_compress(const Args& a) {
  const Settings s = normalise(a);
  std::string domain = a.domain;
  std::string delimiter = s.delimiter;
  // Work the whole-file compress takes over: the raw candidate, started
  // before the choice, and the chosen codec's trial when it encoded the
  // whole input.
  PriorWork prior;
  const bool whole_file = !a.stream;
  if (domain == "auto") {
    if (whole_file && !a.max_lines) {
      // A file that cannot be read is left for the choice to report.
      try {
        prior.raw = std::make_shared<RawCandidate>(read_file(a.input), s.backend, as_int(a.preset));
      } catch (const std::exception&) {
        prior.raw = nullptr;
      }
    }
    AutoChoice choice = auto_select(a.input, a.optimize, whole_file ? &prior : nullptr);
    std::cout << "[auto] selected codec: " << choice.domain;
    if (choice.delimiter && !choice.delimiter->empty()) {
      std::cout << "  (delimiter=" << repr_str(*choice.delimiter) << ")";
      delimiter = *choice.delimiter;
    }
    std::cout << "  [--optimize " << a.optimize << "]" << std::endl;
    domain = choice.domain;
  }
  try {
    if (a.stream && is_in_place_domain(domain)) {
      compress_queryable_streaming(domain, a.input, a.output, as_int(a.preset), delimiter, s.backend, a.row_group,
                                   console(), a.block_backend);
    } else if (a.stream) {
      StreamOptions so;
      so.preset = as_int(a.preset);
      so.chunk_lines = a.chunk_lines;
      if (a.chunk_bytes) so.chunk_bytes = *a.chunk_bytes;
      so.delimiter = delimiter;
      so.quote_aware = s.quoted;
      so.backend = s.backend;
      compress_stream(domain, a.input, a.output, so, console());
    } else {
      CompressOptions co;
      co.preset = as_int(a.preset);
      co.template_csv = a.templates;
      co.max_lines = a.max_lines;
      co.delimiter = delimiter;
      co.quote_aware = s.quoted;
      co.backend = s.backend;
      co.row_group = a.row_group;
      co.bloom = a.bloom;
      co.keep_queryable = a.keep_queryable;
      co.block_backend = a.block_backend;
      compress(domain, a.input, a.output, co, console(), &prior);
    }
  } catch (const VQ9Error& e) {
    error_line(e.what());
    return exit_status(ErrorCode::kBadInput);
  } catch (const std::exception& e) {
    if (compressing_fault(e) != ErrorCode::kBadInput) throw;
    error_line(error_kind_name(e) + ": " + e.what());
    return exit_status(ErrorCode::kBadInput);
  }
  return exit_status(ErrorCode::kOk);
}

int cmd_decompress(const Args& a) {
  try {
    decompress(a.input, a.output, console());
  } catch (const std::exception& e) {
    std::string kind = error_kind_name(e);
    if (!is_malformed_input_kind(kind)) throw;
    error_line("not a valid VQ-9 file (" + kind + ": " + e.what() + ")");
    return exit_status(ErrorCode::kCorrupt);
  }
  return exit_status(ErrorCode::kOk);
}

namespace {

// The option record of verify and bench from the shared option set.
template <class O>
O round_trip_options(const Args& a) {
  const Settings s = normalise(a);
  O o;
  o.template_csv = a.templates;
  o.preset = as_int(a.preset);
  o.max_lines = a.max_lines;
  o.delimiter = s.delimiter;
  o.quote_aware = s.quoted;
  return o;
}

}  // namespace

int cmd_verify(const Args& a) {
  const auto options = round_trip_options<VerifyOptions>(a);
  return compressing([&] { verify(a.domain, a.input, options, console()); });
}

int cmd_bench(const Args& a) {
  const auto options = round_trip_options<BenchOptions>(a);
  return compressing([&] { bench(a.domain, a.input, options, console()); });
}

int cmd_query(const Args& a) {
  if (a.region && !a.region->empty() && (!a.extract || a.extract->empty())) {
    error_line("--region requires --extract OUT.vq9");
    return exit_status(ErrorCode::kUsage);
  }
  if (a.region && !a.region->empty()) {
    uint64_t kept = extract_vcf_region(a.input, *a.region, *a.extract, console(), B_XZ);
    std::cout << "extracted " << with_thousands(static_cast<int64_t>(kept)) << " variants in " << *a.region << " -> "
              << *a.extract << "  (a new verified sub-cohort .vq9)" << std::endl;
    return exit_status(ErrorCode::kOk);
  }
  QueryOptions q;
  q.where = a.where.value_or(std::vector<std::string>{});
  q.eq = a.eq.value_or(std::vector<std::string>{});
  q.select = a.select;
  q.limit = a.limit;
  q.extract = a.extract;
  q.backend = B_XZ;
  try {
    query(a.input, q, console());
  } catch (const std::exception& e) {
    // Damage met while reading the container refuses it, as decompress does.
    std::string kind = error_kind_name(e);
    if (!dynamic_cast<const Error*>(&e) || !is_malformed_input_kind(kind)) throw;
    error_line("not a valid VQ-9 file (" + kind + ": " + e.what() + ")");
    return exit_status(ErrorCode::kCorrupt);
  }
  return exit_status(ErrorCode::kOk);
}

int cmd_sql(const Args& a) {
  try {
    if (!a.extract || a.extract->empty()) {
      querylet::main({"querylet", a.input, a.query}, std::cout, std::cerr);
      return exit_status(ErrorCode::kOk);
    }
    refuse_same_file(*a.extract, {a.input});
    querylet::SqlResult r = querylet::run_sql(a.input, a.query);
    const std::vector<Row>& rows = r.result.rows;
    // The header names the selected references as typed; for "*" the
    // reader's column names (c0, c1, ... when it has none).
    std::vector<std::string> header;
    std::optional<std::vector<std::string>> select = querylet::compile_sql(a.query).select;
    if (select) {
      header = *select;
    } else {
      size_t ncells = rows.empty() ? 0 : rows[0].size();
      std::optional<std::vector<std::string>> names = r.reader->column_names();
      for (size_t c = 0; c < ncells; ++c)
        header.push_back(names && c < names->size() ? (*names)[c] : "c" + std::to_string(c));
    }
    r.reader->close();
    extract_rows(*a.extract, header, rows, console(), B_XZ);
    std::cout << "extracted " << with_thousands(static_cast<int64_t>(rows.size())) << " matching rows -> " << *a.extract
              << "  (a new verified, queryable .vq9)" << std::endl;
  } catch (const lectern::NotQueryable& e) {
    error_line(friendly_not_queryable(a.input));
    return exit_status(e.code());
  }
  return exit_status(ErrorCode::kOk);
}

int cmd_info(const Args& a) {
  return cli_info(
      a.input, [](const std::string& path) { return lectern::Lectern(path).schema(); }, console());
}

int cmd_integrity(const Args& a) { return cli_integrity(a.input, console()); }

int cmd_fetch(const Args& a) {
  FetchOptions fo;
  fo.domain = a.domain;
  fo.preset = as_int(a.preset);
  fo.chunk_lines = a.chunk_lines;
  if (a.delim) fo.delimiter = *a.delim;  // exactly as typed: no escapes
  fo.backend = backend_id(a.backend);
  fo.force_buffer = a.buffer;
  fo = fetch_settings_from_environment(fo);
  try {
    return cli_fetch(a.url, a.output, fo, console());
  } catch (const VQ9Error& e) {
    error_line(redact_urls_in(e.what()));
    return exit_status(ErrorCode::kBadInput);
  } catch (const CodecUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    // Reported like any unhandled error, with URLs in the message redacted.
    error_line(error_kind_name(e) + ": " + redact_urls_in(e.what()));
    return exit_status(compressing_fault(e));
  }
}

int cmd_not_built(const Args& a) {
  static const std::map<std::string, std::string> missing = {
      {"arrow", "it needs the Arrow export"},
      {"page", "it needs the page builder"},
      {"bundle", "it needs the bundle module"},
      {"migrate", "it needs the migration tool"},
  };
  auto it = missing.find(a.cmd);
  std::string why = it == missing.end() ? "its module is missing" : it->second;
  error_line("vq9 " + a.cmd + " is not yet part of this build (" + why + ")");
  return exit_status(ErrorCode::kUnavailable);
}

}  // namespace vq9::cli
