// The console on POSIX: arguments and output are bytes, UTF-8 in a UTF-8
// locale, and pass as they are.
#include <iostream>

#include "platform/reader/console.h"

namespace etabul::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::ostream& Utf8StandardOutput() { return std::cout; }

}  // namespace etabul::platform
