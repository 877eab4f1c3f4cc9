// etabul-dump: reads, checks and decodes ETabul log files.
#include <iostream>

#include "dump_command.h"
#include "platform/reader/console.h"
#include "platform/reader/read_file.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  etabul::dump::RunContext context;
  context.errIsTerminal = etabul::platform::StandardErrorIsTerminal();
  // Arguments and output in UTF-8 (on Windows, from the wide command line
  // and, on a console, through its wide-character output).
  std::vector<std::string> arguments = etabul::platform::Utf8Arguments(argc, argv);
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  const int status =
      etabul::dump::RunDump(static_cast<int>(arguments.size()), pointers.data(),
                            etabul::platform::Utf8StandardOutput(), std::cerr, context);
  etabul::platform::Utf8StandardOutput().flush();
  return status;
}
