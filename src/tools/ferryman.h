// The bulk migration tool: mirrors a folder tree of data files into a tree
// of verified containers ("<dst>/<relative path>.vq9"), many files at once
// on a pool of threads or worker processes, with progress lines, a summary,
// a capacity projection and an optional JSON manifest.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sink.h"

namespace ferryman {

// Extensions migrated when --ext is not given, in this order.
extern const std::vector<std::string> DEFAULT_EXTS;

// Exit status of a run in which at least one file failed.
inline constexpr int STATUS_FILES_FAILED = 3;

struct Job {
  std::string src, dst, codec, policy;
};

// The wanted files under `root` (names not ending in ".vq9", lower-cased
// names ending with one of `exts`; all when empty), sorted. Links that lead
// out of `root` are left out.
std::vector<std::string> _walk(const std::string& root, const std::vector<std::string>& exts);

// Encodes one file; never throws: a failure becomes {"src","ok","err","sec"}.
// The pipeline's refusal lines go to `sink`.
nlohmann::ordered_json _encode_one(const Job& job, vq9::Sink& sink);

// Encodes every job on `workers` threads (mode "thread") or worker processes
// (mode "process"); on_done gets each result on the calling thread, in the
// order the jobs finish. With several workers the largest sources start
// first; with one, the jobs run in their given order. `sink` is shared by the workers: it must take lines
// from several threads at once.
void run_jobs(const std::vector<Job>& jobs, const std::string& mode, size_t workers, vq9::Sink& sink,
              const std::function<void(nlohmann::ordered_json)>& on_done);

// The order in which run_jobs starts the jobs (indices into `jobs`): with
// several workers the largest sources first, so that a large file does not
// run on alone at the end while the other workers idle; with one worker, job
// order. Equal sizes keep job order; a source that cannot be sized counts as
// empty (its worker reports why).
std::vector<size_t> start_order(const std::vector<Job>& jobs, size_t workers);

// 1536 -> "1.5 KB" (steps of 1024 up to TB).
std::string _human(double n);
// 45 -> "45s", 90 -> "1.5 min", 5400 -> "1.5 h", 172800 -> "2.0 days".
std::string _fmt_dur(double sec);

// Sets VQ9_ENCODE_WORKERS to "1" when it is not set: the pool spreads
// files, not the pipeline's inner work.
void set_encode_workers_default();


}  // namespace ferryman
