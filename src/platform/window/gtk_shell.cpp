/*
 * Shows a GTK window with a WebKit view and connects its page to native code. GTK is used on the
 * thread that called Run; other threads reach it through post, which queues, or sync, which also
 * waits. Page requests and method calls arrive on that thread, run as tasks and are answered by a
 * posted callback. Events travel through two queues, one drained by the event thread and one by
 * posted scripts. alive_ marks the window's life: once it is false, queued callbacks are dropped
 * and waiters get their fallback.
 */
#include "platform/window/gtk_shell.h"

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/embedded.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/opener/opener.h"
#include "platform/window/origins.h"
#include "platform/window/single_instance.h"
#include "platform/window/tasks.h"

namespace window_assets {
const base::EmbeddedTree& tree();
}

namespace platform::window {
namespace {

// The signal detail and the handler's registration in createView both use this name and must
// agree.
constexpr const char* kHandlerName = "zorurud";

// The page side of the bridge (assets/bridge.js). Defined only in the top
// frame of a trusted origin; every message carries the per-window token, so
// frames and pages without the script cannot speak for it.
std::string_view shimScript() { return window_assets::tree().find("bridge.js")->data; }

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again.
std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// "zorurud://app/a%20b?x=1#f" -> "/a%20b?x=1"
std::string targetOf(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  std::string out(target);
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// "rgba(30,136,229,0.502)"; written by hand, as the window's locale may
// put a comma in a printed fraction.
std::string cssColour(const Colour& c) {
  // Adding 127 rounds to the nearest thousandth: 128 gives 128127 / 255 = 502, and 255 gives 1000,
  // printed as "1.000". A small alpha such as 1 gives 4 and needs the zero padding to read
  // "0.004".
  int thousandths = (c.a * 1000 + 127) / 255;
  std::string fraction = std::to_string(thousandths % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  return "rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::to_string(thousandths / 1000) + "." + fraction + ")";
}

// Owns one reference to a GObject; drops it on the thread that destroys it.
struct GRef {
  gpointer obj = nullptr;
  explicit GRef(gpointer o) : obj(o ? g_object_ref(o) : nullptr) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (obj) g_object_unref(obj);
  }
};

// A request body of the web view, read in pieces. Takes the stream's
// reference; one reader at a time.
class StreamBody : public base::http::BodyReader {
 public:
  // ref_ takes its own reference before the caller's is dropped; in the other order the stream
  // could be freed in between.
  explicit StreamBody(GInputStream* in) : ref_(in) { g_object_unref(in); }
  base::Result<size_t> read(char* buffer, size_t size) override {
    GError* error = nullptr;
    // Blocks until data arrives and returns 0 at the end of the body, so it belongs on a task
    // rather than on the window's thread.
    gssize n = g_input_stream_read(G_INPUT_STREAM(ref_.obj), buffer, size, nullptr, &error);
    if (n < 0) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return base::fail("read the request body: " + message);
    }
    // Checked before the count grows, so a piece that crosses the limit fails as a whole. A limit
    // of 0 means none.
    if (limit() > 0 && read_ + static_cast<uint64_t>(n) > limit()) return base::fail(base::http::body_too_large_error());
    read_ += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

 private:
  GRef ref_;
  uint64_t read_ = 0;
};

class GtkWindowShell;

// The face of the shell that the hooks receive. It holds a plain pointer, so a context kept longer
// than its shell must not be used.
class GtkContext : public WindowContext {
 public:
  explicit GtkContext(GtkWindowShell* shell) : shell_(shell) {}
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
  void ForceQuit() override;
  void EventsEmit(const std::string& name, const std::string& data) override;
  std::function<void()> EventsOn(const std::string& name, std::function<void(const std::string&)> listener) override;
  base::Status ClipboardSetText(const std::string& text) override;

 private:
  GtkWindowShell* shell_;
};

// The window and its loop. Run starts the event thread, which delivers the
// page's events to listeners in order, and joins it before it returns.
class GtkWindowShell : public Shell, public std::enable_shared_from_this<GtkWindowShell> {
 public:
  base::Status Run(Options options, bool* handed_over) override;
  void OpenDisplay() override {
    // A successful start is remembered, so Run may call this again after the caller did; a failed
    // one is tried anew.
    if (!display_open_) display_open_ = gtk_init_check(nullptr, nullptr);
  }

  // Runs fn on the window's thread and waits for it; fallback once the
  // window is gone.
  template <class R>
  R sync(std::function<R()> fn, R fallback);
  // The bool result is thrown away, so the caller does not learn whether fn ran or the window was
  // already gone.
  void sync(std::function<void()> fn) {
    sync<bool>([&] { fn(); return true; }, false);
  }
  // Runs fn on the window's thread later, in the order posted.
  void post(std::function<void()> fn);
  // Runs fn on the window's thread once ms have passed.
  void postAfter(guint ms, std::function<void()> fn);

  // Valid once Run has recorded its thread.
  bool onUiThread() const { return std::this_thread::get_id() == ui_thread_; }
  // Forced: see WindowContext::ForceQuit.
  void beginClose(bool forced = false);
  void emit(const std::string& name, const std::string& data);
  std::function<void()> listen(const std::string& name, std::function<void(const std::string&)> fn);
  // Tasks may use the shell through a plain pointer, because Run joins them before it returns.
  void spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

