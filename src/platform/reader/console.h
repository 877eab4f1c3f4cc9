// What etabul-dump needs of the process's console: its arguments as UTF-8
// and a standard output stream that shows UTF-8 text as such. On Windows a
// console takes wide characters (WriteConsoleW) and the arguments are wide;
// a file or pipe gets the bytes as written. Elsewhere both are as given.
// Part of the reader only; the library does not link it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace etabul::platform {

// The program's arguments, argv[0] first, in UTF-8.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// The standard output stream for UTF-8 text.
std::ostream& Utf8StandardOutput();

}  // namespace etabul::platform
