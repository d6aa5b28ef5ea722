/*
 * Works out which data files a Delta table currently consists of by replaying its log.
 * delta_log_files lists the log folder, loads the newest complete checkpoint into an ActiveSet and
 * applies the JSON commits after it in version order, refusing a log with gaps.
 * replay_json_commits is the simpler route: it applies the JSON commits alone and warns when a
 * checkpoint exists. Both share replay_commit and the ActiveSet, where later actions override
 * earlier ones, so the replay order must not change. Paths are percent-decoded only when the
 * result is handed out.
 */
#include "lake/estuary/delta_log.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/reader.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/files.h"
#include "lake/arrow_io.h"

namespace fs = std::filesystem;

namespace estuary {

namespace {

using Json = nlohmann::json;

// The active map: logged path -> its place in the order of addition.
class ActiveSet {
 public:
  void add(const std::string& path, std::optional<int64_t> size) {
    // A path already present keeps its place and its first size; after a remove, a new add goes to
    // the end.
    if (index_.count(path) != 0) return;
    order_.push_back({path, size});
    index_[path] = std::prev(order_.end());
  }
  void remove(const std::string& path) {
    const auto it = index_.find(path);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  std::vector<LoggedFile> decoded() const {
    std::vector<LoggedFile> out;
    out.reserve(order_.size());
    // Until here paths are compared in the log's own spelling, so an add and its remove must be
    // escaped alike to meet.
    for (const auto& f : order_) out.push_back({percent_decode(f.path), f.size});
    return out;
  }

 private:
  std::list<LoggedFile> order_;
  // List iterators stay valid while other entries come and go, which makes removal by path cheap.
  // A copied set would hold iterators into the original's list, so pass it by reference.
  std::unordered_map<std::string, std::list<LoggedFile>::iterator> index_;
};

fs::path log_dir_of(const std::string& root) {
  fs::path log = fs::path(root) / "_delta_log";
  std::error_code ec;
  // The error_code form keeps is_directory from throwing, so a missing folder and one that cannot
  // be examined both end in this FileError.
  if (!fs::is_directory(log, ec)) throw vq9::FileError(ENOENT, root, "not a Delta table (no _delta_log): " + root);
  return log;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool is_hex_or_dash(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::string action_path(const Json& action, const char* kind) {
  // An action without a path stops the replay, since skipping it would leave the active set wrong.
  if (!action.is_object() || !action.contains("path")) throw vq9::KeyError("'path'");
  const Json& p = action["path"];
  if (!p.is_string()) throw std::invalid_argument(std::string("the path of a ") + kind + " action is not a text");
  return p.get<std::string>();
}

// Applies the add and remove actions of one JSON commit file.
void replay_commit(const fs::path& file, ActiveSet& active) {
  std::istringstream in(vq9::read_file(file));
  std::string line;
  int64_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Trimming removes the carriage return of CRLF files and turns lines of mere blanks into empty
    // ones.
    line = trim(line);
    if (line.empty()) continue;
    Json action;
    try {
      action = Json::parse(line);
    } catch (const Json::parse_error& e) {
      throw std::invalid_argument(file.string() + " line " + std::to_string(n) + ": not JSON (" + e.what() + ")");
    }
    if (!action.is_object()) continue;
    // Actions of other kinds, such as metadata or protocol, do not change the set of files and are
    // passed over.
    if (action.contains("add")) {
      const Json& add = action["add"];
      std::optional<int64_t> size;
      // A missing or non-integer size leaves the optional empty and is no error; the file still
      // counts as active.
      if (add.is_object() && add.contains("size") && add["size"].is_number_integer()) size = add["size"].get<int64_t>();
      active.add(action_path(add, "add"), size);
    } else if (action.contains("remove")) {
      active.remove(action_path(action["remove"], "remove"));
    }
  }
}

// The "path" texts (with "size" where the struct has one) of the non-null
// rows of a struct column ("add" or "sidecar") of a checkpoint or sidecar
// Parquet file, in row order.
std::vector<LoggedFile> struct_paths(parquet::arrow::FileReader& reader, const arrow::Schema& schema,
                                      const std::string& column, const std::string& what) {
  std::vector<LoggedFile> out;
  const int index = schema.GetFieldIndex(column);
  // A missing column means no entries: a checkpoint without a "sidecar" column simply has no
  // sidecar files.
  if (index < 0) return out;
  std::shared_ptr<arrow::ChunkedArray> chunks;
  arrow_io::check(reader.ReadColumn(index, &chunks), what, true);
  for (const auto& chunk : chunks->chunks()) {
    const auto* rows = dynamic_cast<const arrow::StructArray*>(chunk.get());
    if (rows == nullptr) throw std::invalid_argument(what + ": column " + column + " is not a struct");
    const auto path = rows->GetFieldByName("path");
    if (path == nullptr) throw vq9::KeyError("'path'");
    // Null when the struct has no "size" field or it is not a 64-bit integer; the sizes then stay
    // unset.
    const auto* sizes = dynamic_cast<const arrow::Int64Array*>(rows->GetFieldByName("size").get());
    for (int64_t i = 0; i < rows->length(); ++i) {
      // A checkpoint row describes one action, so in rows of another kind this struct is null. Its
      // children need not be marked null then, hence the test of the struct itself.
      if (rows->IsNull(i) || path->IsNull(i)) continue;
      LoggedFile f;
      // Arrow has three layouts for text columns, and which one arrives depends on the file's
      // stored schema and the reader.
      if (const auto* s = dynamic_cast<const arrow::StringArray*>(path.get())) {
        f.path = s->GetString(i);
      } else if (const auto* l = dynamic_cast<const arrow::LargeStringArray*>(path.get())) {
        f.path = l->GetString(i);
      } else if (const auto* v = dynamic_cast<const arrow::StringViewArray*>(path.get())) {
        f.path = std::string(v->GetView(i));
      } else {
        throw std::invalid_argument(what + ": " + column + ".path is not a text column");
      }
      if (sizes != nullptr && sizes->IsValid(i)) f.size = sizes->Value(i);
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::unique_ptr<parquet::arrow::FileReader> open_parquet(const fs::path& file, std::shared_ptr<arrow::Schema>& schema) {
  const std::string what = "checkpoint " + file.string();
  auto input = arrow_io::unwrap(arrow::io::ReadableFile::Open(file.string()), what, true);
  auto reader = arrow_io::unwrap(parquet::arrow::OpenFile(input, arrow::default_memory_pool()), what, true);
  // The schema is handed back beside the reader because struct_paths looks columns up by name but
  // reads them by index.
  arrow_io::check(reader->GetSchema(&schema), what, true);
  return reader;
}

// Adds the data files a checkpoint part holds (and those of its sidecar
// files, which live in "_delta_log/_sidecars/").
void load_checkpoint_part(const fs::path& log, const fs::path& file, ActiveSet& active) {
  std::shared_ptr<arrow::Schema> schema;
  auto reader = open_parquet(file, schema);
  const std::string what = "checkpoint " + file.string();
  for (const auto& f : struct_paths(*reader, *schema, "add", what)) active.add(f.path, f.size);
  for (const auto& side : struct_paths(*reader, *schema, "sidecar", what)) {
    // A sidecar is named by a plain file name (or a URI of one) inside the
    // sidecar folder; anything else would read outside the log.
    const std::string name = percent_decode(side.path);
    // The test works on the decoded name: "..%2Fx.parquet" shows its slash only after decoding and
    // is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      throw std::invalid_argument(what + ": sidecar outside _delta_log/_sidecars: " + side.path);
    std::shared_ptr<arrow::Schema> side_schema;
    const fs::path side_file = log / "_sidecars" / name;
    auto side_reader = open_parquet(side_file, side_schema);
    for (const auto& f : struct_paths(*side_reader, *side_schema, "add", "sidecar " + side_file.string()))
      active.add(f.path, f.size);
  }
}

// The forms in which one version's checkpoint may be present; several can exist side by side, and
// checkpoint_files picks one.
struct Checkpoint {
  bool single = false;                      // "<v>.checkpoint.parquet"
  std::vector<std::string> named;           // "<v>.checkpoint.<uuid>.parquet"
  std::map<int64_t, std::map<int64_t, std::string>> parts;  // total parts -> part number -> name
};

// The files of a complete checkpoint, in reading order; empty when it is not complete.
std::vector<std::string> checkpoint_files(int64_t version, const Checkpoint& c) {
  char v[32];
  // Version 10 gives "00000000000000000010", the zero-padded 20 digits of the log's file names; 32
  // bytes also hold the final zero.
  std::snprintf(v, sizeof v, "%020lld", static_cast<long long>(version));
  if (c.single) return {std::string(v) + ".checkpoint.parquet"};
  // Each of these files is a complete checkpoint by itself, so the first one found is enough.
  if (!c.named.empty()) return {c.named.front()};
  // Tries the largest split first. Part numbers were limited to 1 up to the total when collected,
  // so an equal count means no gap: parts 1 and 3 of 3 count as 2 and are passed over. The inner
  // map yields the names in part order.
  for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it) {
    if (static_cast<int64_t>(it->second.size()) != it->first) continue;
    std::vector<std::string> out;
    for (const auto& [n, name] : it->second) out.push_back(name);
    return out;
  }
  return {};
}

}  // namespace

std::string percent_decode(const std::string& text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so "100%" and "%4" stay as they are. Decoded
    // characters are not looked at again: "%2520" becomes "%20".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<LoggedFile> delta_log_files(const std::string& root) {
  const fs::path log = log_dir_of(root);
  std::map<int64_t, std::string> commits;
  std::map<int64_t, Checkpoint> checkpoints;
  for (const auto& entry : fs::directory_iterator(log)) {
    const std::string name = entry.path().filename().string();
    // Twenty digits and at least one more character are needed; other entries, such as the
    // "_sidecars" folder, are ignored.
    if (name.size() < 21 || !all_digits(name.substr(0, 20))) continue;
    const int64_t version = std::stoll(name.substr(0, 20));
    const std::string rest = name.substr(20);
    if (rest == ".json") {
      commits[version] = name;
    } else if (rest == ".checkpoint.parquet") {
      checkpoints[version].single = true;
    } else if (rest.rfind(".checkpoint.", 0) == 0 && rest.size() > 20 &&
               rest.compare(rest.size() - 8, 8, ".parquet") == 0) {
      const std::string mid = rest.substr(12, rest.size() - 12 - 8);  // "<part>.<parts>" or "<uuid>"
      const size_t dot = mid.find('.');
      // For "0000000001.0000000003" this gives part 1 of 3. At most 18 digits on either side keep
      // stoll in range, and a second dot fails the digit test.
      if (dot != std::string::npos && all_digits(mid.substr(0, dot)) && all_digits(mid.substr(dot + 1)) &&
          dot < 19 && mid.size() - dot - 1 < 19) {
        const int64_t part = std::stoll(mid.substr(0, dot)), total = std::stoll(mid.substr(dot + 1));
        if (part >= 1 && part <= total) checkpoints[version].parts[total][part] = name;
      } else if (dot == std::string::npos && is_hex_or_dash(mid)) {
        checkpoints[version].named.push_back(name);
      }
    }
  }

  // The newest complete checkpoint that is not newer than the log's end.
  ActiveSet active;
  int64_t next = 0;
  // Without commits this is -1, so the replay loop does not run and the result comes from the
  // checkpoint alone, or is empty.
  const int64_t newest = commits.empty() ? -1 : commits.rbegin()->first;
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    const auto files = checkpoint_files(it->first, it->second);
    // An incomplete checkpoint is passed over for an older complete one, at the price of replaying
    // more commits.
    if (files.empty()) continue;
    for (const auto& f : files) load_checkpoint_part(log, log / f, active);
    // A checkpoint holds the state including its own version: after version 10 the replay starts
    // at 11, and older commits are not needed.
    next = it->first + 1;
    break;
  }
  // The loop below would stop at version 0 too; this test comes first to say that no checkpoint
  // covers the gap.
  if (next == 0 && !commits.empty() && commits.begin()->first != 0)
    throw std::runtime_error("incomplete Delta log in " + log.string() + ": commit 0 is missing and no checkpoint covers it");
  for (int64_t v = next; v <= newest; ++v) {
    const auto it = commits.find(v);
    // A missing commit may have added or removed files, so the replay stops instead of guessing:
    // with a checkpoint at 10 and commits 11 and 13, it throws at 12.
    if (it == commits.end())
      throw std::runtime_error("incomplete Delta log in " + log.string() + ": commit " + std::to_string(v) +
                               " is missing");
    replay_commit(log / it->second, active);
  }
  return active.decoded();
}

std::vector<LoggedFile> replay_json_commits(const std::string& root, vq9::Sink& sink) {
  const fs::path log = log_dir_of(root);
  std::vector<std::string> commits;
  bool checkpoint = false;
  for (const auto& entry : fs::directory_iterator(log)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 19 && name.compare(name.size() - 19, 19, ".checkpoint.parquet") == 0) checkpoint = true;
    // Names starting with a dot are left out, as they are not commits of the log.
    if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0)
      commits.push_back(entry.path().string());
  }
  if (checkpoint)
    sink.note("warning: table has a checkpoint; install 'deltalake' for an authoritative active-file set "
              "(the JSON-only fallback may under-count).");
  // Directory order is unspecified, and removes must follow their adds. Sorting as text gives
  // version order because commit names are padded to equal length.
  std::sort(commits.begin(), commits.end());
  ActiveSet active;
  // Gaps between versions are not noticed here, unlike in delta_log_files.
  for (const auto& c : commits) replay_commit(c, active);
  return active.decoded();
}

}  // namespace estuary