  // Window's thread only.
  GtkWidget* window_ = nullptr;
  // Null until createView has run and again after the window is destroyed, so code that can run
  // outside that span checks it.
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;  // holds the menu bar and the view
  bool fullscreen_ = false;
  // Set by Run once the window exists and cleared when it goes. Atomic because other threads read
  // it in sync, emit and beginClose.
  std::atomic<bool> alive_{false};
  bool display_open_ = false;
  // Set once the window is going for good: dialogs then answer as closed
  // unanswered without showing.
  std::atomic<bool> dismissing_{false};
  int dismiss_tries_ = 0;

 private:
  // One queued callback. The shared pointer keeps the shell alive until GLib calls drop, which
  // happens whether or not fn ran.
  struct Posted {
    std::shared_ptr<GtkWindowShell> shell;
    std::function<void()> fn;
    static gboolean run(gpointer data) {
      auto* p = static_cast<Posted*>(data);
      // A callback queued before the close but reached after it is skipped, so posted functions
      // need not test for a missing window themselves.
      if (p->shell->alive_) p->fn();
      return G_SOURCE_REMOVE;
    }
    static void drop(gpointer data) { delete static_cast<Posted*>(data); }
  };

  // Window's thread only. Destroys the window and ends the loop once no
  // dialog is left open.
  void finishClose();
  // Answers every open dialog as closed unanswered; how many there were.
  int dismissDialogs();

  // The top-level window in the page's background colour, then the web
  // view inside it: the window can be on screen while WebKit starts.
  void createWindow();
  void createView();
  void buildMenu(GtkWidget* box);
  void startEventThread();
  void stopEventThread();
  bool trustedPage() const;

  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer self);
  static gboolean onAccel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item);

  void handleMessage(const base::json::Value& msg, WebKitScriptMessageReply* reply, JSCContext* js);
  void windowOp(const std::string& op, WebKitScriptMessageReply* reply, JSCContext* js);

  Options options_;
  std::thread::id ui_thread_;
  std::string token_;
  std::shared_ptr<GtkContext> context_;
  // Given to each page request and cancelled after the loop ends, so that handlers still at work
  // can stop before Run joins them.
  base::Context requests_ = base::Context::with_cancel(base::Context::background());
  TaskGroup tasks_;
  base::Mutex close_mu_;
  // True while a close is being decided or carried out; further calls of beginClose then start no
  // second one.
  bool closing_ GUARDED_BY(close_mu_) = false;
  // Stays set once a forced close was asked for, so a hook that answers later cannot keep the
  // window.
  bool forced_ GUARDED_BY(close_mu_) = false;

 public:
  // Browser openers: they outlive the window's run, not the shell, which
  // stops waiting for them when it ends.
  struct Openers {
    base::Context end = base::Context::with_cancel(base::Context::background());
    TaskGroup tasks;
    ~Openers() {
      // Cancelled first: joining alone would wait for as long as an opener runs.
      end.cancel();
      tasks.join_all();
    }
  } openers_;

 private:
  // What GTK callbacks get as their data pointer: the shell together with a copy of the menu item.
  struct BoundItem {
    GtkWindowShell* shell;
    MenuItem item;
  };
  // Each item has its own allocation, so the raw pointers held by GTK stay valid while the vector
  // grows.
  std::vector<std::unique_ptr<BoundItem>> items_;
  static void runItem(BoundItem* b) {
    // Runs as a task, so an action may take its time or wait for a dialog without stopping the
    // window's loop.
    if (b->item.action) b->shell->spawn(b->item.action);
  }

  // Events from the page, delivered in order on one thread.
  base::Mutex ev_mu_;
  base::CondVar ev_cv_;
  // Pairs of event name and JSON text, filled by handleMessage.
  std::deque<std::pair<std::string, std::string>> ev_queue_ GUARDED_BY(ev_mu_);
  bool ev_stop_ GUARDED_BY(ev_mu_) = false;
  uint64_t next_listener_ GUARDED_BY(ev_mu_) = 0;
  std::map<std::string, std::map<uint64_t, std::function<void(const std::string&)>>> listeners_ GUARDED_BY(ev_mu_);
  std::thread ev_thread_;

  // Events to the page, in the order emitted.
  base::Mutex out_mu_;
  // Both halves are already JSON text and go into the script unchanged.
  std::deque<std::pair<std::string, std::string>> out_queue_ GUARDED_BY(out_mu_);
  // True from the scheduling of a delivery until it takes the queue; events added in between
  // travel with it.
  bool out_scheduled_ GUARDED_BY(out_mu_) = false;
};

// On the window's thread fn is called directly, since waiting there for a queued callback would
// block the loop that has to run it. Elsewhere the call is posted and the caller sleeps until the
// result is stored or the window is gone. R needs a default value for the slot that holds the
// result.
template <class R>
R GtkWindowShell::sync(std::function<R()> fn, R fallback) {
  if (onUiThread()) return alive_ ? fn() : fallback;
  if (!alive_) return fallback;
  struct Call {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
    R result GUARDED_BY(mu){};
  };
  // Shared between both sides, so the slot and its lock remain valid whichever side finishes last.
  auto call = std::make_shared<Call>();
  post([call, &fn] {
    // Runs only while alive_: the waiter is still blocked, so fn is valid.
    R r = fn();
    base::MutexLock l(call->mu);
    call->result = std::move(r);
    call->done = true;
    call->cv.notify_all();
  });
  base::MutexLock l(call->mu);
  while (!call->done) {
    // alive_ changes only on the window's thread, between callbacks.
    if (!alive_) return fallback;
    // The wait is timed because a callback dropped at closing notifies nobody; the waiter has to
    // look at alive_ again by itself.
    call->cv.wait_for(l, std::chrono::milliseconds(100));
  }
  return std::move(call->result);
}

