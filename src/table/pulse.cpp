#include "table/pulse.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "common/display.h"
#include "common/files.h"

namespace pulse {

namespace {

double now_secs() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct State {
  rowstack::AppendableTable& t;
  const RunOptions& o;
  vq9::Sink& sink;
  std::string buf;  // the pending lines, each with its terminator as read
  int64_t nlines = 0;
  double t_batch = 0, t0 = 0;
  int64_t total_rows = 0, total_in = 0, total_out = 0;

  void seal() {
    if (nlines == 0) return;
    rowstack::Json rec;
    {
      vq9::TempFile batch(".batch");
      batch.write(buf);
      batch.close();
      rowstack::crash_point("pulse:batch-written");
      rec = t.append_csv(batch.path().string());
    }
    // The batch is a segment now: it is never sealed again.
    const int64_t in = static_cast<int64_t>(buf.size());
    buf.clear();
    nlines = 0;
    rowstack::crash_point("pulse:sealed");
    total_rows += rec.at("rows").get<int64_t>();
    total_in += in;
    total_out += rec.at("bytes").get<int64_t>();
    if (!o.quiet) {
      const double elapsed = now_secs() - t0;
      sink.line("\r  sealed seg " + std::to_string(rec.at("id").get<int64_t>()) + ": " +
                vq9::with_thousands(total_rows) + " rows total, " + vq9::with_thousands(total_in) + " -> " +
                vq9::with_thousands(total_out) + " B (" +
                vq9::fixed(static_cast<double>(total_in) / static_cast<double>(std::max<int64_t>(total_out, 1)), 1) +
                "x), " + vq9::fixed(static_cast<double>(total_rows) / std::max(elapsed, 1e-9), 0, true) +
                " rows/s, queryable NOW");
      sink.flush();
    }
    t_batch = now_secs();
  }

  // One complete line arrived; `check` false once an interrupt came (no
  // seal by the limits then, only the final one).
  void add(std::string_view line, bool check) {
    buf.append(line);
    ++nlines;
    if (check && (nlines >= o.batch_lines || now_secs() - t_batch >= o.batch_secs)) seal();
  }
};

}  // namespace

rowstack::AppendableTable run(const std::string& table_dir, const RunOptions& options, int in_fd, vq9::Sink& sink,
                              const volatile std::sig_atomic_t* interrupted) {
  rowstack::TableOptions topts = options.table;
  topts.row_group = options.row_group;
  rowstack::AppendableTable t(table_dir, topts);
  State s{t, options, sink, {}, 0, 0, 0, 0, 0, 0};
  s.t0 = s.t_batch = now_secs();
  const auto stop = [&] { return interrupted != nullptr && *interrupted != 0; };

  std::string chunk(1 << 16, '\0');
  std::string partial;  // bytes of a line whose "\n" has not arrived yet
  bool eof = false;
  while (!eof && !stop()) {
    const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vq9::FileError(errno, "<stdin>");
    }
    if (n == 0) {
      eof = true;
      break;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(data);
        break;
      }
      if (partial.empty()) {
        s.add(data.substr(0, nl + 1), !stop());
      } else {
        partial.append(data.substr(0, nl + 1));
        s.add(partial, !stop());
        partial.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  // At the end of the input a last line without "\n" is a line; after an
  // interrupt the unfinished line is left to the stream it came from.
  if (eof && !partial.empty()) s.add(partial, false);
  s.seal();
  if (!options.quiet) {
    sink.line("\nstream ended: " + vq9::with_thousands(s.total_rows) + " rows in " +
              std::to_string(s.t.manifest.contains("segments") ? s.t.manifest["segments"].size() : 0) +
              " segment(s); chain verified: " + (s.t.verify_chain() ? "True" : "False"));
    sink.flush();
  }
  return t;
}

}  // namespace pulse
