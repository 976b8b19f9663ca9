/*
 * Turns the command line into Options in two layers. ParseArgs only computes: it fills a
 * ParsedOptions and neither prints nor exits, so tests can call it. ParseOptions feeds it the
 * process's arguments and acts on an exitStatus of 0 or more.
 */
#include "visiond/flow_ipc/options.h"

#include <cstdio>
#include <cstdlib>

namespace flow_ipc {

constexpr int kBadOptionStatus = 2;

std::string Usage(const std::string& program) { return "Usage of " + program + ":\n  -c string\n    \tconfig file\n"; }

ParsedOptions ParseArgs(const std::string& program, const std::vector<std::string>& args) {
  ParsedOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    if (a == "--") break;
    // For "--c=a=b" the name is first "c=a=b"; the split at the first '=' leaves name "c" and
    // value "a=b".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.output = Usage(program);
      return out;
    }
    if (name != "c") {
      out.exitStatus = kBadOptionStatus;
      out.output = "flag provided but not defined: -" + name + "\n" + Usage(program);
      return out;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        out.exitStatus = kBadOptionStatus;
        out.output = "flag needs an argument: -c\n" + Usage(program);
        return out;
      }
      // The next argument is taken whatever it looks like: "-c -h" sets the path to "-h".
      value = args[++i];
    }
    // A repeated -c overwrites the earlier path.
    out.options.configPath = value;
  }
  return out;
}

Options ParseOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "visiond";
  ParsedOptions parsed = ParseArgs(program, args);
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.output.c_str(), stderr);
    std::exit(parsed.exitStatus);
  }
  return parsed.options;
}

}  // namespace flow_ipc
