// treeshred [path] [preset] [max_lines]: the shredding codec's benchmark on
// one JSON-lines file. A line limit of 0 means the whole file. Exit status 0
// when the decode equals the input, 2 when it does not, 1 on any error.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/errors.h"
#include "cli/codec_bench/treeshred_bench.h"

namespace {

// A decimal integer as int() reads it: white space around, an optional sign,
// digits with single underscores between them.
int64_t to_int(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  std::string digits;
  size_t i = b;
  bool negative = false;
  if (i < e && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool ok = i < e;
  for (; i < e && ok; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9')
      digits += c;
    else if (c != '_' || i + 1 >= e || digits.empty() || text[i - 1] == '_')
      ok = false;
  }
  int64_t v = 0;
  if (ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
  return negative ? -v : v;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string path = argc > 1 ? argv[1] : "2024-01-01-12.json/2024-01-01-12.json";
    int64_t preset = argc > 2 ? to_int(argv[2]) : 9;
    if (preset < 0 || preset > 9) throw std::invalid_argument("Invalid compression preset: " + std::to_string(preset));
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      int64_t n = to_int(argv[3]);
      if (n != 0) max_lines = n;
    }
    treeshred::BenchResult r = treeshred::run(path, static_cast<int>(preset), max_lines, &std::cout);
    return r.ok ? 0 : 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "treeshred: " << e.what() << std::endl;
    return vq9::exit_status(vq9::ErrorCode::kFailed);
  }
}
