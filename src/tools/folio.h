// Self-contained query pages: a table, a PDF or DOCX document, a bundle of
// such documents or an existing queryable container becomes one HTML file
// that carries the container (Zstandard profile) and the block decoder and
// answers searches offline in a browser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/sink.h"

namespace folio {

// An input that cannot become a page as it stands: an unsupported document
// type, a document without a text layer, a bundle without documents.
class PageInputError : public std::runtime_error, public vq9::Error {
 public:
  explicit PageInputError(const std::string& message)
      : std::runtime_error(message), vq9::Error(vq9::ErrorCode::kNotQueryable) {}
  std::string kind() const override { return "RuntimeError"; }
};

// True when the text reads as a floating-point number the way Python's
// float() reads it: white space around it, a sign, digits of any script,
// single underscores between digits, inf/infinity/nan in any case.
bool is_number(std::string_view text);

// The first line's labels when the first two lines of the table look like a
// header (two or more fields, none empty, none a number); nothing otherwise.
std::optional<std::vector<std::string>> sniff_header(const std::string& path, const std::string& delim);

// A document's text as a temporary tab-separated table (one row per PDF page
// or DOCX paragraph, a header line first) and its column names. The caller
// removes the file.
struct DocumentTable {
  std::filesystem::path path;
  std::vector<std::string> cols;
};
DocumentTable extract_document(const std::string& src);
// The same for every PDF and DOCX entry of a bundle: columns file, page, text.
DocumentTable extract_bundle_documents(const std::string& bundle_path);

// Extension of a file name from its last dot, lower-cased ("" when none).
std::string extension_of(std::string_view name);

struct BuildOptions {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  // Folder of blockdec.js and blockdec.wasm; empty: demo/wasm beside the
  // running program.
  std::filesystem::path decoder_dir;
  // Where the pipeline's refusal line goes (nullptr: nowhere).
  vq9::Sink* sink = nullptr;
};

struct BuildResult {
  uint64_t archive_bytes = 0;
  uint64_t html_bytes = 0;
  std::string name;
  std::vector<std::string> cols;
};

// Builds the page `out_html` from `src`. A table is compressed through the
// verify-before-write gate (its Refusal passes on); nothing is written when
// any step fails.
BuildResult build(const std::string& src, const std::string& out_html, const BuildOptions& options = {});

// folio's command line: SRC OUT [--title T] [--subtitle S]; the exit status.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace folio
