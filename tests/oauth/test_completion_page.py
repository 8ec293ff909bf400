"""The sign-in completion page, in Debian's Chromium: a page of the same
origin that listens on the "Morvane-creds" channel hears "auth-complete"."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading

import pytest

CHROMIUM = "/usr/bin/chromium"

LISTENER = b"""<!DOCTYPE html><html><body><pre id="out">waiting</pre><script>
const channel = new BroadcastChannel("Morvane-creds");
channel.onmessage = (e) => { document.getElementById("out").textContent = "heard:" + e.data; };
const frame = document.createElement("iframe");
frame.src = "/proxy/oauth/box/accesstoken";
document.body.appendChild(frame);
</script></body></html>"""


def serve(page):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = LISTENER if self.path == "/" else page if self.path.startswith("/proxy/oauth/") else b""
            self.send_response(200 if body else 404)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="Debian's chromium is not installed")
def test_same_origin_listener_hears_auth_complete():
    page = subprocess.run([os.environ["COMPLETION_PAGE_PRINT"]], check=True, capture_output=True).stdout
    server = serve(page)
    profile = tempfile.mkdtemp(prefix="completion-page-")
    try:
        out = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--user-data-dir=" + profile, "--virtual-time-budget=5000",
             "--dump-dom", "http://127.0.0.1:%d/" % server.server_address[1]],
            capture_output=True, timeout=120).stdout.decode()
    finally:
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    assert "heard:auth-complete" in out
