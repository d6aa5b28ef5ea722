#include "tools/ferryman.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <CLI/CLI.hpp>

#include "common/display.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "common/thread_pool.h"
#include "tools/tree_walk.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace ferryman {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::vector<std::string> DEFAULT_EXTS = {".csv", ".tsv", ".log", ".json", ".ndjson", ".jsonl", ".txt", ".vcf"};

namespace {

double wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string general6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The last path component cut or padded to exactly 40 characters.
std::string name_field(const std::string& src) {
  std::string name = vq9::base_name(src);
  // Cut by code points so a multi-byte name is not split mid-character.
  size_t pos = 0, count = 0;
  while (pos < name.size() && count < 40) {
    vq9::next_code_point(name, pos);
    ++count;
  }
  std::string out = name.substr(0, pos);
  out.append(40 - count, ' ');
  return out;
}

// Standard output is shared by the main thread's progress lines and the
// workers' refusal lines: whole lines only, one at a time.
std::mutex out_mu;

class LockedSink final : public vq9::Sink {
 public:
  void line(std::string_view text) override {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cout << text << std::endl;
  }
  void note(std::string_view text) override {
    std::lock_guard<std::mutex> lock(out_mu);
    std::cerr << text << std::endl;
  }
};

// One worker process per job, at most `workers` at a time; the result comes
// back through a pipe as JSON text.
class ProcessPool {
 public:
  explicit ProcessPool(size_t workers) : workers_(workers) {}
  // Runs every job; on_done(index, result) in completion order.
  template <class F>
  void run(const std::vector<Job>& jobs, F on_done) {
    size_t next = 0;
    std::map<pid_t, std::pair<size_t, int>> running;  // pid -> (job, read end)
    std::map<pid_t, std::string> out;
    while (next < jobs.size() || !running.empty()) {
      while (next < jobs.size() && running.size() < workers_) {
        int fds[2];
        if (::pipe(fds) != 0) throw vq9::FileError(errno, "pipe");
        std::cout.flush();
        pid_t pid = ::fork();
        if (pid < 0) throw vq9::FileError(errno, "fork");
        if (pid == 0) {
          ::close(fds[0]);
          std::string text = vq9::json_dumps(_encode_one(jobs[next]));
          std::cout.flush();
          size_t done = 0;
          while (done < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          ::_exit(0);
        }
        ::close(fds[1]);
        running[pid] = {next, fds[0]};
        ++next;
      }
      // Drain every pipe so that a large result never blocks its writer.
      std::vector<pollfd> pfds;
      std::vector<pid_t> pids;
      for (auto& [pid, job] : running) {
        pfds.push_back({job.second, POLLIN, 0});
        pids.push_back(pid);
      }
      ::poll(pfds.data(), pfds.size(), 200);
      for (size_t i = 0; i < pfds.size(); ++i) {
        if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = ::read(pfds[i].fd, buf, sizeof buf);
        if (n > 0) {
          out[pids[i]].append(buf, static_cast<size_t>(n));
          continue;
        }
        // End of the pipe: the worker has finished (or died).
        pid_t pid = pids[i];
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pfds[i].fd);
        size_t index = running[pid].first;
        running.erase(pid);
        ordered_json result;
        try {
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result = ordered_json::parse(out[pid]);
        } catch (const std::exception&) {
        }
        if (result.is_null()) {
          std::string why = WIFSIGNALED(status) ? "worker process ended by signal " + std::to_string(WTERMSIG(status))
                                                : "worker process ended with status " +
                                                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
          result = ordered_json::object();
          result["src"] = jobs[index].src;
          result["ok"] = false;
          result["err"] = "BrokenProcessPool: " + why;
        }
        out.erase(pid);
        on_done(index, std::move(result));
      }
    }
  }

 private:
  size_t workers_;
};

}  // namespace

void set_encode_workers_default() {
  if (std::getenv("VQ9_ENCODE_WORKERS") == nullptr) ::setenv("VQ9_ENCODE_WORKERS", "1", 0);
}

std::vector<std::string> _walk(const std::string& root, const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  const fs::path croot = vq9::tools::canonical_root(root);
  vq9::tools::walk_tree(root, [&](const fs::path& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (n.ends_with(".vq9")) continue;
      if (!exts.empty()) {
        const std::string lower = vq9::tools::ascii_lower(n);
        bool wanted = false;
        for (const std::string& e : exts)
          if (lower.ends_with(e)) wanted = true;
        if (!wanted) continue;
      }
      const fs::path p = dir / n;
      if (!vq9::tools::inside_root(p, croot)) continue;
      out.push_back(p.string());
    }
  });
  std::sort(out.begin(), out.end());
  return out;
}

