// vq9 migrate SRC DST [--workers N]: hands the folder migration to ferryman
// with its defaults for every other option.
#include <string>
#include <vector>

#include "cli/ferryman_cli.h"
#include "cli/commands.h"

namespace vq9::cli {

int cmd_migrate(const Args& a) {
  std::vector<std::string> args = {"ferryman", a.src, a.dst};
  if (a.workers && *a.workers != 0) {
    args.push_back("--workers");
    args.push_back(std::to_string(*a.workers));
  }
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  return ferryman::command_line(static_cast<int>(args.size()), argv.data());
}

}  // namespace vq9::cli
