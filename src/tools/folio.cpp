/*
 * Builds one HTML page that carries a compressed container, the WebAssembly decoder and the
 * decoder's glue script. build settles what the source is (a bundle of documents, a document, a
 * finished container or a table), compresses everything but a finished container in the Zstandard
 * profile, and fills the template in one pass. Document tables, and tables with a recognised
 * header, lose their first line before compression, and the column names travel in the page
 * instead. run_cli takes the flags out of the arguments, calls build and turns errors into exit
 * statuses.
 */
#include "tools/folio.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>

#include "common/display.h"
#include "common/files.h"
#include "common/json_text.h"
#include "common/sink.h"
#include "common/utf8.h"
#include "tools/satchel.h"
#include "vq9/container.h"
#include "vq9/pipeline.h"
#include "vq9/select.h"

namespace folio {

namespace fs = std::filesystem;

// The page itself, with its placeholders (page_template.cpp, generated from
// web/page/template.html).
extern const char* const TEMPLATE;

namespace {

// The host name of the footer link.
constexpr const char* SITE = "vq9.dev";

// The title rule: the name without its last extension, "_" and "-" as blanks,
// white space at both ends dropped.
std::string title_of(const std::string& name) {
  std::string stem = name;
  size_t dot = stem.rfind('.');
  // Without an extension the name stays whole. "sales_q1-final.csv" becomes "sales q1 final".
  if (!extension_of(stem).empty()) stem = stem.substr(0, dot);
  for (char& c : stem)
    if (c == '_' || c == '-') c = ' ';
  size_t a = stem.find_first_not_of(" \t\r\n\f\v");
  // A name of nothing but blanks, such as "___.csv", gives an empty title, which build replaces by
  // a fixed one.
  if (a == std::string::npos) return "";
  size_t b = stem.find_last_not_of(" \t\r\n\f\v");
  return stem.substr(a, b - a + 1);
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A JSON value to stand inside the page's script: default JSON text, with
// "<", ">" and "&" as escapes so that no text can close the script element
// or open a comment (non-ASCII, U+2028 and U+2029 included, is escaped
// already).
std::string script_json(const nlohmann::ordered_json& value) {
  std::string text = vq9::json_dumps(value);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // In JSON text these three characters occur only inside strings, where the escape stands for
    // the same character, so the parsed value does not change.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// Standard base64 (RFC 4648, section 4) on one line.
std::string base64(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups, so
  // 8 characters.
  out.resize((data.size() + 2) / 3 * 4);
  size_t in = 0, at = 0;
  // A piece whose length is not a multiple of three would be padded with "=" in the middle of the
  // text. The limit also keeps each length within the int that EVP_EncodeBlock takes.
  constexpr size_t STEP = size_t{3} << 20;  // whole groups of three bytes
  while (in < data.size()) {
    size_t n = std::min(STEP, data.size() - in);
    // EVP_EncodeBlock writes a zero byte after its output and leaves it out of the count. The next
    // piece overwrites it, and after the last piece it falls on the string's own terminator.
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                            reinterpret_cast<const unsigned char*>(data.data() + in), static_cast<int>(n));
    at += static_cast<size_t>(w);
    in += n;
  }
  out.resize(at);
  return out;
}

// The folder of the running program.
fs::path program_dir() {
  std::error_code ec;
  // This link is Linux's path to the running executable. When it cannot be read, the current
  // folder is used.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// A copy of the table without its first line, invalid UTF-8 replaced by
// U+FFFD and line ends kept, read and written a block of whole lines at a time.
vq9::TempFile headerless_copy(const std::string& src, const std::string& suffix) {
  vq9::TempFile out(suffix);
  std::ifstream in(src, std::ios::binary);
  if (!in) throw vq9::FileError(errno, src);
  // Holds the bytes after the last complete line. Cutting only at line ends keeps a UTF-8 sequence
  // that a chunk splits from being decoded in halves and replaced by U+FFFD.
  std::string carry;
  bool skipped = false;
  std::vector<char> chunk(size_t{1} << 20);
  auto flush_lines = [&](bool last) {
    // With "a\r\nb" in `carry` the last line end is at 2, so "a\r\n" is written and "b" waits for
    // the next chunk. On the last call everything goes.
    size_t cut = last ? carry.size() : carry.find_last_of("\r\n");
    if (cut == std::string::npos) return;
    if (!last) {
      ++cut;
      // A CR at the cut may be the first half of a CR LF.
      if (carry[cut - 1] == '\r' && cut == carry.size()) return;
    }
    std::string piece = carry.substr(0, cut);
    carry.erase(0, cut);
    if (!skipped) {
      size_t e = piece.find_first_of("\r\n");
      if (e == std::string::npos) {
        if (!last) {
          carry.insert(0, piece);
          return;
        }
        // The whole file is a single line without a line end, so nothing is left to copy.
        piece.clear();
      } else {
        // CR LF counts as one line end: in "id,v\r\n1,2" the CR is at 4, so 6 bytes go and "1,2"
        // stays.
        e += (piece[e] == '\r' && e + 1 < piece.size() && piece[e + 1] == '\n') ? 2 : 1;
        piece.erase(0, e);
      }
      skipped = true;
    }
    std::u32string text = vq9::decode_utf8_replace(piece);
    std::string utf8 = vq9::utf8_of(text);
    out.write(utf8);
  };
  // The last, short block makes read fail although bytes have arrived, and the gcount test lets
  // them through.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    carry.append(chunk.data(), static_cast<size_t>(in.gcount()));
    flush_lines(false);
  }
  // The loop also ends on a read error, which must not pass for the end of the file and yield a
  // shortened table.
  if (in.bad()) throw vq9::FileError(EIO, src);
  flush_lines(true);
  out.close();
  return out;
}

// Compresses `input` into a queryable container in the Zstandard profile and
// returns its bytes.
vq9::Bytes compress_for_page(const std::string& domain, const std::string& input, const std::string& delimiter,
                             std::optional<bool> header, vq9::Sink& sink) {
  vq9::TempFile container(".vq9");
  // Only the path is needed from here on, since compress writes the container by name.
  container.close();
  vq9::CompressOptions o;
  o.delimiter = delimiter;
  o.quiet = true;
  o.keep_queryable = true;
  o.backend = vq9::B_ZSTD;
  o.block_backend = "zstd";
  // False states that the input has no header line, as after headerless_copy; nothing leaves the
  // option unset.
  o.header = header;
  vq9::compress(domain, input, container.path().string(), o, sink);
  return vq9::read_file(container.path());
}

// The page: every placeholder filled in one pass over the template, so that
// no inserted text is itself searched for placeholders.
std::string fill(const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string_view t = TEMPLATE;
  std::string out;
  // Template plus all values is room enough when each placeholder occurs once, which spares
  // repeated copying of the large base64 texts.
  size_t total = t.size();
  for (const auto& v : values) total += v.second.size();
  out.reserve(total);
  size_t pos = 0;
  while (pos < t.size()) {
    size_t best = std::string_view::npos;
    const std::pair<std::string_view, std::string>* which = nullptr;
    for (const auto& v : values) {
      size_t at = t.find(v.first, pos);
      // find gives npos for an absent placeholder, which is never below `best`, so the nearest one
      // present wins whatever the order of `values`.
      if (at < best) {
        best = at;
        which = &v;
      }
    }
    if (!which) break;
    out.append(t.substr(pos, best - pos));
    out.append(which->second);
    pos = best + which->first.size();
  }
  if (pos < t.size()) out.append(t.substr(pos));
  return out;
}

// HTML ignores the case of tag names, hence the lowering. The ">" is left out of the search
// because a blank or "/" after the name ends the script as well.
bool contains_script_end(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("</script") != std::string::npos;
}

}  // namespace

BuildResult build(const std::string& src, const std::string& out_html, const BuildOptions& options) {
  // Comes before any work, because the last step replaces out_html and would destroy a source at
  // the same path.
  vq9::refuse_same_file(out_html, {src});
  const std::string name = fs::path(src).filename().string();
  const std::string ext = extension_of(name);
  std::optional<std::string> title = options.title;
  std::optional<std::string> subtitle = options.subtitle;
  std::optional<DocumentTable> doc;
  // The codec id is read only for names ending in ".vq9". A container that is not a bundle leaves
  // `doc` empty and is embedded as it is further down.
  if (ends_with(src, ".vq9") && vq9::vq9_codec_id(src) == satchel::BUNDLE_ID) {
    doc = extract_bundle_documents(src);
    if (!title) title = title_of(name).empty() ? "Documents" : title_of(name);
    if (!subtitle) subtitle = "Full-text search across the documents in " + name + ".";
  } else if (ext == ".pdf" || ext == ".docx") {
    doc = extract_document(src);
    if (!title) title = title_of(name).empty() ? "Document" : title_of(name);
    if (!subtitle) subtitle = "Full-text search of " + name + " \u2014 every page, in one offline file.";
  }

  vq9::NullSink quiet;
  vq9::Sink& sink = options.sink ? *options.sink : quiet;
  BuildResult result;
  vq9::Bytes blob;
  {
    // The document table goes in every outcome.
    struct Guard {
      std::optional<DocumentTable>& doc;
      ~Guard() {
        if (doc) vq9::remove_quietly(doc->path);
      }
    } guard{doc};
    if (doc) {
      // The names come from the extraction, so the table's first line can be dropped before
      // compression.
      result.cols = doc->cols;
      vq9::TempFile copy = headerless_copy(doc->path.string(), ".tsv");
      blob = compress_for_page("qcolumnar", copy.path().string(), "\t", false, sink);
      result.name = name + ".vq9";
    } else if (ends_with(src, ".vq9")) {
      // The container goes in byte for byte. No column names are known here, so result.cols stays
      // empty.
      blob = vq9::read_file(src);
      result.name = name;
    } else {
      // The first choice runs on the whole file, because sniff_header needs its delimiter to split
      // the first line.
      vq9::AutoChoice choice = vq9::auto_select(src, "query");
      std::string delimiter = choice.delimiter ? *choice.delimiter : ",";
      std::string domain = choice.domain;
      std::optional<std::vector<std::string>> header = sniff_header(src, delimiter);
      if (header && !header->empty()) {
        result.cols = *header;
        vq9::TempFile copy = headerless_copy(src, ".csv");
        // The choice is made again on the copy, since that is what gets compressed. Its delimiter
        // replaces the first one only when it names one.
        vq9::AutoChoice again = vq9::auto_select(copy.path().string(), "query");
        domain = again.domain;
        if (again.delimiter) delimiter = *again.delimiter;
        blob = compress_for_page(domain, copy.path().string(), delimiter, false, sink);
      } else {
        blob = compress_for_page(domain, src, delimiter, std::nullopt, sink);
      }
      result.name = name + ".vq9";
    }
  }
  if (!title) {
    // Two endings have to go: "sales_q1.csv.vq9" loses ".vq9" here and ".csv" in title_of, which
    // leaves "sales q1".
    std::string base = ends_with(result.name, ".vq9") ? result.name.substr(0, result.name.size() - 4) : result.name;
    std::string t = title_of(base);
    title = t.empty() ? "Sprigly Database" : t;
  }

  fs::path dir = options.decoder_dir;
  // A folder given in the options is used as it stands; the fallback to the build folder applies
  // only to the default one.
  if (dir.empty()) {
    // Beside the running program, else where this build put it.
    dir = program_dir() / "demo" / "wasm";
    std::error_code ec;
    if (!fs::exists(dir / "blockdec.wasm", ec)) dir = VQ9_BLOCKDEC_BUILD_DIR;
  }
  std::string glue = vq9::read_file(dir / "blockdec.js");
  glue.erase(std::remove(glue.begin(), glue.end(), '\r'), glue.end());
  std::string wasm = vq9::read_file(dir / "blockdec.wasm");
  // The glue enters the page as plain script text, while the other values are escaped JSON or
  // base64, so it alone could close the element.
  if (contains_script_end(glue)) throw std::runtime_error("the decoder's glue would end the page's script early");

  // Starts as an array so that a page without column names gets [] and not null.
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  for (const auto& c : result.cols) cols.push_back(c);
  std::string page = fill({
      {"__NAME__", script_json(result.name)},
      {"__TITLE__", script_json(*title)},
      {"__SUBTITLE__", script_json(subtitle.value_or(""))},
      {"__COLS__", script_json(cols)},
      {"__SITE__", script_json(SITE)},
      {"__DATA_B64__", base64(blob)},
      {"__WASM_B64__", base64(wasm)},
      {"/*__GLUE__*/", glue},
  });
  // The page is complete in memory by now, so a failure in any earlier step leaves an existing
  // out_html as it was.
  vq9::write_file_atomic(out_html, page);
  // This is the size of the container before base64, while html_bytes is the size of the finished
  // page.
  result.archive_bytes = blob.size();
  result.html_bytes = fs::file_size(out_html);
  return result;
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  static const char* USAGE =
      "folio: emit ONE self-contained VQ-9 Sprigly Database page as one .html file\n"
      "\n"
      "usage: folio SRC OUT.html [--title \"My data\"] [--subtitle TEXT]   SRC: a CSV/TSV table, a PDF or DOCX,\n"
      "                                                                   or a bundle of documents\n"
      "       folio SRC.vq9 OUT.html                                      wrap an existing zstd-profile container\n"
      "\n"
      "The output is a single HTML file that is a searchable database: it embeds the decoder and the compressed\n"
      "container as base64 and opens with a double click, offering named columns, full-text search, typed\n"
      "filters, a sortable, paginated results table and CSV export, with nothing installed or uploaded; its\n"
      "bytes are still a normal, byte-for-byte recoverable container.\n"
      "\n"
      "Scope: zstd-profile archives only (the browser decoder carries no xz); a non-container input is\n"
      "compressed with the queryable zstd profile through the verification gate.";
  std::vector<std::string> rest = args;
  BuildOptions options;
  try {
    // Each flag is taken once, at its first place. A repeated flag stays in `rest`, which makes
    // the count below differ from two and prints the usage.
    for (const char* flag : {"--title", "--subtitle"}) {
      auto it = std::find(rest.begin(), rest.end(), flag);
      if (it == rest.end()) continue;
      // Caught below like any other error, so a missing value ends with status 1 and not with the
      // usage and status 2.
      if (it + 1 == rest.end()) throw std::invalid_argument(std::string(flag) + " needs a value");
      (std::string(flag) == "--title" ? options.title : options.subtitle) = *(it + 1);
      // Taking out the flag and its value keeps the other arguments in order, so flags may stand
      // before, between or after the two paths.
      rest.erase(it, it + 2);
    }
    if (rest.size() != 2) {
      out << USAGE << "\n";
      return 2;
    }
    vq9::StreamSink sink(out, err);
    options.sink = &sink;
    BuildResult r = build(rest[0], rest[1], options);
    out << rest[1] << ": " << vq9::with_thousands(static_cast<int64_t>(r.html_bytes))
        << " B self-contained (archive " << vq9::with_thousands(static_cast<int64_t>(r.archive_bytes))
        << " B + decoder); " << (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size()))
        << " named cols; open it in any browser" << std::endl;
    return 0;
  } catch (const vq9::Refusal& e) {
    // No message is written here; the refusal only supplies the exit status.
    out.flush();
    return e.status();
  } catch (const std::exception& e) {
    // Flushed first so that earlier output comes before the error line when both streams go to the
    // same place.
    out.flush();
    err << "error: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace folio