void GtkWindowShell::post(std::function<void()> fn) {
  // Here fn has finished by the time post returns, and it runs ahead of callbacks that are still
  // queued.
  if (g_main_context_is_owner(nullptr)) {  // already on the window thread
    if (alive_) fn();
    return;
  }
  // Queued, never invoked in place: g_main_context_invoke would run fn on a
  // worker that happens to acquire the idle main context, and GTK must only
  // be called from the window thread.
  g_idle_add_full(G_PRIORITY_DEFAULT, Posted::run, new Posted{shared_from_this(), std::move(fn)}, Posted::drop);
}

void GtkWindowShell::postAfter(guint ms, std::function<void()> fn) {
  // Goes through a timer even when called on the window's thread, so the current callback returns
  // to the loop first.
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, Posted::run, new Posted{shared_from_this(), std::move(fn)},
                     Posted::drop);
}

bool GtkWindowShell::trustedPage() const {
  // Asked afresh each time, because the view may have moved to another page since the last check.
  // Without a view or an address the answer is no.
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && IsTrustedOrigin(uri, options_.trusted_origins);
}

// ---- Events ----

void GtkWindowShell::startEventThread() {
  ev_thread_ = std::thread([this] {
    for (;;) {
      std::pair<std::string, std::string> ev;
      std::vector<std::function<void(const std::string&)>> targets;
      {
        base::MutexLock l(ev_mu_);
        // Stopping wins over waiting events: whatever is still queued then is not delivered.
        ev_cv_.wait(l, [this]() REQUIRES(ev_mu_) { return ev_stop_ || !ev_queue_.empty(); });
        if (ev_stop_) return;
        ev = std::move(ev_queue_.front());
        ev_queue_.pop_front();
        // The listeners are copied so that they run without the lock and may add or remove
        // listeners themselves. One removed after the copy can still receive this event.
        for (auto& [_, fn] : listeners_[ev.first]) targets.push_back(fn);
      }
      // One listener after another on this thread, so a slow one delays the events behind it.
      for (auto& fn : targets) fn(ev.second);
    }
  });
}

void GtkWindowShell::stopEventThread() {
  {
    base::MutexLock l(ev_mu_);
    // Set under the lock so that the thread cannot miss it between its test and its wait. The lock
    // is released before the join, as the thread needs it to wake up.
    ev_stop_ = true;
    ev_cv_.notify_all();
  }
  if (ev_thread_.joinable()) ev_thread_.join();
}

std::function<void()> GtkWindowShell::listen(const std::string& name, std::function<void(const std::string&)> fn) {
  base::MutexLock l(ev_mu_);
  // Numbers start at 1 and are not reused, so a remover cannot hit a later listener.
  uint64_t id = ++next_listener_;
  listeners_[name][id] = std::move(fn);
  auto self = shared_from_this();
  // Holds the shell by shared pointer: it may be called after the window has closed, and it keeps
  // the shell alive for as long as it is kept itself.
  return [self, name, id] {
    base::MutexLock l(self->ev_mu_);
    self->listeners_[name].erase(id);
  };
}

