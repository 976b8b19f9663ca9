// visiond's command line: one option, c, the path of the configuration file ("config file";
// empty by default, which makes the loader use "config.json" in the working directory).
// Written -c path, -c=path, --c path or --c=path; parsing stops at the first argument that is
// not an option, and what follows is ignored.
#pragma once

#include <string>
#include <vector>

namespace flow_ipc {

struct Options {
  std::string configPath;
};

struct ParsedOptions {
  Options options;
  int exitStatus = -1;  // -1: go on; 0: help was asked for; 2: a bad option
  std::string output;   // what to print on standard error before ending
};

// The usage text.
std::string Usage(const std::string& program);

// Pure: `args` without the program name.
ParsedOptions ParseArgs(const std::string& program, const std::vector<std::string>& args);

// ParseArgs of the process's arguments; prints and ends the process on help or a bad option.
Options ParseOptions(int argc, char** argv);

}  // namespace flow_ipc
