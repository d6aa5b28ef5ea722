// Prints the system's text forms of values read from standard input, one input
// per line, so that tests can compare them with a reference runtime.
//
//   textforms [--sort-keys] [--indent N] [--compact] [--no-ascii] [-z]
//       Each line is a JSON value; prints repr_json(value), then its JSON text
//       with the chosen options. An object {"__float__": "inf"|"-inf"|"nan"}
//       stands for that float.
//   textforms --numbers D [-z]
//       Each line is a JSON number; an integer prints with_thousands(n), a
//       float prints "fixed(x, D) fixed(x, D, grouped) shortest_float(round)".
//   textforms --raw [-z]
//       Each line is raw bytes; prints repr_str(line) then repr_bytes(line).
//
// Every output ends with "\n", or with a NUL byte under -z.
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/display.h"
#include "common/json_text.h"

namespace {

using ojson = nlohmann::ordered_json;

ojson parse_value(const std::string& line) {
  return ojson::parse(line, [](int, ojson::parse_event_t event, ojson& parsed) {
    if (event == ojson::parse_event_t::object_end && parsed.size() == 1 && parsed.contains("__float__")) {
      const std::string name = parsed["__float__"].get<std::string>();
      if (name == "inf") parsed = std::numeric_limits<double>::infinity();
      else if (name == "-inf") parsed = -std::numeric_limits<double>::infinity();
      else parsed = std::numeric_limits<double>::quiet_NaN();
    }
    return true;
  });
}

int usage() {
  std::cerr << "usage: textforms [--sort-keys] [--indent N] [--compact] [--no-ascii] [--numbers D] [--raw] [-z]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vq9::JsonTextOptions options;
  int number_decimals = -1;
  bool raw = false;
  char end = '\n';
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--sort-keys") {
      options.sort_keys = true;
    } else if (arg == "--indent" && i + 1 < argc) {
      options.indent = std::atoi(argv[++i]);
    } else if (arg == "--compact") {
      options.item_separator = ",";
      options.key_separator = ":";
    } else if (arg == "--no-ascii") {
      options.ensure_ascii = false;
    } else if (arg == "--numbers" && i + 1 < argc) {
      number_decimals = std::atoi(argv[++i]);
    } else if (arg == "--raw") {
      raw = true;
    } else if (arg == "-z") {
      end = '\0';
    } else {
      return usage();
    }
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      if (raw) {
        std::cout << vq9::repr_str(line) << end << vq9::repr_bytes(line) << end;
        continue;
      }
      const ojson value = parse_value(line);
      if (number_decimals >= 0) {
        if (value.is_number_float()) {
          const double x = value.get<double>();
          std::cout << vq9::fixed(x, number_decimals) << ' ' << vq9::fixed(x, number_decimals, true) << ' '
                    << vq9::shortest_float(vq9::round_half_even(x, number_decimals)) << end;
        } else {
          std::cout << vq9::with_thousands(value.get<int64_t>()) << end;
        }
        continue;
      }
      std::cout << vq9::repr_json(value) << end << vq9::json_text(value, options) << end;
    } catch (const std::exception& e) {
      std::cerr << "textforms: " << e.what() << "\n";
      return 1;
    }
  }
  return 0;
}
