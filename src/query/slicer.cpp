/*
 * Gives access to one queryable container by reading its head once and then only the blocks a call
 * needs. Column references are resolved to indices first, and scans work on those indices with the
 * head kept from construction.
 */
#include "query/slicer.h"

#include "common/display.h"
#include "vq9/codec_table.h"

namespace slicer {

RangeReader::RangeReader(const std::string& path) : path_(path) {
  source_ = std::make_unique<FileSource>(path);
  file_size_ = *source_->size();
  // The destructor does not run when a constructor throws, so the source is closed here.
  try {
    head_ = read_queryable_head(*source_);
    if (!head_.magic) throw NotQueryable(vq9::repr_str(path) + " is not an VQ-9 file");
    if (!head_.queryable)
      throw NotQueryable(vq9::repr_str(path) + " is not a queryable (" + vq9::in_place_domain_list() + ") file");
  } catch (...) {
    close();
    throw;
  }
}

RangeReader::~RangeReader() { close(); }

// Runs again from the destructor after an explicit call, so the source has to accept a second
// close.
void RangeReader::close() {
  if (source_) source_->close();
}

std::optional<std::vector<std::string>> RangeReader::column_names() {
  if (names_) return *names_;
  std::optional<std::vector<std::string>> names;
  const int64_t ncols = head_.ncols;
  if (auto stored = head_.codec->stored_names(head_.streams)) {
    names = std::move(stored);
  } else if (head_.meta.value("nrg", int64_t{0}) > 0 && ncols > 0) {
    // The first ncols entries are the first row group, one per column; this check keeps the index
    // below in range.
    if (static_cast<uint64_t>(ncols) > head_.entries.size()) throw vq9::VQ9Error("index shorter than one row group");
    names.emplace();
    for (int64_t c = 0; c < ncols; ++c) {
      const vq9::BlockEntry& e = head_.entries[static_cast<size_t>(c)];
      // Subtracting avoids the overflow that offset + length could have. With a stream of 100
      // bytes, offset 90 and length 20 fail because only 10 remain.
      if (e.offset > head_.blocks_length || e.length > head_.blocks_length - e.offset)
        throw vq9::VQ9Error("block outside the blocks stream");
      vq9::Bytes plain = head_.codec->block_decompress(source_->read(head_.blocks_offset + e.offset, e.length));
      names->push_back(plain.substr(0, plain.find('\n')));
    }
  }
  names_ = names;
  return names;
}

int64_t RangeReader::resolve(const std::string& col) {
  // Names are passed as a callback, so blocks are decoded for them only if the resolver asks.
  return resolve_column(col, head_.ncols, [this] { return column_names(); });
}

int RangeReader::coltype(const std::string& col) { return head_.coltypes[static_cast<size_t>(resolve(col))]; }

vq9::QueryResult RangeReader::scan(const std::vector<std::pair<std::string, vq9::Predicate>>& where,
                                   const std::optional<std::vector<std::string>>& select) {
  vq9::PredicateMap map;
  for (const auto& [ref, p] : where) map.add(resolve(ref), p);
  vq9::Projection proj;
  if (select) {
    proj.emplace();
    for (const auto& ref : *select) proj->push_back(resolve(ref));
  }
  return scan_indices(map, proj);
}

vq9::QueryResult RangeReader::scan_indices(const vq9::PredicateMap& where, const vq9::Projection& select) {
  uint64_t block_bytes = 0;
  vq9::QueryResult res = scan_head(head_, *source_, where, select, block_bytes);
  res.stats["total_block_bytes"] = head_.blocks_length;
  res.stats["file_size"] = file_size_;
  // Everything outside the blocks counts as read: a file of 1000 bytes with 900 in blocks, 90 of
  // them fetched, gives 190.
  res.stats["file_bytes_read"] = file_size_ - head_.blocks_length + block_bytes;
  res.stats["block_bytes_read"] = block_bytes;
  return res;
}

}  // namespace slicer
