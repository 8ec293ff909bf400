// Collects the agent log's lines while a test runs.
#pragma once

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore/logger/logger.h"

namespace vmcontrol::testing {

class LogCapture : public agentcore::logger::Sink {
 public:
  explicit LogCapture(agentcore::logger::LogLevel level = agentcore::logger::LogLevel::Trace) {
    agentcore::logger::GetLogger().AddOutput(self_, level, 0);
  }
  ~LogCapture() override { agentcore::logger::GetLogger().Close(); }
  size_t Write(std::string_view d) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(d);
    return d.size();
  }
  // The agent log writes its messages in lower case.
  static bool Has(const std::string& line, std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line.find(text) != std::string::npos;
  }
  std::vector<std::string> lines() {
    agentcore::logger::GetLogger().Close();  // waits for the writers
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<agentcore::logger::Sink> self_{std::shared_ptr<agentcore::logger::Sink>{}, this};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vmcontrol::testing
