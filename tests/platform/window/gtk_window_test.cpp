// The WebKitGTK window under Xvfb: the page loads through the asset handler,
// calls bound methods, exchanges events, is placed on the screen, runs the
// window's operations and dialogs, and a foreign page the window navigates
// to cannot reach the methods; a forced quit closes every dialog open,
// nested ones included. The tests run with GTK's criticals fatal (see
// CMakeLists.txt), so a misuse of GTK on these paths aborts them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/http.h"
#include "platform/window/gtk_shell.h"
#include "platform/window/origins.h"
#include "platform/window/placement.h"

namespace platform::window {
namespace {

using base::json::Value;

// What the pages reported, by stage.
class Reports {
 public:
  void put(const std::string& stage, const std::string& value) {
    std::lock_guard l(mu_);
    values_[stage] = value;
    cv_.notify_all();
  }
  bool wait_for(const std::string& stage, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return values_.count(stage) > 0; });
  }
  std::string get(const std::string& stage) {
    std::lock_guard l(mu_);
    return values_.count(stage) ? values_[stage] : "(missing)";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> values_;
};

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<style>body { background: #1e88e5; color: white; font: 24px sans-serif; }</style></head>
<body><h1 data-zorurud-drag>Morvane Zorurud window test</h1>
<script>
const z = window.zorurud;
z.events.on('ping', (d) => z.events.emit('pong', {got: d}));
z.events.on('go', (url) => { window.location.href = url; });
z.events.on('ops', async () => {
  const got = [];
  for (const op of ['isMaximised', 'toggleMaximise', 'toggleMaximise', 'minimise']) got.push(String(await z.window[op]()));
  await z.App.Report('ops', got.join(' '));
});
(async () => {
  const echo = await z.App.Echo('hi', 2);
  await z.App.Report('echo', JSON.stringify(echo));
  try { await z.App.Echo('only one'); } catch (e) { await z.App.Report('reject', e.message); }
  const r = await fetch('/upload?x=1', {method: 'POST', body: 'xyz'});
  await z.App.Report('fetch', r.status + ' ' + (await r.text()));
  // A large body, read by the handler in pieces. (The web view passes no
  // blob bodies to the handler, only bytes.)
  const blob = new Uint8Array(3 << 20).fill(7);
  const sent = await new Promise((done) => {
    const x = new XMLHttpRequest();
    x.open('POST', '/upload');
    x.onload = () => done(x.status + ' ' + x.responseText);
    x.onerror = () => done('failed');
    x.send(blob);
  });
  await z.App.Report('blob', sent);
  await z.App.Report('ready', 'yes');
})().catch((e) => z.App.Report('ready', 'failed: ' + e));
</script></body></html>)HTML";

// Served by a loopback server the window is sent to: an origin the window
// does not trust. It reports over its own origin.
constexpr const char* kForeignPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  let direct;
  try {
    await window.webkit.messageHandlers.zorurud.postMessage(
        {kind: 'call', name: 'Report', args: ['evil', 'reached'], token: 'guess'});
    direct = 'allowed';
  } catch (e) { direct = e.message; }
  await fetch('/result?shim=' + (typeof window.zorurud) + '&direct=' + encodeURIComponent(direct));
})();
</script></body></html>)HTML";

// Presses Ctrl+<key> on the window, as the keyboard would; window thread only.
gboolean pressCtrl(gpointer key) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* target = nullptr;
  for (GList* l = windows; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) target = GTK_WIDGET(l->data);
  g_list_free(windows);
  if (!target) return G_SOURCE_REMOVE;
  GdkDisplay* display = gtk_widget_get_display(target);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = GDK_CONTROL_MASK;
  ev->key.keyval = GPOINTER_TO_UINT(key);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), ev->key.keyval, &keys, &n) && n > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  return G_SOURCE_REMOVE;
}

// Answers the window's dialogs as a user would, polled on the window's
// thread: a message box with the second of its buttons, or closes it
// unanswered when it has one; a file chooser with the file the test puts in
// its folder (an open dialog) or with the name it offers (a save dialog).
gboolean answerDialogs(gpointer file_to_open) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
    if (GTK_IS_FILE_CHOOSER(w)) {
      GtkFileChooser* fc = GTK_FILE_CHOOSER(w);
      if (gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_OPEN) {
        gtk_file_chooser_select_filename(fc, static_cast<const char*>(file_to_open));
      }
      // Refused by the chooser until the file shows as selected; the next
      // turn tries again.
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
      continue;
    }
    // The shell gives a message box's buttons their index as the response.
    bool second = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), 1) != nullptr;
    gtk_dialog_response(GTK_DIALOG(w), second ? 1 : GTK_RESPONSE_DELETE_EVENT);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

