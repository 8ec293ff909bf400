// A window shell without a window, for tests: the context records every
// operation and answers dialogs from a script; the shell runs the hooks,
// bound methods and asset handler as the real one does, driven by the test.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/shell.h"
#include "platform/window/origins.h"
#include "platform/window/single_instance.h"
#include "platform/window/tasks.h"

namespace platform::window {

class InProcessContext : public WindowContext {
 public:
  // Window state the operations read and change.
  struct State {
    int x = 0, y = 0, width = 0, height = 0;
    bool fullscreen = false, maximised = false, minimised = false, visible = false;
  };

  void Show() override;
  void Unminimise() override;
  void BringToFront() override;
  void ReloadApp() override;
  bool IsFullscreen() override;
  bool IsMaximised() override;
  void Unmaximise() override;
  void SetSize(int width, int height) override;
  void SetPosition(int x, int y) override;
  void Center() override;
  std::pair<int, int> GetPosition() override;
  std::pair<int, int> GetSize() override;
  base::Result<std::vector<Screen>> ScreenGetAll() override;
  base::Result<std::string> MessageDialog(const MessageDialogOptions& options) override;
  base::Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override;
  base::Result<std::string> OpenFileDialog(const OpenDialogOptions& options) override;
  void BrowserOpenURL(const std::string& url) override;
  void Quit() override;
  // Quit, and from then on dialogs answer "" and the shell closes whatever
  // the before-close hook answers.
  void ForceQuit() override;
  void EventsEmit(const std::string& name, const std::string& data) override;
  std::function<void()> EventsOn(const std::string& name, std::function<void(const std::string&)> listener) override;
  base::Status ClipboardSetText(const std::string& text) override;

  // ---- Test controls ----
  void set_state(const State& s);
  State state() const;
  // The screens ScreenGetAll answers (an error when never set).
  void set_screens(base::Result<std::vector<Screen>> screens);
  // Queued answers of the next dialogs; an empty queue answers an error.
  void push_message_answer(base::Result<std::string> answer);
  void push_save_answer(base::Result<std::string> answer);
  void push_open_answer(base::Result<std::string> answer);
  // Every operation in order, e.g. "SetSize 520x456", "Center", "Quit".
  std::vector<std::string> calls() const;
  std::vector<MessageDialogOptions> message_dialogs() const;
  std::vector<SaveDialogOptions> save_dialogs() const;
  std::vector<OpenDialogOptions> open_dialogs() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::pair<std::string, std::string>> emitted() const;
  std::string clipboard() const;
  // Delivers an event as if the page had emitted it.
  void page_emit(const std::string& name, const std::string& data);
  // Called (outside the lock) when Quit or ForceQuit is asked.
  void on_quit(std::function<void()> fn);
  bool forced() const;
  // Called (outside the lock) while a message dialog is open, before it is
  // answered: what happens while the user looks at it.
  void on_message_dialog(std::function<void()> fn);

 private:
  void record(std::string call);

  mutable std::mutex mu_;
  State state_;
  std::optional<base::Result<std::vector<Screen>>> screens_;
  std::deque<base::Result<std::string>> message_answers_, save_answers_, open_answers_;
  std::vector<std::string> calls_;
  std::vector<MessageDialogOptions> message_dialogs_;
  std::vector<SaveDialogOptions> save_dialogs_;
  std::vector<OpenDialogOptions> open_dialogs_;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::string clipboard_;
  uint64_t next_listener_ = 0;
  std::map<std::string, std::map<uint64_t, std::function<void(const std::string&)>>> listeners_;
  std::function<void()> on_quit_;
  std::function<void()> on_message_dialog_;
  bool forced_ = false;
};

class InProcessShell : public Shell {
 public:
  InProcessShell();
  ~InProcessShell() override;

  // Runs start-up and DOM-ready, then serves close requests until the
  // window closes (before-close allowed it), then runs shutdown.
  base::Status Run(Options options, bool* handed_over = nullptr) override;

  // ---- Test controls (any thread, once Run has started the window) ----
  std::shared_ptr<InProcessContext> context() const { return context_; }
  // Blocks until start-up has run; false when Run ended without a window.
  bool wait_started();
  // Calls a bound method as a page of the given origin would.
  MethodResult call(const std::string& name, const base::json::Value& args,
                    const std::string& page_url = std::string(kStartURL));
  // Sends a request through the asset handler.
  base::http::Response fetch(base::http::Request request);
  // Asks to close the window as the user would; true when it closed.
  bool request_close();
  // Runs the action of the menu item with this label; false when none.
  bool activate_menu(const std::string& label);
  // Blocks until Run has returned.
  void wait_finished();

 private:
  bool close_now();

  std::shared_ptr<InProcessContext> context_;
  Options options_;
  TaskGroup tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false, finished_ = false, closed_ = false;  // guarded by mu_
};

}  // namespace platform::window
