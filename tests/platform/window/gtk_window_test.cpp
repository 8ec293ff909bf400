// The WebKitGTK window under Xvfb: the page loads through the asset handler,
// calls bound methods, exchanges events, is placed on the screen, and a
// foreign page the window navigates to cannot reach the methods.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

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

TEST(GtkWindowTest, ServesCallsAndGuardsThePage) {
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
  std::thread driver;
  o.on_startup = [&](ContextPtr ctx) {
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
}

}  // namespace
}  // namespace platform::window
