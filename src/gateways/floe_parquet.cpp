// The Arrow side of floe: cold-tier data files to Parquet bytes, and the
// tiering of a folder tree of Parquet files.
#include <arrow/api.h>

#include <algorithm>
#include <cmath>

#include "common/display.h"
#include "common/files.h"
#include "gateways/floe.h"
#include "lake/arrow_io.h"
#include "lake/plankway.h"

namespace floe {

Bytes container_to_parquet(const fs::path& container) {
  vq9::NullSink quiet;
  return plankway::container_to_parquet(container.string(), quiet);
}

namespace {

// Every "*.parquet" under `root` at any depth, skipping names that begin
// with "." and folders that do, in listing order, collected before anything
// is converted.
void collect(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.empty() || n[0] == '.') continue;
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) {
      subdirs.push_back(it->path());
    } else if (n.size() > 8 && n.ends_with(".parquet") && it->is_regular_file(e2)) {
      out.push_back(it->path());
    }
  }
  if (ec) throw vq9::FileError(ec.value(), dir.string());
  for (const auto& d : subdirs) collect(d, out);
}

// Same column names, types and values, row for row. Nullability is not
// compared: the read-back cannot know that a column was declared REQUIRED,
// and a required column holds no nulls to lose.
bool same_table(const arrow::Table& a, const arrow::Table& b) {
  if (a.num_columns() != b.num_columns() || a.num_rows() != b.num_rows()) return false;
  for (int i = 0; i < a.num_columns(); ++i) {
    if (a.field(i)->name() != b.field(i)->name() || !a.field(i)->type()->Equals(b.field(i)->type())) return false;
    if (!a.column(i)->Equals(*b.column(i))) return false;
  }
  return true;
}

}  // namespace

TierSummary tier_dir_to_vq9(const std::string& root, std::optional<int64_t> row_group, vq9::Sink& sink) {
  std::vector<fs::path> files;
  collect(fs::path(root), files);
  TierSummary s;
  for (const fs::path& p : files) {
    std::string out = p.string() + std::string(VQ9_SUFFIX);
    plankway::ToVq9Options o;
    o.out = out;
    o.row_group = row_group;
    vq9::NullSink quiet;
    plankway::to_vq9(p.string(), o, quiet);
    // The source goes only once the container reads back as the same table:
    // the text round trip alone does not prove types and nulls survived.
    bool equal = false;
    std::string why;
    try {
      auto source = plankway::read_table(p.string());
      auto back = plankway::from_vq9_table(out, std::nullopt, quiet);
      equal = same_table(*back, *source);
      if (!equal) why = "the container reads back as a different table";
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!equal) {
      vq9::remove_quietly(out);
      vq9::remove_quietly(plankway::schema_path(out));
      sink.note("kept " + p.string() + ": " + why);
      ++s.kept;
      continue;
    }
    s.parquet_bytes += static_cast<int64_t>(fs::file_size(p));
    s.vq9_bytes += static_cast<int64_t>(fs::file_size(out));
    s.files += 1;
    fs::remove(p);
  }
  s.ratio = s.vq9_bytes ? vq9::round_half_even(static_cast<double>(s.parquet_bytes) / static_cast<double>(s.vq9_bytes), 2)
                        : 0;
  return s;
}

}  // namespace floe