TEST(GtkWindowTest, ServesCallsAndGuardsThePage) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zorurud-window-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string bundle = (dir / "app.szip").string();
  std::ofstream(bundle) << "bundle";

  Reports reports;
  std::mutex mu;
  std::vector<std::string> requests;

  // The foreign page's server.
  auto listener = base::http::Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  int port = (*listener)->port();
  base::http::Server foreign([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path == "/result") {
      reports.put("foreign", "shim=" + r.query_value("shim") + " direct=" + r.query_value("direct"));
      w.write_header(204);
      return;
    }
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write(kForeignPage);
  });
  std::thread serving([&] { (void)foreign.serve(**listener); });

  Options o;
  o.title = "Morvane Zorurud";
  o.width = 520;
  o.height = 456;
  o.min_width = 520;
  o.min_height = 420;
  o.frameless = true;
  o.background = {30, 136, 229, 255};
  o.asset_handler = [&](base::http::ResponseWriter& w, base::http::Request& r) {
    {
      std::lock_guard l(mu);
      requests.push_back(r.method + " " + r.target + " host=" + r.host);
    }
    if (r.path == "/upload") {
      // Read as a route reads an upload, in pieces; a large body is told by
      // its size and the bytes seen.
      std::string body;
      char buf[64 * 1024];
      bool ok = true;
      for (;;) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n) ok = false;
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      w.headers().set("Content-Type", "text/plain");
      w.write_header(201);
      if (!ok) (void)w.write("got ?");
      else if (body.size() <= 16) (void)w.write("got " + body);
      else (void)w.write("got " + std::to_string(body.size()) + " bytes of " + std::to_string(std::count(body.begin(), body.end(), '\7')) + " sevens");
      return;
    }
    if (r.path != "/") {
      base::http::plain_error(w, "404 page not found", 404);
      return;
    }
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write(kPage);
  };
  o.bindings.bind("Echo", [](std::string text, int64_t n) {
    Value v = Value::object();
    v["text"] = text;
    v["n"] = n;
    return v;
  });
  o.bindings.bind("Report", [&](std::string stage, std::string value) { reports.put(stage, value); });
  o.menu = {{"Morvane", {MenuItem{"Reload", "r", {"cmdorctrl"}, [&] { reports.put("menu", "reload"); }}}}};

  std::pair<int, int> size{0, 0};
  using Geometry = std::pair<std::pair<int, int>, std::pair<int, int>>;  // position, size
  std::pair<int, int> screen{0, 0};
  std::vector<Geometry> placed;
  bool shutdown_ran = false;
  std::map<std::string, std::string> dialogs;  // what each dialog returned
  bool clipboard_set = false;
  std::thread driver;
  o.on_startup = [&](ContextPtr ctx) {
    g_timeout_add(100, answerDialogs, bundle.data());
    ctx->EventsOn("pong", [&](const std::string& data) { reports.put("pong", data); });
    driver = std::thread([&, ctx] {
      if (reports.wait_for("ready", std::chrono::seconds(30))) {
        g_main_context_invoke(nullptr, pressCtrl, GUINT_TO_POINTER(GDK_KEY_r));
        reports.wait_for("menu", std::chrono::seconds(30));
        ctx->EventsEmit("ping", R"({"n":1,"s":"\u2028"})");
        reports.wait_for("pong", std::chrono::seconds(30));
        size = ctx->GetSize();
        std::string shot = std::string(ZORURUD_ARTIFACT_DIR) + "/window_screenshot.png";
        std::string cmd = "import -window root '" + shot + "'";
        reports.put("screenshot", std::system(cmd.c_str()) == 0 ? "ok" : "failed");
        // With no window manager the window lands where the placement puts
        // it: grown to the application's default and back to the launcher's.
        auto screens = ctx->ScreenGetAll();
        if (screens && !screens->empty()) screen = {screens->front().width, screens->front().height};
        for (auto [w, h] : {std::pair{1040, 912}, std::pair{520, 456}}) {
          Placement p = FitToScreen(screen, 0, 0, w, h, false);
          if (!p.centre) break;
          ctx->SetSize(p.width, p.height);
          ctx->SetPosition(p.centre->first, p.centre->second);
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          Geometry got;
          do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            got = {ctx->GetPosition(), ctx->GetSize()};
          } while (got != Geometry{*p.centre, {p.width, p.height}} && std::chrono::steady_clock::now() < deadline);
          placed.push_back(got);
        }
        // The page's window operations, then the context's own; without a
        // window manager the window stays as it is.
        ctx->EventsEmit("ops", "null");
        reports.wait_for("ops", std::chrono::seconds(30));
        ctx->Show();
        ctx->Unminimise();
        ctx->BringToFront();
        if (ctx->IsMaximised()) ctx->Unmaximise();
        ctx->Center();
        clipboard_set = bool(ctx->ClipboardSetText("copied"));
        auto text = [](const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); };
        dialogs["question"] = text(ctx->MessageDialog({"question", "Quit?", "Sure?", {"Yes", "No"}}));
        dialogs["closed"] = text(ctx->MessageDialog({"info", "Note", "Closed unanswered", {}}));
        dialogs["save"] = text(ctx->SaveFileDialog({dir.string(), "saved.txt", "Save file", true}));
        dialogs["open"] = text(ctx->OpenFileDialog({dir.string(), "Import", {{"Applications (*.szip)", "*.szip"}}}));
        // Now send the window to a page it does not trust.
        ctx->EventsEmit("go", base::json::write_string("http://127.0.0.1:" + std::to_string(port) + "/"));
        reports.wait_for("foreign", std::chrono::seconds(30));
      }
      ctx->Quit();
    });
  };
  o.on_before_close = [&](ContextPtr) { return false; };
  o.on_shutdown = [&](ContextPtr) { shutdown_ran = true; };

  auto shell = NewGtkShell();
  ASSERT_TRUE(shell->Run(std::move(o)));
  driver.join();

  EXPECT_EQ(reports.get("ready"), "yes");
  EXPECT_EQ(reports.get("echo"), R"({"text":"hi","n":2})");
  EXPECT_EQ(reports.get("reject"), "Echo: expected 2 arguments, got 1");
  EXPECT_EQ(reports.get("fetch"), "201 got xyz");
  EXPECT_EQ(reports.get("blob"), "201 got 3145728 bytes of 3145728 sevens");
  auto pong = base::json::parse(reports.get("pong"));
  ASSERT_TRUE(pong) << reports.get("pong");
  EXPECT_EQ(base::json::write(base::json::sorted(*pong)), R"({"got":{"n":1,"s":"\u2028"}})");
  EXPECT_EQ(reports.get("screenshot"), "ok");
  EXPECT_EQ(reports.get("menu"), "reload");
  EXPECT_EQ(size, std::make_pair(520, 456));
  EXPECT_EQ(screen, std::make_pair(1280, 800));
  EXPECT_EQ(placed, (std::vector<Geometry>{{{120, 20}, {1040, 760}}, {{380, 172}, {520, 456}}}));
  EXPECT_EQ(reports.get("ops"), "false undefined undefined undefined");
  EXPECT_TRUE(clipboard_set);
  EXPECT_EQ(dialogs, (std::map<std::string, std::string>{{"question", "No"},
                                                         {"closed", ""},
                                                         {"save", (dir / "saved.txt").string()},
                                                         {"open", bundle}}));
  EXPECT_EQ(reports.get("foreign"), "shim=undefined direct=bound methods are not available to this page");
  EXPECT_EQ(reports.get("evil"), "(missing)");
  EXPECT_TRUE(shutdown_ran);
  {
    std::lock_guard l(mu);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET / host=app");
    EXPECT_NE(std::find(requests.begin(), requests.end(), "POST /upload?x=1 host=app"), requests.end());
  }

  foreign.close();
  serving.join();
  fs::remove_all(dir);
}

