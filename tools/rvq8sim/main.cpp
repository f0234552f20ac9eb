// rvq8sim: the RVQ8 PC/SC drivers on a simulated machine (cli.h says what it does).
#include <unistd.h>

#include <iostream>

#include "tools/rvq8sim/cli.h"

int main(int argc, char** argv) {
  return rvq8sim::RunCli(argc, argv, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0);
}
