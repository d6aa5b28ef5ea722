/*
 * Loads a whole container and answers from it at three costs: from the parsed meta and index
 * alone, by decoding the first row group's blocks for names, or by a codec scan. The constructor
 * fills the streams, codec, meta and index, and the methods after it are const, so they can be
 * called in any order. Index entries lie row group by row group, one per column, which both the
 * name lookup and the zone checks rely on. Callers turn a column text into a number with resolve()
 * and pass that number to the scans.
 */
#include "query/lectern.h"

#include "codecs/keyloom/keyloom.h"
#include "common/display.h"
#include "common/files.h"
#include "vq9/container.h"
#include "vq9/registry.h"
#include "vq9/streamset.h"

namespace lectern {

std::string not_queryable_message(const std::string& path) {
  return vq9::repr_str(path) +
         " is not a queryable VQ-9 file; re-compress with `vq9 compress qcolumnar ...` (CSV) or `vq9 compress qjson "
         "...` (NDJSON)";
}

Lectern::Lectern(const std::string& path) : Lectern(path, vq9::read_file(path)) {}

// Checks run from cheap to costly: size and magic, then the codec id, then unpacking. The size
// test must come first because it guards the read of blob[4].
Lectern::Lectern(const std::string& path, Bytes blob) : path_(path) {
  if (blob.size() < 5 || vq9::BytesView(blob).substr(0, 4) != vq9::MAGIC)
    throw NotQueryable(not_queryable_message(path));
  // The cast keeps ids of 128 and above positive where char is signed.
  const vq9::CodecDescriptor* d = vq9::find_codec(static_cast<unsigned char>(blob[4]));
  if (!d || !d->in_place) throw NotQueryable(not_queryable_message(path));
  kind_ = d->domain;
  // Streams start at offset 5, after the four magic bytes and the codec byte.
  streams_ = vq9::unpack(blob, 5);
  std::unique_ptr<vq9::Codec> codec = vq9::make_codec(kind_);
  // Until release() both pointers hold the same object, so nothing that can throw may come between
  // a successful cast and that call, or it would be deleted twice. When the cast yields null,
  // codec still owns the object and frees it as the exception leaves.
  codec_.reset(dynamic_cast<vq9::QueryableCodec*>(codec.get()));
  if (!codec_) throw NotQueryable(not_queryable_message(path));
  (void)codec.release();  // owned by codec_ now
  const Bytes* meta = streams_.find("meta");
  const Bytes* index = streams_.find("index");
  if (!meta || !index) throw vq9::VQ9Error("queryable container without meta or index stream");
  // Meta comes first because parse_index needs it.
  meta_ = codec_->parse_meta(*meta);
  index_ = codec_->parse_index(*index, meta_);
}

// Digits with at most one leading dash are an index and win over names, so a column named "2024"
// can't be reached by its name. The index is returned without a range check and may be negative:
// "-1" gives -1, which its users must wrap or refuse.
int64_t Lectern::resolve(const std::string& col) const {
  size_t dashes = 0;
  while (dashes < col.size() && col[dashes] == '-') ++dashes;
  std::string digits = col.substr(dashes);
  // Dashes alone leave no digits, so "--" is looked up as a name, while "--3" is refused below.
  bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (dashes > 1) throw std::invalid_argument("invalid literal for int() with base 10: " + vq9::repr_str(col));
    // Eighteen digits always fit in int64_t, so stoll can't overflow.
    if (digits.size() > 18) throw std::invalid_argument("column index out of range: " + col);
    int64_t v = std::stoll(digits);
    return dashes ? -v : v;
  }
  auto names = column_names();
  if (names) {
    for (size_t i = 0; i < names->size(); ++i)
      if ((*names)[i] == col) return static_cast<int64_t>(i);
  }
  std::string tail = names && !names->empty() ? vq9::repr_str_list(*names) : std::string("use integer indices");
  throw UnknownColumn("unknown column/field " + vq9::repr_str(col) + "; available: " + tail);
}

// For kinds other than qjson, the name is the first line of each column's decoded block in row
// group 0, so this decodes ncols blocks on every call. Without row groups, columns or a "blocks"
// stream there is nothing to read a name from.
std::optional<std::vector<std::string>> Lectern::column_names() const {
  // The queryable JSON codec names its fields in its "paths" stream.
  if (kind_ == "qjson") return keyloom::QueryableJSON::field_names(streams_);
  int64_t nrg = meta_.value("nrg", int64_t{0});
  int64_t ncols = meta_.value("ncols", int64_t{0});
  if (nrg == 0 || ncols == 0) return std::nullopt;
  const Bytes* blocks = streams_.find("blocks");
  if (!blocks) return std::nullopt;
  // A negative ncols becomes a huge unsigned value here and is refused too.
  if (static_cast<uint64_t>(ncols) > index_.size()) throw vq9::VQ9Error("index shorter than one row group");
  std::vector<std::string> names;
  for (int64_t c = 0; c < ncols; ++c) {
    const vq9::BlockEntry& e = index_[static_cast<size_t>(c)];
    // Subtracting instead of adding offset and length keeps a damaged entry from wrapping past the
    // check.
    if (e.offset > blocks->size() || e.length > blocks->size() - e.offset) throw vq9::VQ9Error("block out of range");
    Bytes plain;
    try {
      plain = codec_->block_decompress(vq9::BytesView(*blocks).substr(e.offset, e.length));
    } catch (const vq9::VQ9Error& err) {
      // Named like the codec's own block errors: which column, which group.
      std::string what = err.what(), prefix = kind_ + ": ";
      // Drops the codec's own prefix so that it isn't repeated: "qcolumnar: X" becomes "qcolumnar:
      // column 2, row group 0: X".
      if (what.rfind(prefix, 0) == 0) what.erase(0, prefix.size());
      throw vq9::VQ9Error(prefix + "column " + std::to_string(c) + ", row group 0: " + what);
    }
    // A block without a line break is taken whole as the name.
    names.push_back(plain.substr(0, plain.find('\n')));
  }
  return names;
}

