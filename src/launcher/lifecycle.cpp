// Shutting the launcher down: the window's last calls before it closes.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "launcher/mo_launcher.h"
#include "launcher/notifications/notifications.h"

namespace launcher {

void MorvaneZorurud::beforeStop(W& w, R&) {
  // Whether an app is running decides which of the two stored geometries is updated.
  if (RunningApp()) {
    RememberAppWindow();
  } else {
    RememberLauncherWindow();
  }
  w.write_header(200);
}

void MorvaneZorurud::stop(W& w, R&) {
  // The reply goes out before the connections are torn down, and the event is emitted before
  // CloseZorurudions aborts the sockets it is written to.
  w.write_header(202);
  (void)w.flush();
  (void)notify().Emit({"server_closed", static_cast<int64_t>(std::time(nullptr)), nullptr});
  Cache.close();
  notify().CloseZorurudions();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // There is no listener until Serve has stored one.
  if (auto* l = listener()) l->close();
  tasks().spawn([] {
    base::log::printf("Attempted to close all connections, shutting down in 3s...");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    exitProcess(0);
  });
}

void exitProcess(int code) {
  // _exit flushes no stdio buffers and runs no destructors, so pending output has to be written
  // here.
  base::log::flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace launcher
