// The etabul-dump command, callable as a function (main and the tests).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace etabul::dump {

// Exit statuses.
constexpr int kExitVerified = 0;  // every file read and verified
constexpr int kExitDamaged = 1;   // some file damaged (what could be read was printed)
constexpr int kExitUsage = 2;     // bad options, or a path that cannot be read

// Runs the command with its arguments (argv[0] is the program name).
int RunDump(int argc, char** argv, std::ostream& out, std::ostream& err);

// The same with the arguments as strings, without the program name.
int RunDump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The current user's log folder, found as the library finds it; empty when
// the application-data folder is unknown.
std::string DefaultLogFolder();

}  // namespace etabul::dump
