// The branches that hand a whole job to a tool: bundle (satchel) and page
// (folio).
#include <iostream>

#include "common/display.h"
#include "common/errors.h"
#include "common/sink.h"
#include "tools/folio.h"
#include "tools/satchel.h"
#include "cli/commands.h"
#include "vq9/container.h"

namespace vq9::cli {

namespace {

// The length test must come first: for "vq9" against ".vq9" the unsigned subtraction would wrap,
// and compare would throw out_of_range.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The input without its last extension (dots that start the file name do not
// start one), followed by ".sprigly.html".
std::string default_page_path(const std::string& input) {
  size_t slash = input.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t first = input.find_first_not_of('.', start);
  size_t dot = input.rfind('.');
  // The dot must lie after the first non-dot character of the file name. "data/t.csv" gives
  // "data/t", while ".profile" and "a.b/file" are kept whole, the latter because its only dot is
  // in the folder.
  std::string stem = (first != std::string::npos && dot != std::string::npos && dot > first) ? input.substr(0, dot) : input;
  return stem + ".sprigly.html";
}

void error_line(const std::string& message) {
  std::cout.flush();
  std::cerr << "error: " << message << std::endl;
}

}  // namespace

// Catches nothing, so an exception from create skips the success line and leaves the status to the
// caller.
int cmd_bundle(const Args& a) {
  StreamSink sink(std::cout, std::cerr);
  satchel::create(a.output, a.inputs, sink);
  std::cout << "bundle written: " << a.output << " (" << a.inputs.size() << " entries)" << std::endl;
  return STATUS_OK;
}

int cmd_page(const Args& a) {
  // The name is tested first, so source files go straight to the build without being examined as
  // containers. Bundles pass although they are not queryable.
  if (ends_with(a.input, ".vq9") && !is_queryable_vq9(a.input) && vq9_codec_id(a.input) != satchel::BUNDLE_ID) {
    error_line(friendly_not_queryable(a.input));
    return STATUS_NOT_QUERYABLE;
  }
  // An empty output path counts as none given.
  std::string output = a.output_opt && !a.output_opt->empty() ? *a.output_opt : default_page_path(a.input);
  StreamSink sink(std::cout, std::cerr);
  folio::BuildOptions options;
  options.title = a.title;
  options.subtitle = a.subtitle;
  // Only the address is stored, so `sink` must outlive the build call.
  options.sink = &sink;
  folio::BuildResult r;
  try {
    r = folio::build(a.input, output, options);
  } catch (const folio::PageInputError& e) {
    error_line(e.what());
    return STATUS_NOT_QUERYABLE;
  }
  // An empty column list prints as "?" rather than 0.
  std::cout << "sprigly-database HTML written: " << output << " ("
            << with_thousands(static_cast<int64_t>(r.html_bytes)) << " B self-contained; "
            << (r.cols.empty() ? std::string("?") : std::to_string(r.cols.size())) << " named cols)" << std::endl;
  return STATUS_OK;
}

}  // namespace vq9::cli
