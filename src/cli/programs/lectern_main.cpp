// lectern CONTAINER: prints the schema of one queryable container as
// "schema: {...}" on standard output.
#include <iostream>
#include <string>

#include "common/display.h"
#include "common/errors.h"
#include "query/lectern.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: lectern CONTAINER" << std::endl;
    return 2;
  }
  try {
    const lectern::Lectern reader(argv[1]);
    std::cout << "schema: " << vq9::repr_json(reader.schema()) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << vq9::error_kind_name(e) << ": " << e.what() << std::endl;
    return vq9::exit_status(vq9::error_code(e));
  }
}