ordered_json _encode_one(const Job& job) {
  const double t0 = wall();
  try {
    std::string codec = job.codec;
    std::string delimiter = ",";
    if (codec == "auto") {
      vq9::AutoChoice c = vq9::auto_select(job.src, job.policy);
      codec = c.domain;
      if (c.delimiter) delimiter = *c.delimiter;
    }
    fs::path parent = fs::path(job.dst).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec && !fs::is_directory(parent)) throw vq9::FileError(ec.value(), parent.string());
    }
    vq9::CompressOptions opts;
    opts.delimiter = delimiter;
    opts.quiet = true;
    LockedSink sink;
    const uint64_t written = vq9::compress(codec, job.src, job.dst, opts, sink);
    ordered_json r;
    r["src"] = job.src;
    r["dst"] = job.dst;
    r["codec"] = codec;
    r["orig"] = static_cast<uint64_t>(fs::file_size(job.src));
    r["vq9"] = written;
    r["sec"] = wall() - t0;
    r["ok"] = true;
    return r;
  } catch (const vq9::Refusal& e) {
    ordered_json r;
    r["src"] = job.src;
    r["ok"] = false;
    r["err"] = "exit " + std::to_string(static_cast<int>(e.status())) + " (verify)";
    r["sec"] = wall() - t0;
    return r;
  } catch (const std::exception& e) {
    ordered_json r;
    r["src"] = job.src;
    r["ok"] = false;
    r["err"] = vq9::error_kind_name(e) + ": " + e.what();
    r["sec"] = wall() - t0;
    return r;
  }
}

std::string _human(double n) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  for (int i = 0; i < 5; ++i) {
    if (std::abs(n) < 1024 || i == 4) return vq9::fixed(n, 1) + " " + units[i];
    n /= 1024;
  }
  return "";
}

std::string _fmt_dur(double sec) {
  if (sec < 90) return vq9::fixed(sec, 0) + "s";
  if (sec < 5400) return vq9::fixed(sec / 60, 1) + " min";
  if (sec < 172800) return vq9::fixed(sec / 3600, 1) + " h";
  return vq9::fixed(sec / 86400, 1) + " days";
}

