#include "fakes/window/inprocess_shell.h"

#include <fmt/format.h>

#include "platform/window/origins.h"

namespace platform::window {

// ---- InProcessContext ----

void InProcessContext::record(std::string call) { calls_.push_back(std::move(call)); }

void InProcessContext::Show() {
  std::lock_guard l(mu_);
  state_.visible = true;
  record("Show");
}
void InProcessContext::Unminimise() {
  std::lock_guard l(mu_);
  state_.minimised = false;
  record("Unminimise");
}
void InProcessContext::BringToFront() {
  std::lock_guard l(mu_);
  record("BringToFront");
}
void InProcessContext::ReloadApp() {
  std::lock_guard l(mu_);
  record("ReloadApp");
}
bool InProcessContext::IsFullscreen() {
  std::lock_guard l(mu_);
  return state_.fullscreen;
}
bool InProcessContext::IsMaximised() {
  std::lock_guard l(mu_);
  return state_.maximised;
}
void InProcessContext::Unmaximise() {
  std::lock_guard l(mu_);
  state_.maximised = false;
  record("Unmaximise");
}
void InProcessContext::SetSize(int width, int height) {
  std::lock_guard l(mu_);
  state_.width = width;
  state_.height = height;
  record(fmt::format("SetSize {}x{}", width, height));
}
void InProcessContext::SetPosition(int x, int y) {
  std::lock_guard l(mu_);
  state_.x = x;
  state_.y = y;
  record(fmt::format("SetPosition {},{}", x, y));
}
void InProcessContext::Center() {
  std::lock_guard l(mu_);
  record("Center");
}
std::pair<int, int> InProcessContext::GetPosition() {
  std::lock_guard l(mu_);
  return {state_.x, state_.y};
}
std::pair<int, int> InProcessContext::GetSize() {
  std::lock_guard l(mu_);
  return {state_.width, state_.height};
}
base::Result<std::vector<Screen>> InProcessContext::ScreenGetAll() {
  std::lock_guard l(mu_);
  if (!screens_) return base::fail("no screens");
  return *screens_;
}
namespace {
base::Result<std::string> nextAnswer(std::deque<base::Result<std::string>>& answers) {
  if (answers.empty()) return base::fail("no scripted answer");
  auto a = std::move(answers.front());
  answers.pop_front();
  return a;
}
}  // namespace

base::Result<std::string> InProcessContext::MessageDialog(const MessageDialogOptions& options) {
  std::function<void()> while_open;
  {
    std::lock_guard l(mu_);
    message_dialogs_.push_back(options);
    record("MessageDialog " + options.title);
    while_open = on_message_dialog_;
  }
  if (while_open) while_open();
  std::lock_guard l(mu_);
  if (forced_) return std::string();  // closed unanswered by the forced quit
  return nextAnswer(message_answers_);
}

base::Result<std::string> InProcessContext::SaveFileDialog(const SaveDialogOptions& options) {
  std::lock_guard l(mu_);
  save_dialogs_.push_back(options);
  record("SaveFileDialog " + options.title);
  return nextAnswer(save_answers_);
}
base::Result<std::string> InProcessContext::OpenFileDialog(const OpenDialogOptions& options) {
  std::lock_guard l(mu_);
  open_dialogs_.push_back(options);
  record("OpenFileDialog " + options.title);
  return nextAnswer(open_answers_);
}
void InProcessContext::BrowserOpenURL(const std::string& url) {
  std::lock_guard l(mu_);
  opened_.push_back(url);
  record("BrowserOpenURL " + url);
}
void InProcessContext::Quit() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    record("Quit");
    fn = on_quit_;
  }
  if (fn) fn();
}
void InProcessContext::ForceQuit() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    record("ForceQuit");
    forced_ = true;
    fn = on_quit_;
  }
  if (fn) fn();
}
bool InProcessContext::forced() const {
  std::lock_guard l(mu_);
  return forced_;
}
void InProcessContext::EventsEmit(const std::string& name, const std::string& data) {
  std::lock_guard l(mu_);
  emitted_.emplace_back(name, data);
}
std::function<void()> InProcessContext::EventsOn(const std::string& name,
                                                 std::function<void(const std::string&)> listener) {
  std::lock_guard l(mu_);
  uint64_t id = ++next_listener_;
  listeners_[name][id] = std::move(listener);
  return [this, name, id] {
    std::lock_guard l(mu_);
    listeners_[name].erase(id);
  };
}
base::Status InProcessContext::ClipboardSetText(const std::string& text) {
  std::lock_guard l(mu_);
  clipboard_ = text;
  record("ClipboardSetText");
  return {};
}

