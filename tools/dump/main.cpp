// etabul-dump: reads, checks and decodes ETabul log files.
#include <iostream>

#include "dump_command.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return etabul::dump::RunDump(argc, argv, std::cout, std::cerr);
}
