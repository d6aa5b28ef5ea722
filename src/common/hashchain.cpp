/*
 * Computes SHA-256 chains over event fields and JSON records, and appends chained records to a
 * ledger file. An append reads the stored lines, takes the chain of the last non-blank one, folds
 * the new records into it in order, and writes the resulting lines from one buffer before syncing.
 * Because reading and parsing come before the file is opened for writing, a bad last line stops
 * the append with the file unchanged.
 */
#include "common/hashchain.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/files.h"
#include "common/json_text.h"
#include "common/sha256.h"

namespace vq9 {

std::string event_chain(std::string_view prev, std::string_view op, std::string_view detail, std::string_view at) {
  Sha256 h;
  h.update(prev);
  h.update("|");
  h.update(op);
  h.update("|");
  h.update(detail);
  h.update("|");
  h.update(at);
  return to_hex(h.digest());
}

std::string ledger_chain(std::string_view prev_chain, const nlohmann::ordered_json& record) {
  Sha256 h;
  h.update(prev_chain);
  h.update(json_dumps(record, /*sort_keys=*/true));
  return to_hex(h.digest());
}

std::vector<std::string> ledger_file_lines(const std::filesystem::path& path, bool* ends_with_newline) {
  const Bytes text = read_file(path);
  if (ends_with_newline != nullptr) *ends_with_newline = text.empty() || text.back() == '\n' || text.back() == '\r';
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(cur);
      cur.clear();
      // A CRLF pair counts as one break: "a\r\nb" gives "a" and "b", with no empty line between
      // them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // A last line without a break is still returned, while a final break adds no empty line, so
  // "a\n" gives one line.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

void append_ledger_file(const std::filesystem::path& path, const std::vector<nlohmann::ordered_json>& records) {
  if (records.empty()) return;
  std::string prev;
  bool ends_with_newline = true;
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  if (existed) {
    const auto lines = ledger_file_lines(path, &ends_with_newline);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (std::all_of(it->begin(), it->end(), [](unsigned char c) { return std::isspace(c) != 0; })) continue;
      prev = nlohmann::ordered_json::parse(*it).at("chain").get<std::string>();
      break;
    }
  }
  std::string text = ends_with_newline ? "" : "\n";
  for (const auto& record : records) {
    nlohmann::ordered_json line = record;
    // The digest is taken before "chain" is added, so a checker must drop that key from a stored
    // line before hashing it. Sorted keys make the digest independent of member order; the stored
    // line keeps insertion order.
    prev = ledger_chain(prev, line);
    line["chain"] = prev;
    text += json_dumps(line) + "\n";
  }
  const std::string p = path.string();
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError(errno, p);
  size_t done = 0;
  // One write may take only part of the buffer, so the loop goes on from `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      throw FileError(e, p);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    throw FileError(e, p);
  }
  ::close(fd);
  // A new ledger's name must survive a crash as well as its first line.
  if (!existed) sync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
}

std::string utc_iso(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) throw std::runtime_error("utc_iso: time out of range");
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (n == 0) throw std::runtime_error("utc_iso: time out of range");
  return std::string(buf, n);
}

std::string utc_now_iso() { return utc_iso(std::time(nullptr)); }

}  // namespace vq9