void GtkWindowShell::emit(const std::string& name, const std::string& data) {
  // Data goes into the page as a JavaScript expression, so it must be JSON;
  // the writer escapes U+2028 and U+2029 as well.
  std::string value;
  // Text that parses goes in as that value, so {"a":1} arrives as an object and 12 as a number.
  // Text that does not parse, such as hello, arrives as a string.
  if (auto parsed = base::json::parse(data)) {
    value = base::json::write(*parsed);
  } else {
    value = base::json::write_string(data);
  }
  base::MutexLock l(out_mu_);
  out_queue_.emplace_back(base::json::write_string(name), std::move(value));
  // With a delivery already scheduled the event joins its batch. Before the window lives it just
  // stays in the queue.
  if (out_scheduled_ || !alive_) return;
  out_scheduled_ = true;
  post([this] {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      base::MutexLock l(out_mu_);
      // Taking the queue and clearing the flag form one step under the lock, so an event added
      // afterwards schedules a new delivery instead of being left behind.
      batch.swap(out_queue_);
      out_scheduled_ = false;
    }
    if (!trustedPage()) return;  // never hand the local VM's traffic to a foreign page
    std::string script;
    // The guard makes a dispatch do nothing in a page where the bridge is not defined.
    for (auto& [n, v] : batch) script += "window.zorurud && window.zorurud._dispatch(" + n + "," + v + ");\n";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// ---- Closing ----

void GtkWindowShell::beginClose(bool forced) {
  // A close has three steps: the before-close hook is asked on a task, its answer is weighed, and
  // finishClose is posted to the window's thread. The hook runs off that thread so it may show a
  // dialog through sync while the loop keeps turning.
  if (forced && alive_) {
    // The dialogs open now end their loops, among them the question a close
    // in progress may be asking; that close then goes through.
    dismissing_ = true;
    post([this] { dismissDialogs(); });
  }
  {
    base::MutexLock l(close_mu_);
    // Recorded before the test for a close in progress, so a forced call that returns just below
    // still overrides the answer of the hook already running.
    forced_ = forced_ || forced;
    if (closing_) return;
    closing_ = true;
  }
  spawn([this] {
    // True from the hook keeps the window open; without a hook the close goes ahead.
    bool keep = options_.on_before_close ? options_.on_before_close(context_) : false;
    {
      base::MutexLock l(close_mu_);
      if (keep && !forced_) {
        // Allows the next attempt to ask the hook again.
        closing_ = false;
        return;
      }
    }
    post([this] { finishClose(); });
  });
}

// Repeats itself by timer until a pass finds no open dialog, and then tears the window down.
void GtkWindowShell::finishClose() {
  // Each open dialog runs a loop nested in this one, and the window's own
  // loop cannot end before they do: answer them, and go once their callers
  // have moved on.
  dismissing_ = true;
  if (dismissDialogs() > 0) {
    // A dialog that ignores its answer must not hold the window open forever.
    constexpr int kTries = 500;  // 10 s
    // Passes 1 to 499 arrange another one; pass 500 gives up waiting and falls through to the
    // teardown.
    if (++dismiss_tries_ < kTries) {
      // A timer and not post, which would call finishClose in place and leave the dialogs' loops
      // no chance to return.
      postAfter(20, [this] { finishClose(); });
      return;
    }
    base::log::write("Window: closing with a dialog that would not close");
  }
  // Cleared before the destruction, so callbacks set off by it are already refused.
  alive_ = false;  // later callbacks and waiters see the window gone
  if (window_) {
    // The view is a child and goes with the window, so both pointers are cleared together.
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  // Ends the innermost running loop, which is why open dialogs were answered first.
  gtk_main_quit();
}

int GtkWindowShell::dismissDialogs() {
  // Answering one may destroy others: the list holds its own references.
  GList* windows = gtk_window_list_toplevels();
  // GTK's list does not own its windows; these references are released together with the list
  // below.
  for (GList* l = windows; l; l = l->next) g_object_ref(l->data);
  int open = 0;
  for (GList* l = windows; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // The main window is no dialog and is passed over, as are dialogs that are not showing.
    if (!GTK_IS_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    ++open;
    // The same answer as the dialog's close button. It is a negative number, so MessageDialog
    // cannot take it for a button index and runChooser does not take it for an acceptance.
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free_full(windows, g_object_unref);
  return open;
}

gboolean GtkWindowShell::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<GtkWindowShell*>(self);
  // Hiding leaves the window and its loop running; Show or BringToFront makes it visible again.
  if (s->options_.hide_on_close) {
    gtk_widget_hide(s->window_);
    return TRUE;
  }
  s->beginClose();
  // TRUE also stops GTK's default handler, which would destroy the window at once.
  return TRUE;  // the before-close hook decides
}

gboolean GtkWindowShell::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Remembered from the state events so that IsFullscreen can simply read it. Returning FALSE lets
  // other handlers see the event too.
  static_cast<GtkWindowShell*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void GtkWindowShell::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<GtkWindowShell*>(self);
  // Reloads and later pages finish loading as well, so the hook can run more than once in the
  // window's life.
  if (event != WEBKIT_LOAD_FINISHED || !s->options_.on_dom_ready) return;
  s->spawn([s] { s->options_.on_dom_ready(s->context_); });
}

gboolean GtkWindowShell::onScroll(GtkWidget* widget, GdkEventScroll* event, gpointer) {
  // Without Ctrl the event passes on and the page scrolls as usual.
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  double dy = 0;
  if (event->direction == GDK_SCROLL_UP) dy = -1;
  if (event->direction == GDK_SCROLL_DOWN) dy = 1;
  // Of a smooth delta only the sign is used: a large and a small movement each change the zoom by
  // one step.
  if (event->direction == GDK_SCROLL_SMOOTH) dy = event->delta_y;
  if (dy == 0) return TRUE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  // Up and down are exact opposites: 1.0 goes to 1.1 and back to 1.0. The next line holds the
  // level between 30 and 300 percent.
  double z = webkit_web_view_get_zoom_level(view) * (dy < 0 ? 1.1 : 1 / 1.1);
  webkit_web_view_set_zoom_level(view, std::clamp(z, 0.3, 3.0));
  return TRUE;
}

gboolean GtkWindowShell::onAccel(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer item) {
  // The item is the closure's data pointer from buildMenu, which arrives as the last argument.
  runItem(static_cast<BoundItem*>(item));
  return TRUE;
}

// ---- Asset handler ----

void GtkWindowShell::onScheme(WebKitURISchemeRequest* request, gpointer self) {
  // Copies the request into the form the asset handler takes, runs the handler as a task and
  // answers from a posted callback. WebKit allows the late answer as long as the request object is
  // kept.
  auto* s = static_cast<GtkWindowShell*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto req = base::http::make_request(method ? method : "GET", targetOf(webkit_uri_scheme_request_get_uri(request)));
  // Read by the handler on its task as it asks: a bundle the page uploads
  // is never gathered here, nor read on the window's thread.
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) req.body = std::make_shared<StreamBody>(in);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.add(name, value);
  }
  // Replaces whatever host the request headers carried, so the field and the header agree on the
  // in-process host.
  req.host = std::string(kInProcessHost);
  req.headers.set("Host", req.host);
  req.context = s->requests_;
  // Keeps the request alive from here until the posted answer is done with it.
  auto ref = std::make_shared<GRef>(request);
  s->spawn([s, ref, req = std::move(req)]() mutable {
    auto resp = std::make_shared<base::http::Response>(base::http::serve_in_process(s->options_.asset_handler, req));
    // Back to the window's thread, where the WebKit objects are built. The response is shared so
    // that its body is not copied along with the callback.
    s->post([ref, resp] {
      // g_bytes_new copies the body and the stream takes its own reference, so the local ones can
      // be dropped straight away.
      auto* body = g_bytes_new(resp->body.data(), resp->body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
      g_bytes_unref(body);
      WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp->body.size()));
      g_object_unref(stream);
      // A handler that set no status counts as 200.
      int status = resp->status ? resp->status : 200;
      webkit_uri_scheme_response_set_status(r, static_cast<guint>(status),
                                            std::string(base::http::status_text(status)).c_str());
      std::string type = resp->headers.get("Content-Type");
      if (!type.empty()) webkit_uri_scheme_response_set_content_type(r, type.c_str());
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : resp->headers.items()) soup_message_headers_append(h, name.c_str(), value.c_str());
      // The response takes over h, so it is not freed here.
      webkit_uri_scheme_response_set_http_headers(r, h);
      webkit_uri_scheme_request_finish_with_response(WEBKIT_URI_SCHEME_REQUEST(ref->obj), r);
      g_object_unref(r);
    });
  });
}

