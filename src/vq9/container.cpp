#include "vq9/container.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/files.h"
#include "common/sha256.h"

namespace vq9 {

const std::map<std::string, int>& codec_ids() {
  static const std::map<std::string, int> ids = {
      {"ssh", 0},     {"json", 1},   {"osm", 2},   {"log", 3},   {"columnar", 4}, {"vcf", 5},
      {"jsondoc", 6}, {"qcolumnar", 7}, {"qjson", 8}, {"dicom", 9}, {"embed", 10},  {"qjson2", 11},
  };
  return ids;
}

std::optional<std::string> id_domain(int id) {
  for (const auto& [name, v] : codec_ids())
    if (v == id) return name;
  return std::nullopt;
}

const std::vector<std::string>& streamable_domains() {
  static const std::vector<std::string> names = {"columnar", "json", "log", "ssh", "vcf"};
  return names;
}

bool is_streamable(std::string_view domain) {
  const auto& names = streamable_domains();
  return std::find(names.begin(), names.end(), domain) != names.end();
}

bool is_queryable_domain(std::string_view domain) {
  return domain == "qcolumnar" || domain == "qjson" || domain == "qjson2";
}

Bytes append_integrity(BytesView blob, BytesView original) {
  Bytes out;
  out.reserve(blob.size() + INTEG_LEN);
  out.append(blob);
  out += sha256(original);
  out.append(INTEG_MAGIC);
  return out;
}

SplitIntegrity split_integrity(BytesView blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - 4) == INTEG_MAGIC) {
    return {blob.substr(0, blob.size() - INTEG_LEN), Bytes(blob.substr(blob.size() - INTEG_LEN, 32))};
  }
  return {blob, std::nullopt};
}

std::optional<int> vq9_codec_id(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char head[5];
  size_t got = 0;
  while (got < 5) {
    ssize_t n = ::read(fd, head + got, 5 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < 5) return std::nullopt;
  BytesView magic(reinterpret_cast<const char*>(head), 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return head[4];
}

bool is_queryable_vq9(const std::string& path) {
  // Only whole-file containers can be opened by the queryable readers; a
  // framed file carrying id 7 or 8 is not queryable in place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[5];
  ssize_t n = ::read(fd, head, 5);
  ::close(fd);
  if (n != 5 || BytesView(head, 4) != MAGIC) return false;
  int id = static_cast<unsigned char>(head[4]);
  return id == 7 || id == 8;
}

std::string friendly_not_queryable(const std::string& path) {
  std::string name = base_name(path);
  if (vq9_codec_id(path) == BUNDLE_ID) {
    return name +
           " is a bundle of files. To search the PDFs/Word docs inside it, export a sprigly-database (.html) from it "
           "(Sprigly DB tab / 'vq9 page'). To get the original files back, use 'decompress'.";
  }
  return name +
         " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable "
         "(qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore the "
         "originals, or export a sprigly-database to full-text search documents.";
}

}  // namespace vq9
