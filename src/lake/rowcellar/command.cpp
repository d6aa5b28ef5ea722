// The rowcellar command line: archive, query and status.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "lake/rowcellar/rowcellar.h"

namespace rowcellar {

namespace {

// Accepts the text only if stoll consumes it to the end: "12" gives 12, while "12x" stops at used
// = 2 of 3 and is refused. Empty or out-of-range text throws inside the try and ends in the same
// error through used = 0.
int64_t parse_bound(const std::string& text) {
  size_t used = 0;
  int64_t v = 0;
  try {
    v = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size())
    throw std::invalid_argument("invalid literal for int() with base 10: " + vq9::repr_str(text));
  return v;
}

// Reads the ledger as one JSON object per line and prints those whose action is "archived". A
// malformed line throws to main, after the lines before it have been printed.
void status(const std::string& out_dir, vq9::Sink& sink) {
  const std::string p = ledger_path(out_dir);
  if (!std::filesystem::exists(p)) {
    sink.line("no archives yet");
    return;
  }
  std::istringstream in(vq9::read_file(p));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are skipped because Json::parse would throw on them.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const Json r = Json::parse(line);
    if (r.value("action", "") != "archived") continue;
    std::string t = r.at("table").get<std::string>();
    std::string padded = t;
    size_t width = 0;
    // Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx). "café" has 5 bytes but
    // width 4, so it gets 16 spaces; padding by size() would shift the columns.
    for (size_t i = 0; i < t.size(); ++i)
      if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++width;
    if (width < 20) padded += std::string(20 - width, ' ');
    sink.line(padded + " [" + text_form(r.at("wm_low")) + ".." + text_form(r.at("wm_high")) + "]  " +
              vq9::rjust(vq9::with_thousands(r.at("rows").get<int64_t>()), 8) + " rows  " + text_form(r.at("ratio")) +
              "x  " + r.at("vq9").get<std::string>());
  }
}

}  // namespace

int main(const std::vector<std::string>& args, vq9::Sink& sink) {
  CLI::App app("auto-tier cold DB rows into queryable VQ-9", "rowcellar");
  app.require_subcommand(1);
  std::string dsn, table, watermark, before, out;
  bool del = false;
  int64_t batch = 100000;
  auto* a = app.add_subcommand("archive", "move a table's cold rows into a new archive container");
  a->add_option("--dsn", dsn, "postgresql://… | mysql://… | <sqlite path>")->required();
  a->add_option("--table", table)->required();
  a->add_option("--watermark", watermark, "monotonic cold-cut column (ts / id)")->required();
  a->add_option("--before", before, "archive rows with watermark < this")->required();
  a->add_option("--out", out, "archive directory")->required();
  a->add_flag("--delete", del, "delete archived rows from source");
  a->add_option("--batch", batch);

  std::string q_out, q_table, q_select;
  std::vector<std::string> q_where;
  int64_t q_limit = 50;
  auto* q = app.add_subcommand("query", "scan a table's archives");
  q->add_option("--out", q_out)->required();
  q->add_option("--table", q_table)->required();
  // The later policy call is the one that holds, so repeated --where options are all collected.
  q->add_option("--where", q_where, "col=VALUE  or  col=LO..HI")->take_last()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  q->add_option("--select", q_select, "comma-separated columns");
  q->add_option("--limit", q_limit);

  std::string s_out;
  auto* s = app.add_subcommand("status", "list the archive runs of a folder");
  s->add_option("--out", s_out)->required();

  // CLI11's vector overload of parse expects the arguments in reverse order.
  std::vector<std::string> argv(args.rbegin(), args.rend());
  try {
    app.parse(argv);
  } catch (const CLI::CallForHelp& e) {
    // CallForHelp derives from ParseError, so this handler has to come first or asking for help
    // would end as a usage error.
    sink.line(app.help());
    return 0;
  } catch (const CLI::ParseError& e) {
    sink.note(app.help());
    sink.note("rowcellar: error: " + std::string(e.what()));
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }

  try {
    // require_subcommand(1) lets exactly one subcommand through, which is why the last branch can
    // take status without testing it.
    if (*a) {
      auto conn = connect(dsn);
      ArchiveOptions options;
      options.delete_rows = del;
      options.batch = batch;
      // The cut-off is passed as a JSON string even when it looks like a number.
      archive(*conn, table, watermark, Json(before), out, options, sink);
    } else if (*q) {
      std::vector<std::pair<std::string, Condition>> where;
      for (const auto& clause : q_where) {
        // Splits at the first '=', so the value may contain more of them. "id=5..9" sets both
        // bounds, "id=5.." only lo and "id=..9" only hi, each an integer; a value without ".." is
        // compared for equality as text.
        const size_t eq = clause.find('=');
        const std::string col = clause.substr(0, eq);
        const std::string val = eq == std::string::npos ? "" : clause.substr(eq + 1);
        Condition c;
        if (const size_t dots = val.find(".."); dots != std::string::npos) {
          const std::string lo = val.substr(0, dots), hi = val.substr(dots + 2);
          if (!lo.empty()) c.lo = parse_bound(lo);
          if (!hi.empty()) c.hi = parse_bound(hi);
        } else {
          c.equal = true;
          c.value = val;
        }
        // A column given twice keeps its first position but takes the last condition: "id=1" then
        // "id=2" leaves just id=2.
        auto it = std::find_if(where.begin(), where.end(), [&](const auto& w) { return w.first == col; });
        if (it != where.end()) {
          it->second = c;
        } else {
          where.emplace_back(col, c);
        }
      }
      // Without --select this stays empty, which query() can tell apart from a list of columns.
      std::optional<std::vector<std::string>> select;
      if (!q_select.empty()) {
        select.emplace();
        size_t start = 0;
        for (;;) {
          const size_t comma = q_select.find(',', start);
          // On the last name comma is npos, so the count is huge and substr stops at the end of
          // the text. Empty names are kept: "a,,b" gives three entries.
          select->push_back(q_select.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      const QueryAnswer ans = query(q_out, q_table, where, select, q_limit);
      std::string head;
      for (size_t i = 0; i < ans.columns.size(); ++i) head += (i ? "," : "") + ans.columns[i];
      sink.line(head);
      for (const auto& row : ans.rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
          if (i > 0) line += ',';
          line += row[i] ? *row[i] : "None";
        }
        sink.line(line);
      }
      sink.note("-- " + std::to_string(ans.rows.size()) + " rows from " + std::to_string(ans.per_file.size()) +
                " archive(s)");
    } else {
      status(s_out, sink);
    }
    return 0;
  } catch (const vq9::Refusal& r) {
    // A Refusal brings its own exit status and nothing is printed for it here; other exceptions
    // are reported by kind and message below.
    return r.status();
  } catch (const std::exception& e) {
    sink.note(vq9::error_kind_name(e) + ": " + e.what());
    return vq9::STATUS_ERROR;
  }
}

}  // namespace rowcellar
