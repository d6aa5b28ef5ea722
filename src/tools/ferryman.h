// The bulk migration tool: mirrors a folder tree of data files into a tree
// of verified containers ("<dst>/<relative path>.vq9"), many files at once
// on a pool of threads or worker processes, with progress lines, a summary,
// a capacity projection and an optional JSON manifest.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
nlohmann::ordered_json _encode_one(const Job& job);

// 1536 -> "1.5 KB" (steps of 1024 up to TB).
std::string _human(double n);
// 45 -> "45s", 90 -> "1.5 min", 5400 -> "1.5 h", 172800 -> "2.0 days".
std::string _fmt_dur(double sec);

// Sets VQ9_ENCODE_WORKERS to "1" when it is not set: the pool spreads
// files, not the pipeline's inner work.
void set_encode_workers_default();

// The program (argv[0] names it in usage messages). Returns the exit
// status: 0, 1 (no matching files), 2 (usage), 3 (some file failed).
int main(int argc, char** argv);

}  // namespace ferryman
