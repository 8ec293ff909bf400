// A folder of one test program's own, made on first use and removed when
// the program ends, so that runs leave nothing behind in the temporary
// folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace test_support {

class ProcessFolder {
 public:
  // <temp>/<prefix><pid>, made with its parents.
  explicit ProcessFolder(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ProcessFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