// ---- Bound methods and window operations from the page ----

gboolean GtkWindowShell::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* s = static_cast<GtkWindowShell*>(self);
  // Can be null for a value without a JSON form, such as undefined. The text "null" then parses to
  // something that is no object and is refused below.
  char* json = jsc_value_to_json(value, 0);
  auto msg = base::json::parse(json ? json : "null");
  g_free(json);
  const base::json::Value* token = msg ? base::json::find_ci(*msg, "token") : nullptr;
  // The order matters: the token is read as a string only after the tests show that it is there
  // and is one. The page's address is tested too, as a right token alone is not enough.
  if (!msg || !msg->is_object() || !token || !token->is_string() ||
      !base::secure_equals(token->get_ref<const std::string&>(), s->token_) || !s->trustedPage()) {
    webkit_script_message_reply_return_error_message(reply, "bound methods are not available to this page");
    // TRUE tells WebKit that the reply is taken care of, also when it was an error.
    return TRUE;
  }
  s->handleMessage(*msg, reply, jsc_value_get_context(value));
  return TRUE;
}

void GtkWindowShell::handleMessage(const base::json::Value& msg, WebKitScriptMessageReply* reply, JSCContext* js) {
  // A missing field and one of another type both read as empty, and an empty kind ends in the
  // error at the bottom.
  auto field = [&](const char* key) -> std::string {
    auto* v = base::json::find_ci(msg, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string kind = field("kind");
  const base::json::Value* args = base::json::find_ci(msg, "args");
  // Arguments that are missing or not a list count as an empty list.
  base::json::Value arg_list = args && args->is_array() ? *args : base::json::Value::array();

  if (kind == "call") {
    // The answer comes after this callback has returned, so the reply needs a reference of its
    // own; the posted function releases it.
    webkit_script_message_reply_ref(reply);
    auto js_ref = std::make_shared<GRef>(js);
    std::string name = field("name");
    // Bound methods run as tasks, so a slow one does not freeze the window, and several may be
    // under way at once and finish in a different order.
    spawn([this, reply, js_ref, name, arg_list = std::move(arg_list)] {
      auto result = std::make_shared<MethodResult>(options_.bindings.call(name, arg_list));
      // JavaScript values are made on the window's thread, so the result travels there as plain
      // JSON first.
      post([reply, js_ref, result] {
        if (*result) {
          std::string text = base::json::write(**result);
          JSCValue* v = jsc_value_new_from_json(JSC_CONTEXT(js_ref->obj), text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, result->error().text().c_str());
        }
        webkit_script_message_reply_unref(reply);
      });
    });
    return;
  }
  if (kind == "event") {
    // An event carries one value: the first argument, or null without arguments.
    std::string data = arg_list.empty() ? "null" : base::json::write(arg_list[0]);
    {
      base::MutexLock l(ev_mu_);
      ev_queue_.emplace_back(field("name"), std::move(data));
      ev_cv_.notify_all();
    }
    // Answered as soon as the event is queued; the page does not wait for the listeners.
    JSCValue* v = jsc_value_new_undefined(js);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    return;
  }
  if (kind == "window") {
    windowOp(field("op"), reply, js);
    return;
  }
  webkit_script_message_reply_return_error_message(reply, ("unknown message kind " + kind).c_str());
}

void GtkWindowShell::windowOp(const std::string& op, WebKitScriptMessageReply* reply, JSCContext* js) {
  // Stays null for operations that return nothing; they are answered with undefined at the end.
  JSCValue* result = nullptr;
  GtkWindow* w = GTK_WINDOW(window_);
  if (op == "minimise") {
    gtk_window_iconify(w);
  } else if (op == "toggleMaximise") {
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
  } else if (op == "isMaximised") {
    result = jsc_value_new_boolean(js, gtk_window_is_maximized(w));
  } else if (op == "reload") {
    webkit_web_view_reload(view_);
  } else if (op == "quit") {
    // Only starts the close. The before-close hook runs as a task, so the page gets its answer
    // without waiting for the decision.
    beginClose();
  } else if (op == "drag") {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The page's message carries no GTK event, so the drag starts from the pointer's present
    // position on the screen, as if by button 1.
    gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  } else {
    webkit_script_message_reply_return_error_message(reply, ("unknown window operation " + op).c_str());
    return;
  }
  if (!result) result = jsc_value_new_undefined(js);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// ---- Window ----

void GtkWindowShell::buildMenu(GtkWidget* box) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
  // A frameless window has no menu bar, but its items are still walked so that their shortcuts
  // work.
  GtkWidget* bar = options_.frameless ? nullptr : gtk_menu_bar_new();
  for (const auto& menu : options_.menu) {
    GtkWidget* sub = bar ? gtk_menu_new() : nullptr;
    for (const auto& item : menu.items) {
      guint key = 0;
      GdkModifierType mods = GdkModifierType(0);
      if (!item.key.empty()) {
        // An unknown key name gives GDK_KEY_VoidSymbol, which is turned into 0 below, meaning no
        // shortcut.
        key = gdk_keyval_from_name(item.key.c_str());
        for (const auto& m : item.modifiers) {
          if (m == "cmdorctrl") mods = GdkModifierType(mods | GDK_CONTROL_MASK);
          if (m == "optionoralt") mods = GdkModifierType(mods | GDK_MOD1_MASK);
          if (m == "shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
        }
      }
      if (item.separator()) key = 0;
      if (key == GDK_KEY_VoidSymbol) key = 0;
      BoundItem* bound = nullptr;
      if (!item.separator()) {
        // Separators have no action and get no entry; bound stays null for them.
        items_.push_back(std::make_unique<BoundItem>(BoundItem{this, item}));
        bound = items_.back().get();
      }
      if (key != 0) {
        // No destroy function is given, because items_ owns the data.
        GClosure* closure = g_cclosure_new(G_CALLBACK(onAccel), bound, nullptr);
        gtk_accel_group_connect(accel, key, mods, GTK_ACCEL_VISIBLE, closure);
      }
      // Without a bar the shortcut was all there was to set up.
      if (!sub) continue;
      if (item.separator()) {
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* mi = gtk_menu_item_new_with_label(item.label.c_str());
      // Only displays the shortcut beside the label; the accelerator group above is what reacts to
      // the key.
      if (key != 0) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
      g_signal_connect(mi, "activate",
                       G_CALLBACK(+[](GtkMenuItem*, gpointer data) { runItem(static_cast<BoundItem*>(data)); }),
                       bound);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), mi);
    }
    if (bar) {
      GtkWidget* top = gtk_menu_item_new_with_label(menu.label.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
  }
  if (bar) gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // The window holds its own reference to the group.
  g_object_unref(accel);
}

void GtkWindowShell::createWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  gtk_window_set_default_size(w, options_.width, options_.height);
  gtk_window_set_decorated(w, !options_.frameless);
  gtk_window_set_resizable(w, options_.resizable);
  gtk_window_set_keep_above(w, options_.always_on_top);
  GdkGeometry hints{};
  int mask = 0;
  // One given minimum is enough to set the hint; the other is then passed on as it stands.
  if (options_.min_width > 0 || options_.min_height > 0) {
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (options_.max_width > 0 || options_.max_height > 0) {
    // An unset maximum must become a huge number, as the hint covers both directions: a width of
    // 800 with no height gives 800 by G_MAXINT.
    hints.max_width = options_.max_width > 0 ? options_.max_width : G_MAXINT;
    hints.max_height = options_.max_height > 0 ? options_.max_height : G_MAXINT;
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(mask));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  // Shown before the view has drawn: in the page's colour, not the theme's.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + cssColour(options_.background) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  buildMenu(box_);
  // Shows the contents but not the window itself, which Run presents unless it is to start hidden.
  gtk_widget_show_all(box_);
  // Gives the still hidden window its GdkWindow, which Center and ScreenGetAll use to find the
  // monitor.
  gtk_widget_realize(window_);
  if (options_.fullscreen) gtk_window_fullscreen(w);
}

void GtkWindowShell::createView() {
  WebKitWebContext* web = webkit_web_context_get_default();
  // Registered before Run loads the start page, whose address onScheme has to answer.
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), onScheme, this, nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  base::json::Value origins = base::json::Value::array();
  // The window's own scheme heads the list; the configured origins follow.
  origins.push_back(std::string(kSchemeOrigin));
  for (const auto& o : options_.trusted_origins) origins.push_back(o);
  // Each placeholder is replaced by JSON text, which is also a valid JavaScript literal, so quotes
  // in a name or an origin cannot break the script.
  std::string shim = replaceAll(std::string(shimScript()), "__ORIGINS__", base::json::write(origins));
  shim = replaceAll(shim, "__TOKEN__", base::json::write_string(token_));
  // The names are listed once, here: a method added later would not appear in the page's list.
  shim = replaceAll(shim, "__METHODS__", base::json::write(base::json::Value(options_.bindings.names())));
  // Injected only into the trusted origins' top frames; the script checks
  // the origin again, and the native side checks every message.
  std::vector<std::string> patterns;
  for (const auto& o : origins) patterns.push_back(o.get<std::string>() + "/*");
  std::vector<const char*> allow;
  // The pointers refer into patterns, which is complete by now; the null entry ends the list for
  // WebKit.
  for (const auto& p : patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GDK wants fractions from 0 to 1: a channel of 51 becomes 0.2.
  GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0, options_.background.b / 255.0,
             options_.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  if (options_.zoom_enabled) g_signal_connect(view_, "scroll-event", G_CALLBACK(onScroll), this);

  // Expands to take the room that the menu bar leaves.
  gtk_box_pack_start(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view_));
}

// Runs the whole life of the window on the calling thread: instance lock, display, token, window,
// start-up hook, view, loop and teardown. The order carries weight, since each step uses what the
// earlier ones set.
base::Status GtkWindowShell::Run(Options options, bool* handed_over) {
  if (handed_over) *handed_over = false;
  options_ = std::move(options);
  ui_thread_ = std::this_thread::get_id();

  std::unique_ptr<InstanceLock> lock;
  if (options_.single_instance) {
    const auto& si = *options_.single_instance;
    auto hook = si.on_second_instance_launch;
    // Taken before the display is opened, so a second launch can hand over to the first and leave
    // without showing anything.
    auto got = InstanceLock::Acquire(si.directory.empty() ? DefaultLockDirectory() : si.directory, si.unique_id,
                                     CurrentLaunch(), [this, hook](const SecondInstanceData& d) {
                                       if (hook) spawn([hook, d] { hook(d); });
                                     });
    if (!got) return base::fail(base::Error::wrap("single-instance lock", got.error()));
    if (got->handed_over) {
      if (handed_over) *handed_over = true;
      return {};
    }
    lock = std::move(got->lock);
  }

  OpenDisplay();
  if (!display_open_) return base::fail("cannot open the display");
  auto secret = base::random_bytes(32);
  if (!secret) return base::fail(secret.error());
  // Needed before createView, which writes it into the page's script; onMessage compares each
  // message against it.
  token_ = base::base64url_encode(*secret);
  context_ = std::make_shared<GtkContext>(this);
  startEventThread();
  createWindow();
  // Set before the start-up hook, which runs on this thread: its context calls would otherwise
  // return their fallbacks.
  alive_ = true;

  if (options_.on_startup) options_.on_startup(context_);
  if (!options_.start_hidden) {
    gtk_window_present(GTK_WINDOW(window_));
    // Mapped now rather than at the loop's first turn, after the view.
    gdk_display_flush(gtk_widget_get_display(window_));
  }
  // Before the loop runs: whatever other threads post finds the view.
  createView();
  webkit_web_view_load_uri(view_, std::string(kStartURL).c_str());
  gtk_main();

  // Usually cleared by finishClose already; this and the next lines cover a loop that ended in
  // another way.
  alive_ = false;
  if (window_) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  // Comes before the join, so tasks that watch this context can end instead of holding Run back.
  requests_.cancel();
  // The window is gone by now: context calls that go through sync return their fallbacks.
  if (options_.on_shutdown) options_.on_shutdown(context_);
  lock.reset();
  stopEventThread();
  // Tasks hold plain pointers to the shell, so none may outlast Run. What they have posted is
  // drained below, where Posted::run finds alive_ false and skips the call.
  tasks_.join_all();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  return {};
}

// ---- Context operations ----

// Showing is only asked for, not waited on: a request that shows the
// window must not wait while the window is busy drawing (its first frame
// can take half a second), or the single-instance probe gives up on it.
void GtkContext::Show() {
  shell_->post([shell = shell_] { gtk_widget_show(shell->window_); });
}
void GtkContext::Unminimise() {
  shell_->post([shell = shell_] { gtk_window_deiconify(GTK_WINDOW(shell->window_)); });
}
void GtkContext::BringToFront() {
  shell_->post([shell = shell_] { gtk_window_present(GTK_WINDOW(shell->window_)); });
}
void GtkContext::ReloadApp() {
  // Before the view exists (from the start-up hook) its first load is still to come.
  shell_->sync([this] {
    if (shell_->view_) webkit_web_view_load_uri(shell_->view_, std::string(kStartURL).c_str());
  });
}
bool GtkContext::IsFullscreen() {
  // Answers false once the window is gone.
  return shell_->sync<bool>([this] { return shell_->fullscreen_; }, false);
}
bool GtkContext::IsMaximised() {
  return shell_->sync<bool>([this] { return gtk_window_is_maximized(GTK_WINDOW(shell_->window_)) != FALSE; }, false);
}
void GtkContext::Unmaximise() {
  shell_->sync([this] { gtk_window_unmaximize(GTK_WINDOW(shell_->window_)); });
}
void GtkContext::SetSize(int width, int height) {
  shell_->sync([this, width, height] { gtk_window_resize(GTK_WINDOW(shell_->window_), width, height); });
}
void GtkContext::SetPosition(int x, int y) {
  shell_->sync([this, x, y] { gtk_window_move(GTK_WINDOW(shell_->window_), x, y); });
}
void GtkContext::Center() {
  shell_->sync([this] {
    GtkWindow* w = GTK_WINDOW(shell_->window_);
    GdkDisplay* display = gtk_widget_get_display(shell_->window_);
    GdkWindow* gw = gtk_widget_get_window(shell_->window_);
    // Tries the monitor the window is on, then the primary one, then the first in the list; with
    // none at all the window stays where it is.
    GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!mon) mon = gdk_display_get_primary_monitor(display);
    if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return;
    GdkRectangle area;
    // The work area leaves out panels and docks, and its origin is not always 0, so it is added
    // below.
    gdk_monitor_get_workarea(mon, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // On an area 1920 wide a window of 1000 starts at 460. One of 2000 would give -40, which is
    // raised to 0 so that its left edge stays in view.
    gtk_window_move(w, area.x + std::max(0, (area.width - width) / 2), area.y + std::max(0, (area.height - height) / 2));
  });
}
std::pair<int, int> GtkContext::GetPosition() {
  using P = std::pair<int, int>;
  // A closed window answers 0, 0, which cannot be told from a real position in the corner.
  return shell_->sync<P>([this] {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(shell_->window_), &x, &y);
    return P{x, y};
  }, P{0, 0});
}
std::pair<int, int> GtkContext::GetSize() {
  using P = std::pair<int, int>;
  return shell_->sync<P>([this] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(shell_->window_), &w, &h);
    return P{w, h};
  }, P{0, 0});
}
base::Result<std::vector<Screen>> GtkContext::ScreenGetAll() {
  bool ran = false;  // written by the window's thread before sync returns
  std::vector<Screen> screens = shell_->sync<std::vector<Screen>>([this, &ran] {
    ran = true;
    GdkDisplay* display = gtk_widget_get_display(shell_->window_);
    GdkWindow* gw = gtk_widget_get_window(shell_->window_);
    // Without a GdkWindow the primary monitor counts as the current one.
    GdkMonitor* current = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    std::vector<Screen> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      // The full size of the monitor, panels included, unlike the work area used by Center.
      out.push_back({m == current, g.width, g.height});
    }
    return out;
  }, {});
  // Tells a closed window from a display without monitors, as both would give an empty list.
  if (!ran) return base::fail("the window has closed");
  return screens;
}