void InProcessContext::set_state(const State& s) {
  std::lock_guard l(mu_);
  state_ = s;
}
InProcessContext::State InProcessContext::state() const {
  std::lock_guard l(mu_);
  return state_;
}
void InProcessContext::set_screens(base::Result<std::vector<Screen>> screens) {
  std::lock_guard l(mu_);
  screens_ = std::move(screens);
}
void InProcessContext::push_message_answer(base::Result<std::string> answer) {
  std::lock_guard l(mu_);
  message_answers_.push_back(std::move(answer));
}
void InProcessContext::push_save_answer(base::Result<std::string> answer) {
  std::lock_guard l(mu_);
  save_answers_.push_back(std::move(answer));
}
void InProcessContext::push_open_answer(base::Result<std::string> answer) {
  std::lock_guard l(mu_);
  open_answers_.push_back(std::move(answer));
}
std::vector<std::string> InProcessContext::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
std::vector<MessageDialogOptions> InProcessContext::message_dialogs() const {
  std::lock_guard l(mu_);
  return message_dialogs_;
}
std::vector<SaveDialogOptions> InProcessContext::save_dialogs() const {
  std::lock_guard l(mu_);
  return save_dialogs_;
}
std::vector<OpenDialogOptions> InProcessContext::open_dialogs() const {
  std::lock_guard l(mu_);
  return open_dialogs_;
}
std::vector<std::string> InProcessContext::opened_urls() const {
  std::lock_guard l(mu_);
  return opened_;
}
std::vector<std::pair<std::string, std::string>> InProcessContext::emitted() const {
  std::lock_guard l(mu_);
  return emitted_;
}
std::string InProcessContext::clipboard() const {
  std::lock_guard l(mu_);
  return clipboard_;
}
void InProcessContext::page_emit(const std::string& name, const std::string& data) {
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard l(mu_);
    for (auto& [_, fn] : listeners_[name]) targets.push_back(fn);
  }
  for (auto& fn : targets) fn(data);
}
void InProcessContext::on_quit(std::function<void()> fn) {
  std::lock_guard l(mu_);
  on_quit_ = std::move(fn);
}
void InProcessContext::on_message_dialog(std::function<void()> fn) {
  std::lock_guard l(mu_);
  on_message_dialog_ = std::move(fn);
}

// ---- InProcessShell ----

InProcessShell::InProcessShell() : context_(std::make_shared<InProcessContext>()) {}

InProcessShell::~InProcessShell() { tasks_.join_all(); }

base::Status InProcessShell::Run(Options options, bool* handed_over) {
  if (handed_over) *handed_over = false;
  options_ = std::move(options);
  std::unique_ptr<InstanceLock> lock;
  if (options_.single_instance) {
    const auto& si = *options_.single_instance;
    std::string dir = si.directory.empty() ? DefaultLockDirectory() : si.directory;
    auto hook = si.on_second_instance_launch;
    auto got = InstanceLock::Acquire(dir, si.unique_id, CurrentLaunch(), [this, hook](const SecondInstanceData& d) {
      if (hook) tasks_.spawn([hook, d] { hook(d); });
    });
    if (!got) {
      std::lock_guard l(mu_);
      finished_ = true;
      cv_.notify_all();
      return base::fail(got.error());
    }
    if (got->handed_over) {
      if (handed_over) *handed_over = true;
      std::lock_guard l(mu_);
      finished_ = true;
      cv_.notify_all();
      return {};
    }
    lock = std::move(got->lock);
  }

  context_->set_state({0, 0, options_.width, options_.height, options_.fullscreen, false, false, !options_.start_hidden});
  context_->on_quit([this] { tasks_.spawn([this] { close_now(); }); });
  if (options_.on_startup) options_.on_startup(context_);
  // The page counts as loaded before anyone who waits for the start goes on.
  if (options_.on_dom_ready) options_.on_dom_ready(context_);
  {
    std::lock_guard l(mu_);
    started_ = true;
    cv_.notify_all();
  }

  {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return closed_; });
  }
  lock.reset();
  tasks_.join_all();
  if (options_.on_shutdown) options_.on_shutdown(context_);
  std::lock_guard l(mu_);
  finished_ = true;
  cv_.notify_all();
  return {};
}

bool InProcessShell::wait_started() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return started_ || finished_; });
  return started_;
}

void InProcessShell::wait_finished() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return finished_; });
}

MethodResult InProcessShell::call(const std::string& name, const base::json::Value& args, const std::string& page_url) {
  if (!IsTrustedOrigin(page_url, options_.trusted_origins)) {
    return base::fail("bound methods are not available to this page");
  }
  return options_.bindings.call(name, args);
}

base::http::Response InProcessShell::fetch(base::http::Request request) {
  request.host = std::string(kInProcessHost);
  request.headers.set("Host", request.host);
  return base::http::serve_in_process(options_.asset_handler, request);
}

bool InProcessShell::close_now() {
  bool keep = options_.on_before_close ? options_.on_before_close(context_) : false;
  if (keep && !context_->forced()) return false;
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
  return true;
}

bool InProcessShell::request_close() { return close_now(); }

bool InProcessShell::activate_menu(const std::string& label) {
  for (const auto& menu : options_.menu) {
    for (const auto& item : menu.items) {
      if (item.label == label && item.action) {
        item.action();
        return true;
      }
    }
  }
  return false;
}

}  // namespace platform::window
