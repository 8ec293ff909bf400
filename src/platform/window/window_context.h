// The operations of the running desktop window, as the launcher and its
// bound methods use them. Implementations run each call on the window's own
// thread, so any thread may call them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace platform::window {

struct Screen {
  bool is_current = false;
  int width = 0;   // logical pixels
  int height = 0;
};

struct MessageDialogOptions {
  std::string type;  // "info", "warning", "error", "question"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
};

struct SaveDialogOptions {
  std::string default_directory;
  std::string default_filename;
  std::string title;
  bool can_create_directories = true;
};

struct FileFilter {
  std::string name;     // shown to the user, e.g. "Applications (*.szip)"
  std::string pattern;  // a shell glob, e.g. "*.szip"
};

struct OpenDialogOptions {
  std::string default_directory;
  std::string title;
  std::vector<FileFilter> filters;  // empty: every file
};

class WindowContext {
 public:
  virtual ~WindowContext() = default;

  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  // Brings the application to the front.
  virtual void BringToFront() = 0;
  // Navigates the window back to its start address.
  virtual void ReloadApp() = 0;

  virtual bool IsFullscreen() = 0;
  virtual bool IsMaximised() = 0;
  virtual void Unmaximise() = 0;
  virtual void SetSize(int width, int height) = 0;
  virtual void SetPosition(int x, int y) = 0;
  virtual void Center() = 0;
  virtual std::pair<int, int> GetPosition() = 0;
  virtual std::pair<int, int> GetSize() = 0;
  virtual base::Result<std::vector<Screen>> ScreenGetAll() = 0;

  // Returns the label of the button chosen.
  virtual base::Result<std::string> MessageDialog(const MessageDialogOptions& options) = 0;
  // Returns the chosen path, or "" when the user cancelled.
  virtual base::Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;
  // The path of the one file chosen, or "" when the user cancelled.
  virtual base::Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;

  // Opens the address in the user's default browser.
  virtual void BrowserOpenURL(const std::string& url) = 0;
  // Asks the window to quit (the before-close hook runs first).
  virtual void Quit() = 0;
  // Quits whatever is open, for a quit nobody may refuse (a signal): every
  // dialog of the window, nested ones included, is answered as closed
  // unanswered and later ones at once; the before-close hook runs as for
  // Quit, or the one already running goes on, and the window then closes
  // whatever the hook answers.
  virtual void ForceQuit() = 0;

  // Named events to and from the page. EventsEmit sends data, a JSON text,
  // as the event's one argument (a text that is not JSON goes as a JSON
  // string). An EventsOn listener receives the JSON text of the first
  // argument the page gave ("null" when none), on one event thread in the
  // order the page emitted them. EventsOn returns a function that removes
  // the listener.
  virtual void EventsEmit(const std::string& name, const std::string& data) = 0;
  virtual std::function<void()> EventsOn(const std::string& name, std::function<void(const std::string&)> listener) = 0;

  // Puts text on the system clipboard.
  virtual base::Status ClipboardSetText(const std::string& text) {
    (void)text;
    return base::fail("no clipboard");
  }
};

}  // namespace platform::window
