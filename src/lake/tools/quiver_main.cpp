// quiver CONTAINER [--to ipc|feather|pandas|polars] [--out PATH] [--columns NAME...]
//
// "ipc" and "feather" write an Arrow IPC stream or a Feather file (default
// name: the container's name followed by ".arrow" or ".feather") and print
// "wrote <n> bytes -> <path>"; "pandas" (the default) and "polars" print the
// decoded table.
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "lake/quiver.h"

int main(int argc, char** argv) {
  vq9::install_temp_cleanup_handlers();
  CLI::App app("Bridge an VQ-9 queryable archive to the Arrow ecosystem.");
  std::string container;
  std::string to = "pandas";
  std::string out;
  std::vector<std::string> columns;
  app.add_option("vq9", container)->required();
  app.add_option("--to", to)->check(CLI::IsMember({"ipc", "feather", "pandas", "polars"}));
  app.add_option("--out", out);
  CLI::Option* columns_option = app.add_option("--columns", columns)->expected(0, -1)->allow_extra_args();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "usage: " << argv[0]
              << " [-h] [--to {ipc,feather,pandas,polars}] [--out OUT] [--columns [COLUMNS ...]] vq9\n"
              << argv[0] << ": error: " << e.what() << std::endl;
    return vq9::STATUS_REFUSED;
  }
  quiver::ReadOptions options;
  if (columns_option->count() > 0) options.columns = columns;
  // "--columns" followed by no name is an empty projection (CLI11 hands
  // over one empty name for it).
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--columns" && (i + 1 == argc || argv[i + 1][0] == '-')) options.columns.emplace();
  try {
    if (to == "ipc" || to == "feather") {
      std::string path = out.empty() ? container + (to == "ipc" ? ".arrow" : ".feather") : out;
      uint64_t size = to == "ipc" ? quiver::write_ipc(container, path, options)
                                  : quiver::write_feather(container, path, options);
      std::cout << "wrote " << size << " bytes -> " << path << std::endl;
    } else {
      std::cout << quiver::to_arrow(container, options)->ToString() << std::endl;
    }
    return vq9::STATUS_OK;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return vq9::STATUS_ERROR;
  }
}
