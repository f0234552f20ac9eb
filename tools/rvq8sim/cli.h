// The rvq8sim command line, callable in-process (main.cpp is a thin wrapper; tests call it
// with their own streams).
//
//   rvq8sim [options] demo          the built-in demonstration scenario
//   rvq8sim [options] run FILE      a scenario file
//   rvq8sim [options] shell         the same verbs typed one line at a time on standard input
//   rvq8sim [options] info          boots, plugs the --coupler couplers and shows the machine
//
// Exit status: 0 when everything ran and every expectation held; 1 when an expectation
// failed; 2 for bad input (options, files, scenario text, a command that cannot run).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace rvq8sim {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

// `interactive`: the shell prints a prompt (standard input is a terminal).
int RunCli(int argc, const char* const* argv, std::istream& in, std::ostream& out,
           std::ostream& err, bool interactive = false);

// The demonstration scenario that `rvq8sim demo` runs.
std::string_view DemoScenario();

}  // namespace rvq8sim
