// A script runner that runs nothing: it records each script and fails the
// runs whose text starts with a chosen prefix; and a sleeper that only counts.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vmcontrol/drives/mounter/mounter.h"

namespace vmcontrol::testing {

class RecordingScripts : public drives::mounter::ScriptRunner {
 public:
  base::Status RunScript(const drives::mounter::Script& s) override {
    {
      std::lock_guard l(mu);
      runs_.push_back(s);
    }
    if (hook) hook(s);
    for (const auto& f : failing)
      if (s.text.find(f) != std::string::npos)
        return base::fail(base::Error::wrap("failed to run " + s.kind + " script", base::Error("exit status 1")));
    return {};
  }
  std::vector<drives::mounter::Script> runs() {
    std::lock_guard l(mu);
    return runs_;
  }
  std::vector<std::string> failing;  // a run fails when its text contains one of these
  std::function<void(const drives::mounter::Script&)> hook;

 private:
  std::mutex mu;
  std::vector<drives::mounter::Script> runs_;
};

class CountingSleeper : public drives::mounter::Sleeper {
 public:
  void Sleep(std::chrono::milliseconds d) override {
    slept += d;
    ++calls;
  }
  std::chrono::milliseconds slept{0};
  int calls = 0;
};

// Markers of each template, as the probe's --fail names them.
inline std::string templateMarker(const std::string& name) {
  if (name == "online") return "online disk noerr";
  if (name == "letter") return "remove letter=";
  if (name == "initialize") return "Initialize-Disk";
  if (name == "enable") return "manage-bde.exe -on";
  if (name == "unlock") return "Unlock-BitLocker";
  if (name == "lock") return "Lock-BitLocker -MountPoint '";
  if (name == "resize") return "Resize-Partition -DiskNumber $diskNumber";
  return name;
}

}  // namespace vmcontrol::testing
