// Runs the tracker of the one library it is linked with and writes its boxes to the file named by
// argv[1], so the two-libraries test can compare a library alone with both in one process.
#include <cstdio>

#include "tests/trackers/two_libraries_run.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string lines = two_libraries::Run();
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) return 1;
  fputs(lines.c_str(), out);
  return fclose(out) == 0 ? 0 : 1;
}
