// visiond's command line as a table.
#include "visiond/flow_ipc/options.h"

#include <gtest/gtest.h>

namespace {

// Runs each row through ParseArgs, which neither prints nor exits, and compares status, path and
// output. The row with "ignored" and "-x" shows that parsing stops before a later bad option.
TEST(Options, OptionCHelpAndBadOptions) {
  // outputStart is compared as a prefix, so an empty one accepts any output.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string path;
    std::string outputStart;
  };
  const Case cases[] = {
      {{}, -1, "", ""},
      {{"-c", "a.json"}, -1, "a.json", ""},
      {{"-c=b.json"}, -1, "b.json", ""},
      {{"--c", "c.json", "ignored", "-x"}, -1, "c.json", ""},
      {{"extra", "-x"}, -1, "", ""},
      {{"-h"}, 0, "", "Usage of visiond:\n  -c string\n    \tconfig file\n"},
      {{"--help"}, 0, "", "Usage of visiond:"},
      {{"-x"}, 2, "", "flag provided but not defined: -x\nUsage of visiond:"},
      {{"-c"}, 2, "", "flag needs an argument: -c\n"},
  };
  for (const Case& c : cases) {
    const flow_ipc::ParsedOptions got = flow_ipc::ParseArgs("visiond", c.args);
    // Names the row in a failure; an empty list has no args[0] to read.
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.exitStatus, c.status) << name;
    EXPECT_EQ(got.options.configPath, c.path) << name;
    EXPECT_EQ(got.output.substr(0, c.outputStart.size()), c.outputStart) << name;
  }
}

}  // namespace
