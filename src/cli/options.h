// Registering a subcommand's options: integer options are read as text,
// checked as decimal integers and converted after parsing; optional texts
// and lists stay "not given" unless they were.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/parser.h"

namespace vq9::cli {

// A decimal integer with an optional sign that fits in 64 bits.
bool parse_decimal(const std::string& s, int64_t& value);

class OptionSet {
 public:
  explicit OptionSet(Args& a) : args(a) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  Args& args;
  std::shared_ptr<CLI::Formatter> formatter = std::make_shared<CLI::Formatter>();

  CLI::Option* add_int(CLI::App* app, const std::string& name, int64_t* target, const std::string& help = "");
  CLI::Option* add_optional_int(CLI::App* app, const std::string& name, std::optional<int64_t>* target,
                                const std::string& help = "");
  CLI::Option* add_optional_text(CLI::App* app, const std::string& name, std::optional<std::string>* target,
                                 const std::string& help = "");
  CLI::Option* add_optional_list(CLI::App* app, const std::string& name,
                                 std::optional<std::vector<std::string>>* target, const std::string& help);

  // Copies what was given into `args`; called once parsing succeeded.
  void finish();

 private:
  struct IntField {
    std::string text;
    CLI::Option* option = nullptr;
  };
  IntField* new_int_field(CLI::App* app, const std::string& name, const std::string& help);

  std::vector<std::pair<IntField*, int64_t*>> ints_;
  std::vector<std::pair<IntField*, std::optional<int64_t>*>> optional_ints_;
  std::vector<std::unique_ptr<IntField>> fields_;
  std::vector<std::pair<CLI::Option*, std::optional<std::string>*>> optional_texts_;
  std::vector<std::pair<CLI::Option*, std::optional<std::vector<std::string>>*>> optional_lists_;
  std::vector<std::unique_ptr<std::string>> text_storage_;
  std::vector<std::unique_ptr<std::vector<std::string>>> list_storage_;
};

}  // namespace vq9::cli
