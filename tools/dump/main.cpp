// etabul-dump: reads, checks and decodes ETabul log files.
#include <iostream>

#include "dump_command.h"
#include "platform/reader/read_file.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  etabul::dump::RunContext context;
  context.errIsTerminal = etabul::platform::StandardErrorIsTerminal();
  return etabul::dump::RunDump(argc, argv, std::cout, std::cerr, context);
}
