// Table rows every bench prints for scripts/bench.sh, one per measured
// figure, next to the reference measured in the same run:
//   ROW<TAB>work<TAB>figure<TAB>reference<TAB>ratio<TAB>goal<TAB>met
// bench.sh keeps these lines and drops the rest of a bench's output.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline void print_row(const std::string& work, const std::string& figure, const std::string& reference,
                      const std::string& ratio, const std::string& goal, bool met) {
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\n", work.c_str(), figure.c_str(), reference.c_str(), ratio.c_str(),
              goal.c_str(), met ? "yes" : "NO");
  std::fflush(stdout);
}

inline std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// The console report as usual, and each run's figures kept by name
// ("BM_SealedBulk/1048576/real_time"); of a benchmark run with
// repetitions, the median's.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double seconds_per_iteration = 0;
    double bytes_per_second = 0;
    double items_per_second = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      Figures f;
      f.seconds_per_iteration = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) f.bytes_per_second = it->second;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) f.items_per_second = it->second;
      figures[r.run_name.str()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, Figures> figures;
};

}  // namespace bench
