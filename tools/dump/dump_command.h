// The etabul-dump command, callable as a function (main and the tests).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace etabul::dump {

// Exit statuses.
constexpr int kExitVerified = 0;  // every file read and verified (empty files too)
constexpr int kExitDamaged = 1;   // some file damaged (what could be read was printed)
constexpr int kExitUsage = 2;     // bad options, a path that cannot be read or holds no log file

// What the command learns from where it runs.
struct RunContext {
  bool errIsTerminal = false;  // progress lines on err are welcome
  // Asked between two polls of --follow; following ends when it says false.
  std::function<bool()> keepFollowing;
};

// Runs the command with its arguments (argv[0] is the program name).
int RunDump(int argc, char** argv, std::ostream& out, std::ostream& err,
            const RunContext& context = RunContext());

// The same with the arguments as strings, without the program name.
int RunDump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const RunContext& context = RunContext());

// The current user's log folder, found as the library finds it; empty when
// the application-data folder is unknown.
std::string DefaultLogFolder();

}  // namespace etabul::dump