// What a forced quit finds open, watched on the window's thread: each
// dialog by its title (GTK's own question over a file chooser as
// "overwrite"); and the save chooser accepted, so that GTK asks that
// question of its own, in a box nested in the chooser's.
struct OpenDialogs {
  Reports* reports;
  std::atomic<bool> answering{true};
  bool accepting = false;  // window thread only
};

struct Accept {
  OpenDialogs* watch;
  GtkWidget* chooser;  // a reference of its own
};

gboolean acceptChooser(gpointer data) {
  auto* a = static_cast<Accept*>(data);
  // Returns once GTK's question has been answered, or at once when the
  // chooser refused (the next turn tries again).
  if (a->watch->answering && gtk_widget_get_mapped(a->chooser)) {
    gtk_dialog_response(GTK_DIALOG(a->chooser), GTK_RESPONSE_ACCEPT);
  }
  a->watch->accepting = false;
  g_object_unref(a->chooser);
  delete a;
  return G_SOURCE_REMOVE;
}

gboolean watchDialogs(gpointer data) {
  auto* watch = static_cast<OpenDialogs*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* chooser = nullptr;
  bool asked = false;
  for (GList* l = windows; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(w));
    if (GTK_IS_FILE_CHOOSER(w)) {
      chooser = w;
    } else if (parent && GTK_IS_FILE_CHOOSER(parent)) {
      asked = true;
      watch->reports->put("overwrite", "open");
    } else if (const char* title = gtk_window_get_title(GTK_WINDOW(w))) {
      watch->reports->put(title, "open");
    }
  }
  g_list_free(windows);
  // From an idle of its own: the chooser's answer runs GTK's question in a
  // nested loop, in which this watch goes on.
  if (chooser && !asked && watch->answering && !watch->accepting) {
    watch->accepting = true;
    g_idle_add(acceptChooser, new Accept{watch, GTK_WIDGET(g_object_ref(chooser))});
  }
  return G_SOURCE_CONTINUE;
}

