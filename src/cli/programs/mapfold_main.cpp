// Benchmark and verification run of the mapfold OSM codec on one OSM XML file:
//   mapfold [input.osm [xz preset [max lines [PBF size in bytes]]]]
// Exit status 0 when the decoded bytes equal the input, 2 on a mismatch, 1 on
// bad arguments or an error.
#include <iostream>

#include "codecs/mapfold/mapfold.h"

int main(int argc, char** argv) { return mapfold::main_entry(argc, argv, std::cout, std::cerr); }
