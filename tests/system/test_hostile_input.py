"""The real launcher against input that once stopped it or lost data:
oversized header fields, deeply nested configurations, idle connections by
the thousand, an import killed mid-write."""
import json
import os
import resource
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import http
from test_launcher import browser_env, signed_in_url

SIGNER = os.environ.get("ZORURUD_SIGNER", "")
ROOT_KEY = os.environ.get("ZORURUD_ROOT_KEY", "")
needs_signing = pytest.mark.skipif(not (SIGNER and ROOT_KEY and os.path.exists(ROOT_KEY)),
                                   reason="no signer or root key in this build")


def raw_request(port, request, timeout=60):
    """Sends request bytes on a new connection; returns all that comes back."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out


def session_secret(l, tmp_path):
    captured = tmp_path / "opened.txt"
    if captured.exists():
        captured.unlink()
    url = signed_in_url(l, tmp_path)
    return urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["secret"][0]


def test_oversized_header_fields_answer_431_and_the_launcher_serves_on(launcher):
    l = launcher().start()
    cookies = "; ".join("c%d=%s" % (i, "v" * 4096) for i in range(20))
    for field in ["X: " + "v" * 65534, "n" * 70000 + ": 1", "Cookie: " + cookies]:
        reply = raw_request(l.port, ("GET /zorurud/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n\r\n"
                                     % (l.port, field)).encode())
        assert reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), field[:20]
        assert l.proc.poll() is None, l.output()
    assert http("GET", l.url("/zorurud/info")) [0] == 200


@needs_signing
def test_deep_configuration_is_refused_and_a_stored_one_is_listed_without_address(launcher, tmp_path):
    config = ('{"applicationName":"app","deploymentName":"deep","logoAddress":"https://logo.example/l.png",'
              '"baseURL":"https://backend.example:8443","extra":' + "[" * 40000 + "]" * 40000 + "}")
    (tmp_path / "deep.json").write_text(config)
    subprocess.run([SIGNER, "deployment", "-key", ROOT_KEY, "-config", str(tmp_path / "deep.json"),
                    "-out", str(tmp_path / "deep.dep")], check=True)

    env = browser_env(tmp_path)
    l = launcher(extra_env=env).start()
    l.wait_window()
    secret = session_secret(l, tmp_path)
    status, _, body = http("POST", l.url("/zorurud/deployments"), headers={"Secret": secret},
                           data=(tmp_path / "deep.dep").read_bytes())
    assert status == 400
    assert body == b"Malformed configuration file, does not follow standard."
    l.stop()

    # A row stored by an earlier version, before the limit: every start
    # lists it without its address, and it can be removed.
    with sqlite3.connect(os.path.join(l.cache, "cache.db")) as db:
        db.execute("INSERT INTO deps (app, name, logo, conf, csig) VALUES ('app', 'deep', '', ?, '')", (config,))
    for _ in range(2):
        l = launcher(extra_env=env).start()
        l.wait_window()
        secret = session_secret(l, tmp_path)
        status, _, body = http("GET", l.url("/zorurud/deployments"), headers={"Secret": secret})
        assert status == 200, l.output()
        listed = json.loads(body)
        assert [(d["name"], d["backendURL"]) for d in listed] == [("deep", "")]
        assert l.proc.poll() is None
        l.stop()
    l = launcher(extra_env=env).start()
    l.wait_window()
    secret = session_secret(l, tmp_path)
    status, _, body = http("DELETE", l.url("/zorurud/deployments"), headers={"Secret": secret}, data=b"deep")
    assert (status, body) == (200, b"Deployment uninstalled!")
    status, _, body = http("GET", l.url("/zorurud/deployments"), headers={"Secret": secret})
    assert (status, body) == (200, b"[]\n")
    l.stop()


def test_idle_connections_do_not_starve_new_requests(launcher):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip("the hard open-file limit (%d) leaves no room above 1,024" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this test holds 1,100 sockets itself
    idle = []
    try:
        l = launcher(open_files=1024).start()
        assert "Raised the open-file limit from 1024 to" in l.log()
        request = ("GET /zorurud/info HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % l.port).encode()
        for _ in range(1100):
            s = socket.create_connection(("127.0.0.1", l.port), timeout=60)
            s.sendall(request)
            reply = b""
            while not reply.endswith(b'{"version":"4.1.5"}\n'):
                chunk = s.recv(4096)
                assert chunk, reply
                reply += chunk
            idle.append(s)  # kept alive, now idle
        status, _, body = http("GET", l.url("/zorurud/info"))
        assert status == 200 and body == b'{"version":"4.1.5"}\n'
    finally:
        for s in idle:
            s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@needs_signing
def test_import_killed_mid_write_leaves_nothing_behind(launcher, tmp_path):
    app = tmp_path / "app"
    app.mkdir()
    (app / "index.html").write_text("<html>app</html>")
    (app / "big.bin").write_bytes(os.urandom(1 << 20))
    bundle = tmp_path / "demo.szip"
    subprocess.run([SIGNER, "bundle", "-key", ROOT_KEY, "-name", "demo", "-version", "1.0.0", "-dir", str(app),
                    "-out", str(bundle)], check=True)

    marker = tmp_path / "import-paused"
    env = browser_env(tmp_path)
    l = launcher(extra_env=dict(env, ZORURUD_TEST_PAUSE_IMPORT=str(marker))).start()
    l.wait_window()
    secret = session_secret(l, tmp_path)

    def upload():
        try:
            http("POST", l.url("/zorurud/apps"), headers={"Secret": secret}, data=bundle.read_bytes(), timeout=60)
        except OSError:
            pass  # the launcher dies under it
    uploader = threading.Thread(target=upload)
    uploader.start()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not marker.exists():
        time.sleep(0.05)
    assert marker.exists(), l.output()
    temp = marker.read_text()
    assert temp.endswith(".tmp") and os.path.exists(temp)
    l.stop()  # SIGKILL with the temporary file written and not yet in place
    uploader.join()

    l = launcher(extra_env=env).start()
    l.wait_window()
    assert not os.path.exists(temp)
    assert [f for f in os.listdir(l.cache) if f.endswith(".tmp") or f.endswith(".szip")] == []
    log = l.log()
    assert "Removing leftover temporary file " + temp in log
    assert "Dropping application 'demo' version '{1 0 0 }'" in log
    secret = session_secret(l, tmp_path)
    status, _, body = http("GET", l.url("/zorurud/apps"), headers={"Secret": secret})
    assert status == 200 and body == b"{}"