TEST(GtkWindowTest, ForcedQuitClosesEveryOpenDialog) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("zorurud-window-quit-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "taken.txt") << "taken";  // so that GTK asks whether to replace it

  Reports reports;
  OpenDialogs watch{&reports};
  auto text = [](const base::Result<std::string>& r) { return r ? "\"" + *r + "\"" : "error: " + r.error().text(); };
  std::mutex mu;
  std::map<std::string, std::string> answers;  // what each dialog returned
  auto answered = [&](const std::string& name, const base::Result<std::string>& r) {
    std::lock_guard l(mu);
    answers[name] = text(r);
  };
  int hook_runs = 0;
  bool shutdown_ran = false;
  ContextPtr window;

  Options o;
  o.title = "Morvane Zorurud";
  o.width = 520;
  o.height = 456;
  o.asset_handler = [](base::http::ResponseWriter& w, base::http::Request&) {
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    (void)w.write("<!doctype html><body><script>window.zorurud.App.Ask();</script></body>");
  };
  // A box the page opens through a method.
  o.bindings.bind("Ask", [&] {
    auto r = window->MessageDialog({"info", "From the page", "A note", {"OK"}});
    answered("page", r);
    return r ? *r : std::string();
  });
  o.on_before_close = [&](ContextPtr ctx) {
    ++hook_runs;
    answered("question", ctx->MessageDialog({"question", "Quit?", "Sure?", {"Yes", "No"}}));
    return true;  // a forced quit closes all the same
  };
  o.on_shutdown = [&](ContextPtr) { shutdown_ran = true; };

  std::vector<std::thread> askers;
  std::thread driver;
  std::atomic<bool> forced{false}, ended{false};
  o.on_startup = [&](ContextPtr ctx) {
    window = ctx;
    g_timeout_add(50, watchDialogs, &watch);
    driver = std::thread([&, ctx] {
      auto force = [&] {
        watch.answering = false;
        forced = true;
        ctx->ForceQuit();
      };
      // Each box opens over the ones before it, each in its own nested loop.
      if (!reports.wait_for("From the page", std::chrono::seconds(60))) return force();
      askers.emplace_back([&, ctx] {
        answered("save", ctx->SaveFileDialog({dir.string(), "taken.txt", "Save file", true}));
      });
      if (!reports.wait_for("overwrite", std::chrono::seconds(60))) return force();
      askers.emplace_back([ctx] { ctx->Quit(); });
      reports.wait_for("Quit?", std::chrono::seconds(60));
      force();
    });
  };

  // A window left open by the forced quit is the fault: say what was open,
  // and end rather than wait for the test's time-out.
  std::thread watchdog([&] {
    while (!forced && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended) return;
    std::fprintf(stderr, "The window did not close after the forced quit: page %s, overwrite %s, question %s\n",
                 reports.get("From the page").c_str(), reports.get("overwrite").c_str(), reports.get("Quit?").c_str());
    std::_Exit(1);
  });

  auto shell = NewGtkShell();
  auto run = shell->Run(std::move(o));
  ended = true;
  watchdog.join();
  if (driver.joinable()) driver.join();
  for (auto& t : askers) t.join();
  ASSERT_TRUE(run) << run.error().text();

  EXPECT_EQ(reports.get("From the page"), "open");
  EXPECT_EQ(reports.get("overwrite"), "open");
  EXPECT_EQ(reports.get("Quit?"), "open");
  // Each closed as the window's close button would have closed it.
  EXPECT_EQ(answers, (std::map<std::string, std::string>{{"page", "\"\""}, {"question", "\"\""}, {"save", "\"\""}}));
  EXPECT_EQ(hook_runs, 1);
  EXPECT_TRUE(shutdown_ran);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace platform::window
