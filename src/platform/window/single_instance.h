// One copy of a program per user: a lock file held with flock and a UNIX
// socket beside it through which a later copy hands over its arguments and
// working directory.
//
// The lock folder is created with mode 0700 and must belong to the user;
// the holder only accepts connections from processes of the same user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/window/shell.h"

namespace platform::window {

// platform::paths::RuntimeDir().
std::string DefaultLockDirectory();

class InstanceLock {
 public:
  using Receiver = std::function<void(const SecondInstanceData&)>;

  struct Outcome {
    std::unique_ptr<InstanceLock> lock;  // set when this process took the lock
    bool handed_over = false;            // set when another holder took mine
  };

  // Takes the lock id in dir, or hands mine to the process that holds it.
  // The holder calls receive on its own listening thread (started here,
  // joined by the destructor), once per later copy. Fails when the folder is unusable or the holder does not answer.
  static base::Result<Outcome> Acquire(const std::string& dir, const std::string& id, const SecondInstanceData& mine,
                                       Receiver receive);

  // Stops listening and releases the lock.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock() = default;
  void listen();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::string socket_path_;
  Receiver receive_;
  std::thread thread_;
};

// This process's arguments (without the program name) and working folder.
SecondInstanceData CurrentLaunch();

// The wire form of a hand-off, one JSON object.
std::string EncodeLaunch(const SecondInstanceData& data);
base::Result<SecondInstanceData> DecodeLaunch(std::string_view text);

}  // namespace platform::window
