// Shutting the launcher down: the window's last calls before it closes.
#include "launcher/api/lifecycle_handler.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "launcher/notifications/notifications.h"

namespace launcher::api {

using routing::ApiRoutes;
using routing::route;

void LifecycleHandler::addRoutes(ApiRoutes& routes) {
  routes.push_back(route({"POST"}, "/zorurud/beforeStop", this, &LifecycleHandler::beforeStop));
  routes.push_back(route({"POST"}, "/zorurud/stop", this, &LifecycleHandler::stop));
}

// Which window's state is kept depends on whether an application is running at this moment, so
// this call has to come while that is still true.
void LifecycleHandler::beforeStop(W& w, R&) {
  if (runs_->runningApp().first) {
    windows_.RememberAppWindow();
  } else {
    windows_.RememberLauncherWindow();
  }
  w.write_header(200);
}

void LifecycleHandler::stop(W& w, R&) {
  // The reply is flushed before anything is closed, so the caller gets its 202 while the
  // connection still works. The server_closed event likewise goes out before the notification
  // connections close.
  w.write_header(202);
  (void)w.flush();
  (void)notify_.Emit({"server_closed", static_cast<int64_t>(std::time(nullptr)), nullptr});
  cache_.close();
  notify_.CloseZorurudions();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  closeListener_();
  // The exit waits in a task of its own, which lets this handler return first.
  tasks_.spawn([] {
    base::log::printf("Attempted to close all connections, shutting down in 3s...");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    exitProcess(0);
  });
}

// _exit skips atexit handlers, static destructors and stdio flushing, so both flushes must come
// before it.
void exitProcess(int code) {
  base::log::flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace launcher::api
