// The console reporter of our benchmarks: the usual table, and the times of every run kept so
// the program can print ours / reference at the end. Pair mode prints the ratios itself, for
// benchmarks named "<who>_<what>": the runs of `ours` and `reference` with the same <what> make
// a pair. Header only; Google Benchmark programs use it in their main.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour on a terminal only.
  RatioReporter() : RatioReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
  // Pair mode: `ours` and `reference` are the <who> parts; `label` names the ratio ("ivps / opencv").
  RatioReporter(std::string ours, std::string reference, std::string label) : RatioReporter() {
    ours_ = std::move(ours);
    reference_ = std::move(reference);
    label_ = std::move(label);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      Result& kept = results_[name];
      kept.time = r.GetAdjustedRealTime();
      for (const auto& [counter, value] : r.counters) kept.counters[counter] = value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (label_.empty()) return;
    std::map<std::string, std::map<std::string, double>> pairs;  // <what> -> <who> -> time
    for (const auto& [name, result] : results_) {
      const size_t sep = name.find('_');
      if (sep != std::string::npos) pairs[name.substr(sep + 1)][name.substr(0, sep)] = result.time;
    }
    for (const auto& [what, by] : pairs) {
      if (by.count(ours_) && by.count(reference_) && by.at(reference_) > 0) {
        Print("%-28s %s = %.2f\n", what.c_str(), label_.c_str(), by.at(ours_) / by.at(reference_));
      }
    }
  }

  // Real time per iteration, in the benchmark's unit, of the run named `name` ("function/args"),
  // or else of the first run whose name starts with it; 0 when none ran.
  double Time(std::string_view name) const {
    const Result* r = Find(name);
    return r ? r->time : 0.0;
  }
  // A counter of that run; 0 when it has none.
  double Counter(std::string_view name, const std::string& counter) const {
    const Result* r = Find(name);
    if (r == nullptr) return 0.0;
    const auto it = r->counters.find(counter);
    return it == r->counters.end() ? 0.0 : it->second;
  }
  // Time(ours) / Time(reference); 0 when either did not run.
  double Ratio(std::string_view ours, std::string_view reference) const {
    const double a = Time(ours), b = Time(reference);
    return a > 0 && b > 0 ? a / b : 0.0;
  }

  // printf onto the reporter's output stream (standard output unless set otherwise).
  template <typename... Args>
  void Print(const char* format, Args... args) {
    char line[512];
    std::snprintf(line, sizeof line, format, args...);
    GetOutputStream() << line;
    GetOutputStream().flush();
  }

 private:
  struct Result {
    double time = 0;
    std::map<std::string, double> counters;
  };

  const Result* Find(std::string_view name) const {
    const auto exact = results_.find(std::string(name));
    if (exact != results_.end()) return &exact->second;
    for (const auto& [key, result] : results_) {
      if (key.rfind(name, 0) == 0) return &result;
    }
    return nullptr;
  }

  std::string ours_, reference_, label_;
  std::map<std::string, Result> results_;
};

}  // namespace testkit