Json Lectern::schema() const {
  Json s = Json::object();
  s["kind"] = kind_;
  s["rows"] = meta_.value("nlines", int64_t{0});
  s["structured"] = meta_.value("n_struct", int64_t{0});
  s["columns"] = meta_.value("ncols", int64_t{0});
  Json types = Json::array();
  if (meta_.contains("coltypes") && meta_["coltypes"].is_array()) {
    for (const auto& t : meta_["coltypes"]) {
      // A code that is not an integer becomes -1 and so is listed as "text", like any code other
      // than T_INT and T_DEC.
      int code = t.is_number_integer() ? t.get<int>() : -1;
      types.push_back(code == vq9::T_INT ? "int" : code == vq9::T_DEC ? "dec" : "text");
    }
  }
  s["coltypes"] = types;
  s["row_groups"] = meta_.value("nrg", int64_t{0});
  s["row_group"] = meta_.value("rg", int64_t{0});
  const Bytes* blocks = streams_.find("blocks");
  s["compressed_block_bytes"] = blocks ? blocks->size() : 0;
  if (kind_ == "qjson") {
    s["fields"] = keyloom::QueryableJSON::field_names(streams_);
  } else {
    s["delimiter"] = meta_.value("delim", std::string(","));
  }
  return s;
}

vq9::QueryResult Lectern::scan(const vq9::PredicateMap& where, const vq9::Projection& select) const {
  return codec_->query(streams_, where, select);
}

std::optional<std::vector<std::string>> Lectern::fields() const {
  if (kind_ != "qjson") return std::nullopt;
  return keyloom::QueryableJSON::field_names(streams_);
}

// The pointers refer into index_, so they are valid only while this object lives. The column is
// checked against coltypes first, so a bad index throws even when there are no row groups.
std::optional<std::vector<const vq9::BlockEntry*>> Lectern::int_zones(int64_t col) const {
  const Json types = meta_.value("coltypes", Json::array());
  if (!types.is_array() || col < 0 || static_cast<uint64_t>(col) >= types.size())
    throw std::out_of_range("column index out of range: " + std::to_string(col));
  const Json& t = types[static_cast<size_t>(col)];
  if (!t.is_number_integer() || t.get<int64_t>() != vq9::T_INT) return std::nullopt;
  const int64_t nrg = meta_.value("nrg", int64_t{0});
  const int64_t ncols = meta_.value("ncols", int64_t{0});
  if (nrg <= 0) return std::nullopt;
  // Testing col >= ncols first proves ncols positive before the division, and dividing avoids
  // overflow in nrg * ncols. With 4 columns and 3 groups, 11 entries give 11 / 4 = 2, which is
  // below 3 and is refused.
  if (col >= ncols || static_cast<uint64_t>(nrg) > index_.size() / static_cast<uint64_t>(ncols))
    throw vq9::VQ9Error("index shorter than its row groups");
  std::vector<const vq9::BlockEntry*> zones;
  for (int64_t g = 0; g < nrg; ++g) zones.push_back(&index_[static_cast<size_t>(g * ncols + col)]);
  return zones;
}

// Folds the zones into one pair: [5, 9] and [2, 7] give (2, 9). One zone without integer bounds
// makes the whole answer empty, since its rows could lie anywhere.
std::optional<std::pair<int64_t, int64_t>> Lectern::column_bounds(int64_t col) const {
  auto zones = int_zones(col);
  if (!zones) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> bounds;
  for (const vq9::BlockEntry* e : *zones) {
    const int64_t* lo = std::get_if<int64_t>(&e->zmin);
    const int64_t* hi = std::get_if<int64_t>(&e->zmax);
    if (!lo || !hi) return std::nullopt;  // a zone without bounds leaves the column's open
    if (!bounds) bounds.emplace(*lo, *hi);
    bounds->first = std::min(bounds->first, *lo);
    bounds->second = std::max(bounds->second, *hi);
  }
  return bounds;
}

// Compares each minimum with the maximum of the group before: [1, 5], [5, 8] passes because
// touching is allowed, while [1, 5], [4, 8] fails. It says nothing about the order of rows inside
// a group.
bool Lectern::is_monotonic(int64_t col) const {
  auto zones = int_zones(col);
  if (!zones) return false;
  std::optional<int64_t> prev;
  for (const vq9::BlockEntry* e : *zones) {
    const int64_t* lo = std::get_if<int64_t>(&e->zmin);
    if (!lo || (prev && *lo < *prev)) return false;
    const int64_t* hi = std::get_if<int64_t>(&e->zmax);
    if (!hi) return false;
    prev = *hi;
  }
  return true;
}

// The scan runs before is_monotonic, which throws for a negative or too large col, so this needs a
// plain index from 0 even if a scan alone would take another.
vq9::QueryResult Lectern::time_range(int64_t col, const vq9::Bound& lo, const vq9::Bound& hi,
                                     const vq9::Projection& select) const {
  vq9::PredicateMap where;
  where.set(col, vq9::Predicate::range(lo, hi));
  vq9::QueryResult res = scan(where, select);
  res.stats["monotonic"] = is_monotonic(col);
  return res;
}

}  // namespace lectern
