#include "vq9/container.h"

#include "common/files.h"
#include "common/sha256.h"

namespace vq9 {

Bytes integrity_trailer(BytesView digest) {
  Bytes out;
  out.reserve(INTEG_LEN);
  out.append(digest);
  out.append(INTEG_MAGIC);
  return out;
}

Bytes append_integrity(BytesView blob, BytesView original) {
  Bytes out;
  out.reserve(blob.size() + INTEG_LEN);
  out.append(blob);
  out += integrity_trailer(sha256(original));
  return out;
}

SplitIntegrity split_integrity(BytesView blob) {
  if (blob.size() >= INTEG_LEN && blob.substr(blob.size() - 4) == INTEG_MAGIC) {
    return {blob.substr(0, blob.size() - INTEG_LEN), Bytes(blob.substr(blob.size() - INTEG_LEN, 32))};
  }
  return {blob, std::nullopt};
}

namespace {

// The magic and codec id byte of a file, or nothing when it cannot be read
// (missing, no permission, a directory) or is shorter than 5 bytes.
std::optional<Bytes> read_header(const std::string& path) {
  Bytes head;
  try {
    head = read_file_range(path, 0, 5);
  } catch (const FileError&) {
    return std::nullopt;
  }
  if (head.size() < 5) return std::nullopt;
  return head;
}

}  // namespace

std::optional<int> vq9_codec_id(const std::string& path) {
  std::optional<Bytes> head = read_header(path);
  if (!head) return std::nullopt;
  BytesView magic = BytesView(*head).substr(0, 4);
  if (magic != MAGIC && magic != MAGIC_STREAM) return std::nullopt;
  return static_cast<unsigned char>((*head)[4]);
}

bool is_queryable_vq9(const std::string& path) {
  // Only whole-file containers can be opened by the queryable readers; a
  // framed file carrying id 7 or 8 is not queryable in place.
  std::optional<Bytes> head = read_header(path);
  if (!head || BytesView(*head).substr(0, 4) != MAGIC) return false;
  const CodecDescriptor* d = find_codec(static_cast<unsigned char>((*head)[4]));
  return d && d->in_place;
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
         "(" +
         in_place_domain_list() +
         ") archive. This file holds documents or other files; use 'decompress' to restore the "
         "originals, or export a sprigly-database to full-text search documents.";
}

}  // namespace vq9