base::Result<std::string> GtkContext::MessageDialog(const MessageDialogOptions& options) {
  using R = base::Result<std::string>;
  return shell_->sync<R>([this, &options]() -> R {
    if (shell_->dismissing_) return std::string();  // as closed without choosing
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.type == "warning") type = GTK_MESSAGE_WARNING;
    if (options.type == "error") type = GTK_MESSAGE_ERROR;
    if (options.type == "question") type = GTK_MESSAGE_QUESTION;
    // The message is passed as an argument of "%s", so percent signs in it are shown as they are.
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(shell_->window_), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), options.title.c_str());
    std::vector<std::string> buttons = options.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    // The response number of each button is its index, which leads back to its label below.
    for (size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(d), buttons[i].c_str(), int(i));
    // Runs a nested loop, so posted callbacks, a forced close among them, still run while the
    // dialog is open.
    int answer = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    if (answer >= 0 && size_t(answer) < buttons.size()) return buttons[size_t(answer)];
    return std::string();  // closed without choosing
  }, base::fail("the window has closed"));
}

// Runs a file chooser dialog and destroys it; the chosen path, or empty
// when none was chosen.
std::string runChooser(GtkWidget* d) {
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path, which then reads as nothing chosen.
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
      path = f;
      g_free(f);
    }
  }
  gtk_widget_destroy(d);
  return path;
}