int main(int argc, char** argv) {
  set_encode_workers_default();
  const std::string prog = argc > 0 ? fs::path(argv[0]).filename().string() : "ferryman";
  CLI::App app{"Bulk parallel migration of a data estate to VQ-9.", prog};
  std::string src, dst, mode = "thread", codec = "auto", optimize = "query", ext, manifest;
  unsigned hw = std::thread::hardware_concurrency();
  int64_t workers = hw ? static_cast<int64_t>(hw) : 2;
  double project_tb = 600, timeout = 600;
  app.add_option("SRC", src)->required();
  app.add_option("DST", dst)->required();
  app.add_option("--workers", workers)->capture_default_str();
  app.add_option("--mode", mode)->check(CLI::IsMember({"thread", "process"}))->capture_default_str();
  app.add_option("--codec", codec, "'auto' (default) or a codec name");
  app.add_option("--optimize", optimize, "auto policy: 'query' keeps files searchable (default), 'size' smallest")
      ->check(CLI::IsMember({"query", "size"}));
  app.add_option("--project-tb", project_tb)->capture_default_str();
  app.add_option("--ext", ext, "comma list of extensions (default: common data types)");
  app.add_option("--timeout", timeout, "per-file timeout (s)")->capture_default_str();
  app.add_option("--manifest", manifest);
  try {
    app.parse(argc, argv);
    if (workers < 1) throw CLI::ValidationError("--workers", "must be at least 1");
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << prog << ": error: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kUsage);
  }
  try {
    std::vector<std::string> exts;
    if (!ext.empty()) {
      size_t start = 0;
      while (true) {
        size_t comma = ext.find(',', start);
        std::string piece = ext.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        exts.push_back(piece.starts_with(".") ? piece : "." + piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else {
      exts = DEFAULT_EXTS;
    }
    std::vector<std::string> files = _walk(src, exts);
    if (files.empty()) {
      std::cout << "no matching files under " << src << " (extensions: " << join(exts, ", ") << ")" << std::endl;
      return 1;
    }
    std::vector<Job> jobs;
    for (const std::string& f : files) {
      std::string rel = fs::path(f).lexically_relative(src).string();
      jobs.push_back({f, (fs::path(dst) / rel).string() + ".vq9", codec, optimize});
    }
    const size_t n = jobs.size();
    std::cout << "migrating " << n << " files  src=" << src << " -> dst=" << dst << "  mode=" << mode
              << " workers=" << workers << " codec=" << codec << " optimize=" << optimize << std::endl;

    std::vector<ordered_json> results;
    size_t finished = 0;
    double done_bytes = 0;
    const double t0 = wall();
    auto collect = [&](size_t, ordered_json r) {
      ++finished;
      if (r["ok"].get<bool>()) done_bytes += r["orig"].get<double>();
      const double elapsed = wall() - t0;
      const double rate = elapsed > 0 ? done_bytes / 1e6 / elapsed : 0.0;
      std::lock_guard<std::mutex> lock(out_mu);
      std::string status = r["ok"].get<bool>() ? "ok" : "FAIL: " + (r.contains("err") ? r["err"].get<std::string>() : "");
      std::cout << "  [" << finished << "/" << n << "] " << name_field(r["src"].get<std::string>()) << " " << status
                << "  | " << vq9::fixed(rate, 1) << " MB/s agg" << std::endl;
      results.push_back(std::move(r));
    };
    if (mode == "thread") {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::pair<size_t, ordered_json>> ready;
      {
        vq9::ThreadPool pool(static_cast<size_t>(workers));
        std::vector<std::future<void>> pending;
        for (size_t i = 0; i < n; ++i)
          pending.push_back(pool.submit([&, i] {
            ordered_json r = _encode_one(jobs[i]);
            std::lock_guard<std::mutex> lock(mu);
            ready.emplace_back(i, std::move(r));
            cv.notify_one();
          }));
        for (size_t got = 0; got < n; ++got) {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return !ready.empty(); });
          auto item = std::move(ready.front());
          ready.pop_front();
          lock.unlock();
          collect(item.first, std::move(item.second));
        }
        pool.shutdown();
      }
    } else {
      ProcessPool(static_cast<size_t>(workers)).run(jobs, collect);
    }
    const double wall_time = wall() - t0;

    int64_t ok = 0, failed = 0;
    double orig = 0, packed = 0;
    for (const auto& r : results) {
      if (r["ok"].get<bool>()) {
        ++ok;
        orig += r["orig"].get<double>();
        packed += r["vq9"].get<double>();
      } else {
        ++failed;
      }
    }
    const double agg = wall_time > 0 ? orig / 1e6 / wall_time : 0.0;
    const double ratio = packed > 0 ? orig / packed : 0.0;
    std::cout << "\n=== migration summary ===\n";
    std::cout << "  files ok           : " << ok << " / " << n;
    if (failed) std::cout << "   FAILED: " << failed;
    std::cout << "\n  original           : " << _human(orig) << "\n";
    std::cout << "  VQ-9               : " << _human(packed) << "   (" << vq9::fixed(ratio, 1) << "x smaller)\n";
    std::cout << "  wall-clock         : " << _fmt_dur(wall_time) << "\n";
    std::cout << "  aggregate encode   : " << vq9::fixed(agg, 1) << " MB/s  ("
              << vq9::fixed(agg / static_cast<double>(std::max<int64_t>(workers, 1)), 1) << " MB/s/core x " << workers
              << ", " << mode << ")\n";
    if (agg != 0) {
      const double secs = project_tb * 1e6 / agg;
      const std::string tb = general6(project_tb);
      std::cout << "  >> project " << tb << " TB on THIS machine : " << _fmt_dur(secs) << "\n";
      for (int m : {5, 10, 20})
        std::cout << "     ...across " << (m < 10 ? " " : "") << m << " machines like this   : " << _fmt_dur(secs / m)
                  << "\n";
      if (orig != 0) {
        const double q = packed / orig;
        std::cout << "  >> at " << vq9::fixed(ratio, 1) << "x, " << tb << " TB -> " << vq9::fixed(project_tb * q, 0)
                  << " TB stored (" << vq9::fixed(project_tb * (1 - q), 0) << " TB saved), and still searchable\n";
      }
    }
    for (const auto& r : results)
      if (!r["ok"].get<bool>())
        std::cout << "  !! FAILED " << r["src"].get<std::string>() << ": " << r.value("err", std::string()) << "\n";
    std::cout.flush();
    if (!manifest.empty()) {
      ordered_json m;
      m["wall"] = wall_time;
      m["agg_mbps"] = agg;
      m["ratio"] = ratio;
      m["ok"] = ok;
      m["failed"] = failed;
      m["mode"] = mode;
      m["workers"] = workers;
      m["results"] = ordered_json::array();
      for (auto& r : results) m["results"].push_back(r);
      vq9::write_file_atomic(manifest, vq9::json_dumps(m, false, 1));
      std::cout << "  manifest -> " << manifest << std::endl;
    }
    return failed ? STATUS_FILES_FAILED : 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << prog << ": " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace ferryman
