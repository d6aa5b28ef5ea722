// The notary program.
#include "tools/notary.h"

int main(int argc, char** argv) { return notary::main(argc, argv); }
