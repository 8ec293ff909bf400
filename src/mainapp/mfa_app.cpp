/*
 * Shows the sign-in address in a window by serving it a small local page that redirects there.
 * runMfaApp starts the shell with mfaOptions, whose asset handler comes from MFAHandler; that
 * handler checks the address and answers with mfaPage. The address is thus checked when a request
 * arrives, not when the window is made, so a refused one appears as an error text inside the
 * window.
 */
#include "mainapp/mfa_app.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/reachability.h"
#include "mainapp/startup.h"
#include "platform/window/gtk_shell.h"

namespace mainapp {

std::string mfaPage(const std::string& address) {
  // The JSON string form with <, > and & escaped (and U+2028, U+2029) is a
  // JavaScript literal that cannot end the script element.
  std::string literal = base::json::write_string(address, {.escape_html = true});
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>Morvane Multi-Factor Authentication</title>\n"
         "</head>\n"
         "<body>\n"
         "<p>Opening the sign-in page\u2026</p>\n"
         "<script>\n"
         "window.origin = undefined;\n"
         "window.location = " +
         literal +
         ";\n"
         "</script>\n"
         "</body>\n"
         "</html>\n";
}

base::http::Handler MFAHandler(std::string address) {
  // The handler owns its copy of the address because it runs after the function that created it
  // has returned.
  return [address = std::move(address)](base::http::ResponseWriter& w, base::http::Request&) {
    if (!launcher::catalogue::IsHTTPURL(address)) {
      base::log::printf("MFA window refused to open {}: not an http or https URL", base::quote(address));
      base::http::plain_error(w,
                              "Morvane Zorurud cannot open this multi-factor authentication address: only http and "
                              "https addresses are allowed.",
                              400);
      return;
    }
    w.headers().set("Content-Type", "text/html; charset=utf-8");
    w.write_header(200);
    (void)w.write(mfaPage(address));
  };
}

platform::window::Options mfaOptions(const std::string& address, int x, int y, int w, int h) {
  platform::window::Options o;
  o.title = "Morvane Multi-Factor Authentication";
  // Width and height are judged separately here, but the start-up callback resizes only when both
  // are positive. With w=800 and h=0 the width is 800, the height stays at its default, and
  // SetSize isn't called.
  if (w > 0) o.width = w;
  if (h > 0) o.height = h;
  o.resizable = true;
  o.fullscreen = false;
  o.frameless = false;
  o.start_hidden = false;
  o.always_on_top = true;
  o.background = {255, 255, 255, 255};
  o.zoom_enabled = true;
  o.file_drop_enabled = true;
  o.asset_handler = MFAHandler(address);
  o.on_startup = [x, y, w, h](platform::window::ContextPtr ctx) {
    // Applied even at 0,0, which is also what the flags hold when no position was given.
    ctx->SetPosition(x, y);
    if (w > 0 && h > 0) ctx->SetSize(w, h);
  };
  return o;
}

void runMfaApp(const std::string& address, int x, int y, int w, int h) {
  auto shell = platform::window::NewGtkShell();
  if (auto st = shell->Run(mfaOptions(address, x, y, w, h)); !st) {
    // The details are empty because this mode opens no log file to point to; failStartup then
    // leaves out that part of the message.
    failStartup("", st.error(), "The multi-factor authentication window could not be created.");
  }
}

}  // namespace mainapp