base::Result<std::string> GtkContext::SaveFileDialog(const SaveDialogOptions& options) {
  using R = base::Result<std::string>;
  return shell_->sync<R>([this, &options]() -> R {
    if (shell_->dismissing_) return std::string();  // as cancelled
    GtkWidget* d = gtk_file_chooser_dialog_new(options.title.c_str(), GTK_WINDOW(shell_->window_),
                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL, "_Save",
                                               GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, options.can_create_directories);
    // A default folder that does not exist is left out, and the chooser opens where it would by
    // itself.
    if (!options.default_directory.empty() && g_file_test(options.default_directory.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, options.default_directory.c_str());
    }
    if (!options.default_filename.empty()) gtk_file_chooser_set_current_name(fc, options.default_filename.c_str());
    return runChooser(d);
  }, base::fail("the window has closed"));
}

base::Result<std::string> GtkContext::OpenFileDialog(const OpenDialogOptions& options) {
  using R = base::Result<std::string>;
  return shell_->sync<R>([this, &options]() -> R {
    if (shell_->dismissing_) return std::string();  // as cancelled
    GtkWidget* d = gtk_file_chooser_dialog_new(options.title.c_str(), GTK_WINDOW(shell_->window_),
                                               GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
                                               GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    // Limits the choice to local files, as the result is handed back as a file name.
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (!options.default_directory.empty() && g_file_test(options.default_directory.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, options.default_directory.c_str());
    }
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(fc, filter);  // the chooser takes the reference
    }
    return runChooser(d);
  }, base::fail("the window has closed"));
}

