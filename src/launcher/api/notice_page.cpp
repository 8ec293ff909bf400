// The notice page that a tab without the session key sees.
#include "launcher/api/notice_page.h"

#include "base/log.h"
#include "base/text.h"
#include "launcher/catalogue/meta_cache.h"

namespace launcher::api {

using catalogue::kLauncherVersion;

namespace {

using base::html_escape;

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane Zorurud: not signed in</title>
<style>
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;max-width:34rem;margin:4rem auto 0;padding:0 1rem;color:#1a1a1a;background:#fff;line-height:1.5}
h1{font-size:1.4rem}
button{padding:.5rem 1rem;font-size:1rem}
kbd{border:1px solid #bbb;border-radius:3px;padding:0 .3rem;font-family:inherit}
footer{margin-top:3rem;font-size:.8rem;color:#777}
</style>
</head>
<body>
)";

std::string render(const NoticePage& d) {
  std::string page(kHead);
  if (d.Opened) {
    page += "<h1>A signed-in tab is opening</h1>\n";
    page += "<p>Morvane Zorurud has opened a new tab in your default browser. You can close this one.</p>\n";
  } else {
    page += "<h1>This tab is not signed in to Morvane Zorurud</h1>\n";
    page +=
        "<p>Morvane Zorurud answers on this port only to its own window and to browser tabs it opened itself. This "
        "tab was opened without the session key, so the page and the local API stay locked.</p>\n";
    page += "<form method=\"post\" action=\"/zorurud/open-browser\">\n";
    page += "<input type=\"hidden\" name=\"token\" value=\"" + html_escape(d.Token) + "\">\n";
    page += "<button type=\"submit\">Open a signed-in tab</button>\n</form>\n";
    page += "<p>Or, in the Morvane Zorurud window, choose <b>Morvane &rarr; Open in browser</b> (<kbd>" +
            html_escape(d.Shortcut) + "</kbd>).</p>\n";
  }
  page += "<footer>Morvane Zorurud " + html_escape(d.Version) + " on " + html_escape(d.Host) + "</footer>\n";
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace

void writeNoticePage(base::http::ResponseWriter& w, base::http::Request& r, int status, NoticePage data) {
  data.Version = std::string(kLauncherVersion);
  data.Host = r.host;
  data.Shortcut = "Ctrl+Alt+B";
  std::string page = render(data);
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.headers().set("Cache-Control", "no-store");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.headers().set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                  "frame-ancestors 'none'");
  w.write_header(status);
  if (r.method != "HEAD") (void)w.write(page);
}

}  // namespace launcher::api
