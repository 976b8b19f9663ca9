// A console reporter that prints, after the usual table, ours divided by the reference for each
// pair of benchmarks named "<who>_<what>": the runs of `ours` and `reference` with the same
// <what> make a pair. Header-only; Google Benchmark programs use it in their main.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `ours` and `reference` are the <who> parts; `label` names the ratio ("ivps / opencv").
  RatioReporter(std::string ours, std::string reference, std::string label)
      : ours_(std::move(ours)), reference_(std::move(reference)), label_(std::move(label)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));  // without "/real_time"
      const size_t sep = name.find('_');
      if (sep != std::string::npos) times_[name.substr(sep + 1)][name.substr(0, sep)] = r.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [what, by] : times_) {
      if (by.count(ours_) && by.count(reference_) && by.at(reference_) > 0) {
        std::printf("%-28s %s = %.2f\n", what.c_str(), label_.c_str(), by.at(ours_) / by.at(reference_));
      }
    }
  }

 private:
  std::string ours_, reference_, label_;
  std::map<std::string, std::map<std::string, double>> times_;  // <what> -> <who> -> time
};

}  // namespace bench