void GtkContext::BrowserOpenURL(const std::string& url) {
  // The opener may run as long as the browser it starts; it touches nothing
  // of the window, so the window's end stops waiting for it (the shell joins
  // the task, not the browser).
  shell_->openers_.tasks.spawn([url, until = shell_->openers_.end] {
    // A failure after the shell has ended the wait is not logged, since the cancellation itself
    // may have caused it.
    if (auto st = platform::opener::OpenWithSystemHandler(url, until); !st && !until.done()) {
      base::log::printf("Could not open the browser: {}", st.error().text());
    }
  });
}

void GtkContext::Quit() { shell_->beginClose(); }
// Forced, so the before-close hook still runs but its answer no longer counts.
void GtkContext::ForceQuit() { shell_->beginClose(true); }

void GtkContext::EventsEmit(const std::string& name, const std::string& data) { shell_->emit(name, data); }

std::function<void()> GtkContext::EventsOn(const std::string& name, std::function<void(const std::string&)> listener) {
  return shell_->listen(name, std::move(listener));
}

base::Status GtkContext::ClipboardSetText(const std::string& text) {
  bool ok = shell_->sync<bool>([&text] {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is given, so the text is not measured up to its first zero byte.
    gtk_clipboard_set_text(c, text.c_str(), static_cast<gint>(text.size()));
    // Asks a clipboard manager to keep the text, which would otherwise vanish with this process.
    gtk_clipboard_store(c);
    return true;
  }, false);
  if (!ok) return base::fail("the window has closed");
  return {};
}

}  // namespace

std::unique_ptr<Shell> NewGtkShell() {
  // The shell hands itself to callbacks that may outlive a call, so it is
  // owned by a shared pointer that the returned wrapper holds.
  struct Holder : Shell {
    // shared_from_this in post and listen works only on an object that a shared pointer owns, so
    // the shell is made this way from the start.
    std::shared_ptr<GtkWindowShell> impl = std::make_shared<GtkWindowShell>();
    base::Status Run(Options options, bool* handed_over) override { return impl->Run(std::move(options), handed_over); }
    void OpenDisplay() override { impl->OpenDisplay(); }
  };
  return std::make_unique<Holder>();
}

}  // namespace platform::window
