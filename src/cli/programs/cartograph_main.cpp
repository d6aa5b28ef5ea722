// Benchmark and verification run of the cartograph OSM codec on one OSM XML file:
//   cartograph [input.osm [xz preset [max lines [PBF size in bytes]]]]
// Exit status 0 when the decoded bytes equal the input, 2 on a mismatch, 1 on
// bad arguments or an error.
#include <iostream>

#include "codecs/cartograph/cartograph.h"

int main(int argc, char** argv) { return cartograph::main_entry(argc, argv, std::cout, std::cerr); }
