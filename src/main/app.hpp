// The program's main routine: parse the command line, run the chosen command, print
// its error.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "main/cli.hpp"

namespace quirn {

// Runs the command's driver.
Status dispatch(const Cli& cli);

// Parses, runs and reports; returns the process's exit status (0, 1 or 2).
int run_main(int argc, char** argv);
int run_main(const std::vector<std::string>& args);

}  // namespace quirn
