/*
 * Lists the data files of a folder tree, encodes each into a container and hands back one JSON
 * result per file. run_jobs asks start_order for the starting sequence, then either forks one
 * child per job, whose result returns through a pipe, or submits the jobs to a thread pool that
 * fills a queue. In both modes _encode_one does the work and turns its failures into result
 * objects, so that one bad file does not stop the others. The caller's on_done runs on the calling
 * thread either way.
 */
#include "tools/ferryman.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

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

// One worker process per job, at most `workers` at a time; the result comes
// back through a pipe as JSON text.
class ProcessPool {
 public:
  ProcessPool(size_t workers, vq9::Sink& sink) : workers_(workers), sink(sink) {}
  // Runs every job, starting them in `order`; on_done(index, result) in
  // completion order.
  template <class F>
  void run(const std::vector<Job>& jobs, const std::vector<size_t>& order, F on_done) {
    // The loop ends only when every job has been started and every child's pipe has reached its
    // end.
    size_t started = 0;
    std::map<pid_t, std::pair<size_t, int>> running;  // pid -> (job, read end)
    // A result may arrive in several reads, so its pieces are gathered here per child and parsed
    // only at the end of the pipe.
    std::map<pid_t, std::string> out;
    while (started < order.size() || !running.empty()) {
      while (started < order.size() && running.size() < workers_) {
        const size_t next = order[started];
        int fds[2];
        if (::pipe(fds) != 0) throw vq9::FileError(errno, "pipe");
        // Text the parent has buffered must not be written again by the child.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid < 0) throw vq9::FileError(errno, "fork");
        if (pid == 0) {
          ::close(fds[0]);
          std::string text = vq9::json_dumps(_encode_one(jobs[next], sink));
          // The child leaves through _exit, which flushes no stdio buffers, so whatever they hold
          // is pushed out here.
          std::fflush(nullptr);
          size_t done = 0;
          // A write may take only part of the text. On an error the loop gives up, and the parent,
          // unable to parse the cut text, reports the job as broken.
          while (done < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has just closed its own write end. Were it left open, read would never report
        // the end of the pipe, and children forked later would inherit it too.
        running[pid] = {next, fds[0]};
        ++started;
      }
      // Drain every pipe so that a large result never blocks its writer.
      std::vector<pollfd> pfds;
      // Runs parallel to pfds: entry i of both belongs to the same child, even after children are
      // erased from `running` below.
      std::vector<pid_t> pids;
      for (auto& [pid, job] : running) {
        pfds.push_back({job.second, POLLIN, 0});
        pids.push_back(pid);
      }
      ::poll(pfds.data(), pfds.size(), 200);
      for (size_t i = 0; i < pfds.size(); ++i) {
        // POLLHUP counts as well, because a child that has exited may raise it alone, and only the
        // read of 0 bytes then leads to the clean-up.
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
        // Still null when the child was killed, left with a status other than 0 or sent text that
        // does not parse. The replacement has no "sec", unlike the failures of _encode_one.
        if (result.is_null()) {
          std::string why = WIFSIGNALED(status) ? "worker process ended by signal " + std::to_string(WTERMSIG(status))
                                                : "worker process ended with status " +
                                                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
          result = ordered_json::object();
          result["src"] = jobs[index].src;
          result["ok"] = false;
          result["err"] = "BrokenProcessPool: " + why;
        }
        // The system may give the same pid to a later child, whose text would otherwise be
        // appended to this one.
        out.erase(pid);
        on_done(index, std::move(result));
      }
    }
  }

 private:
  size_t workers_;
  vq9::Sink& sink;
};

}  // namespace

std::vector<size_t> start_order(const std::vector<Job>& jobs, size_t workers) {
  std::vector<size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (workers < 2) return order;
  std::vector<uintmax_t> sizes(jobs.size(), 0);
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(jobs[i].src, ec);
    if (!ec) sizes[i] = n;
  }
  // Sizes 10, 50, 50 give the order 1, 2, 0: the sort is stable, so equal sizes stay in job order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

// Forked workers inherit the variable. setenv must not run beside threads that read the
// environment, so the call belongs before any pool starts.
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
        // Only the name is lowered, so the entries of `exts` must be lower case already: ".CSV"
        // would match nothing.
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

ordered_json _encode_one(const Job& job, vq9::Sink& sink) {
  const double t0 = wall();
  try {
    std::string codec = job.codec;
    std::string delimiter = ",";
    // Work of the automatic choice that compress takes over instead of
    // doing it again: the raw candidate of the whole file, and the chosen
    // codec's trial when it encoded the whole file.
    vq9::PriorWork prior;
    vq9::CompressOptions opts;
    opts.quiet = true;
    // A codec named by the job skips the choice and runs with an empty `prior` and a comma as
    // delimiter.
    if (codec == "auto") {
      // A file that cannot be read is left for the choice to report.
      try {
        prior.raw = std::make_shared<vq9::RawCandidate>(vq9::read_file(job.src), opts.backend, opts.preset);
      } catch (const std::exception&) {
        prior.raw = nullptr;
      }
      vq9::AutoChoice c = vq9::auto_select(job.src, job.policy, &prior);
      codec = c.domain;
      if (c.delimiter) delimiter = *c.delimiter;
    }
    fs::path parent = fs::path(job.dst).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      // Several workers may create the same folder at once, so an error counts only when the
      // folder is still not there.
      if (ec && !fs::is_directory(parent)) throw vq9::FileError(ec.value(), parent.string());
    }
    opts.delimiter = delimiter;
    const uint64_t written = vq9::compress(codec, job.src, job.dst, opts, sink, &prior);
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
    // Failures carry no "dst", "codec" or sizes, so a reader has to test "ok" first.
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
    // TB is the last unit, so larger values keep growing in it: 5 * 1024^5 bytes come out as
    // "5120.0 TB".
    if (std::abs(n) < 1024 || i == 4) return vq9::fixed(n, 1) + " " + units[i];
    n /= 1024;
  }
  return "";
}

