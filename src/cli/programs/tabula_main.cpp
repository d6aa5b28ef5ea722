// `tabula`: the delimited-table codec's stand-alone benchmark.
//
//   tabula INPUT [DELIMITER [MAX_LINES|- [QUOTED]]]
//     Encodes INPUT, packs the streams into the benchmark blob, decodes them
//     with a fresh codec and prints one line:
//       <name>: orig=<n> VQ-9=<blob> LZMA=<xz -9> (<ratio>x) lossless=<True|False> qa=<True|False> {<stats>}
//     DELIMITER takes backslash escapes (\t, \xhh, ...); QUOTED is one of 1,
//     q, quoted, true for the quote-aware row syntax. Nothing is written.
//     Exit status 0 when the round trip is exact, 1 when it is not or an
//     error occurred, 2 for a usage error.
//
//   tabula --compress INPUT OUTPUT [--delim D] [--quote-aware] [--stream [--chunk-lines N]] [--preset P]
//   tabula --decompress INPUT OUTPUT
//     The pipeline's compress (verify-before-write, raw fallback, integrity
//     trailer) and decompress with this codec as domain "columnar", for
//     measuring the container the pipeline builds. --stream writes the framed
//     container (chunks of N lines, default 500000).
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/tabula/tabula.h"
#include "common/errors.h"
#include "common/settings.h"
#include "common/sink.h"
#include "vq9/escapes.h"
#include "vq9/pipeline.h"
#include "vq9/registry.h"

namespace {

constexpr const char* USAGE =
    "usage: tabula INPUT [DELIMITER [MAX_LINES|- [QUOTED]]]\n"
    "       tabula --compress INPUT OUTPUT [--delim D] [--quote-aware] [--stream [--chunk-lines N]] [--preset P]\n"
    "       tabula --decompress INPUT OUTPUT\n";

struct UsageError {
  std::string message;
};

int64_t parse_int(const std::string& text, const char* what) {
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw UsageError{std::string("invalid ") + what + ": '" + text + "'"};
  return v;
}

// This codec answers for domain "columnar" in the pipeline's registry.
void serve_columnar() {
  vq9::set_codec_override([](const std::string& domain, const vq9::CodecOptions& o) -> std::unique_ptr<vq9::Codec> {
    if (domain != "columnar") return nullptr;
    return std::make_unique<tabula::ColumnarDelimited>(o.delimiter, o.quote_aware);
  });
}

int pipeline_mode(const std::vector<std::string>& args) {
  const bool compress = args[1] == "--compress";
  if (args.size() < 4) throw UsageError{"missing INPUT or OUTPUT"};
  const std::string& in = args[2];
  const std::string& out = args[3];
  std::string delim = ",";
  bool quote_aware = false, stream = false;
  int preset = vq9::DEFAULT_PRESET;
  int64_t chunk_lines = 500000;
  for (size_t i = 4; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      return args[++i];
    };
    if (!compress) throw UsageError{"unknown option " + a};
    if (a == "--delim") {
      delim = vq9::decode_escapes(value());
    } else if (a == "--quote-aware") {
      quote_aware = true;
    } else if (a == "--stream") {
      stream = true;
    } else if (a == "--chunk-lines") {
      chunk_lines = parse_int(value(), "chunk line count");
    } else if (a == "--preset") {
      preset = static_cast<int>(parse_int(value(), "preset"));
    } else {
      throw UsageError{"unknown option " + a};
    }
  }
  serve_columnar();
  vq9::StreamSink sink(std::cout, std::cerr);
  if (!compress) {
    vq9::decompress(in, out, sink);
    return 0;
  }
  if (stream) {
    vq9::StreamOptions o;
    o.preset = preset;
    o.chunk_lines = chunk_lines;
    o.delimiter = delim;
    o.quote_aware = quote_aware;
    vq9::compress_stream("columnar", in, out, o, sink);
  } else {
    vq9::CompressOptions o;
    o.preset = preset;
    o.delimiter = delim;
    o.quote_aware = quote_aware;
    vq9::compress("columnar", in, out, o, sink);
  }
  return 0;
}

int bench_mode(const std::vector<std::string>& args) {
  const std::string& inp = args[1];
  const std::string delim = args.size() >= 3 ? vq9::decode_escapes(args[2]) : std::string(",");
  std::optional<int64_t> ml;
  if (args.size() >= 4 && args[3] != "-") ml = parse_int(args[3], "line limit");
  bool qa = false;
  if (args.size() >= 5) {
    const std::string& q = args[4];
    qa = q == "1" || q == "q" || q == "quoted" || q == "true";
  }
  tabula::RunResult r = tabula::run(inp, delim, 9, ml, qa);
  std::cout << r.line << std::endl;
  return r.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    if (args.size() < 2) throw UsageError{"missing INPUT"};
    if (args[1] == "-h" || args[1] == "--help") {
      std::cout << USAGE;
      return 0;
    }
    if (args[1] == "--compress" || args[1] == "--decompress") return pipeline_mode(args);
    return bench_mode(args);
  } catch (const UsageError& e) {
    std::cerr << USAGE << "tabula: error: " << e.message << std::endl;
    return 2;
  } catch (const vq9::ExitRequest& e) {
    std::cout.flush();
    return e.status;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "tabula: " << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kFailed);
  }
}