// The limits are 90 seconds, 90 minutes and 48 hours, so 60 gives "60s" and 86400 gives "24.0 h".
std::string _fmt_dur(double sec) {
  if (sec < 90) return vq9::fixed(sec, 0) + "s";
  if (sec < 5400) return vq9::fixed(sec / 60, 1) + " min";
  if (sec < 172800) return vq9::fixed(sec / 3600, 1) + " h";
  return vq9::fixed(sec / 86400, 1) + " days";
}


void run_jobs(const std::vector<Job>& jobs, const std::string& mode, size_t workers, vq9::Sink& sink,
              const std::function<void(ordered_json)>& on_done) {
  const std::vector<size_t> order = start_order(jobs, workers);
  if (mode == "process") {
    ProcessPool(workers, sink).run(jobs, order, [&](size_t, ordered_json r) { on_done(std::move(r)); });
    return;
  }
  const size_t n = jobs.size();
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ordered_json> ready;
  // Declared after the mutex and the queue that its tasks use, so that it is destroyed before them
  // when on_done throws.
  vq9::ThreadPool pool(workers);
  std::vector<std::future<void>> pending;
  for (size_t i : order)
    pending.push_back(pool.submit([&, i] {
      // Encoding runs outside the lock, which covers only the push.
      ordered_json r = _encode_one(jobs[i], sink);
      std::lock_guard<std::mutex> lock(mu);
      ready.push_back(std::move(r));
      cv.notify_one();
    }));
  // Counts on exactly one result per job. A task that ended without pushing one would leave this
  // loop waiting forever, which is why _encode_one must not throw.
  for (size_t got = 0; got < n; ++got) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !ready.empty(); });
    ordered_json r = std::move(ready.front());
    ready.pop_front();
    // Released before on_done, so that workers can deliver while the caller handles this result.
    lock.unlock();
    on_done(std::move(r));
  }
  pool.shutdown();
}

}  // namespace ferryman
