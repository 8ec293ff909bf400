"""The launcher process as its users meet it: start-up, one instance, the
loopback server's host check and session gate, and shutdown."""
import json
import os
import re
import signal
import socket
import sqlite3
import stat
import subprocess
import time
import urllib.parse

from conftest import EXE, PORTS, Launcher, http
from x11_windows import Display


def signed_in_url(l, tmp_path):
    """Asks the launcher to open a signed-in tab and captures the address
    through $BROWSER."""
    _, _, page = http("GET", l.url("/"))
    token = re.search(rb'name="token" value="([^"]+)"', page).group(1).decode()
    status, _, _ = http("POST", l.url("/zorurud/open-browser"),
                        headers={"Content-Type": "application/x-www-form-urlencoded"},
                        data=urllib.parse.urlencode({"token": token}).encode())
    assert status == 200
    captured = tmp_path / "opened.txt"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not captured.exists():
        time.sleep(0.1)
    return captured.read_text().strip()


def browser_env(tmp_path):
    script = tmp_path / "browser.sh"
    # Written beside and renamed, so a reader never sees the file half written.
    opened = tmp_path / "opened.txt"
    script.write_text('#!/bin/sh\nprintf "%%s\\n" "$1" > "%s.part" && mv "%s.part" "%s"\n' % (opened, opened, opened))
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    return {"BROWSER": str(script)}


def test_start_up_info_and_second_launch(launcher):
    first = launcher().start()
    assert first.port == 8080
    status, _, body = http("GET", first.url("/zorurud/info"))
    assert status == 200
    assert body == b'{"version":"4.1.5"}\n'
    assert os.path.exists(os.path.join(first.cache, "cache.db"))
    assert "Starting Morvane Zorurud" in first.log()
    first.wait_window()

    second = launcher().start(wait=False)
    assert second.proc.wait(30) == 0, second.output()
    log = first.log()
    assert "Another Morvane Zorurud is already running; asked it to show its window" in log, second.output()
    assert "Morvane Zorurud is already running; asked it to show its window\n" in second.output()
    # The second copy never reached the database.
    assert log.count("Wails: true") == 1


def test_host_check_and_gate(launcher, tmp_path):
    l = launcher(extra_env=browser_env(tmp_path)).start()
    l.wait_window()
    for host in ["[::1]:8080", "example.com", "myhost:8080"]:
        status, headers, body = http("GET", l.url("/zorurud/info"), headers={"Host": host})
        assert status == 421, host
        assert body == b"Morvane Zorurud answers only to 127.0.0.1 and localhost\n"
    assert http("GET", l.url("/zorurud/info"), headers={"Host": "LocalHost:8080"})[0] == 200

    status, _, body = http("GET", l.url("/zorurud/settings"))
    assert status == 401
    assert body == b"Morvane Zorurud: this request does not carry the session key\n"

    url = signed_in_url(l, tmp_path)
    secret = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["secret"][0]
    assert len(secret) == 43
    status, headers, _ = http("GET", url)
    assert status == 302
    assert headers["Location"] == "/"
    cookie = headers["Set-Cookie"].split(";")[0]
    assert cookie == "Morvane-Zorurud-Auth=" + secret
    assert http("GET", l.url("/zorurud/settings"), headers={"Cookie": cookie})[0] == 200
    assert http("GET", l.url("/zorurud/settings"),
                headers={"Cookie": cookie, "Sec-Fetch-Site": "cross-site"})[0] == 401
    assert http("POST", l.url("/zorurud/beforeStop"), headers={"Cookie": cookie}, data=b"")[0] == 401
    assert http("POST", l.url("/zorurud/beforeStop"),
                headers={"Cookie": cookie, "Origin": "http://127.0.0.1:%d" % l.port}, data=b"")[0] == 200

    # Settings round-trip exactly as stored.
    status, _, _ = http("PUT", l.url("/zorurud/settings"), headers={"Secret": secret},
                        data=b'{"sortDeps": true, "deploymentOrder": ["b", "a"]}')
    assert status == 200
    status, _, body = http("GET", l.url("/zorurud/settings"), headers={"Secret": secret})
    assert body == b'{"applicationPort":0,"preferredBrowser":null,"sortDeps":true,"deploymentOrder":["b","a"]}'
    assert "secret=%5Bredacted%5D" in l.log() or secret not in l.log()
    assert secret not in l.log()


def test_all_ports_held_fails_with_hint(launcher):
    held = []
    try:
        for p in PORTS:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", p))
            s.listen(1)
            held.append(s)
        # Without a display the failure box goes to standard error only.
        l = launcher(extra_env={"DISPLAY": ""}).start(wait=False)
        assert l.proc.wait(60) == 1, l.output()
        out = l.output()
        assert "could not find a free port from 8080 to 8090" in out
        assert ("Ports 8080 to 8090 are all in use on this computer. Close the program using them, possibly "
                "another copy of Morvane Zorurud, and try again.") in out
        assert "Startup failed: could not find a free port from 8080 to 8090" in l.log()
    finally:
        for s in held:
            s.close()


def test_damaged_database_fails_with_hint(launcher, appdata):
    l = launcher(extra_env={"DISPLAY": ""})
    os.makedirs(l.cache)
    with open(os.path.join(l.cache, "cache.db"), "wb") as f:
        f.write(b"x" * 4096)
    l.start(wait=False)
    assert l.proc.wait(60) == 1, l.output()
    assert "is damaged. Move or delete it and start Zorurud again" in l.output()


def test_sigterm_ends_with_code_zero(launcher):
    l = launcher().start()
    l.wait_window()
    os.kill(l.proc.pid, signal.SIGTERM)
    assert l.proc.wait(30) == 0, l.output()
    assert "Received terminated; quitting" in l.log()


def test_sigterm_while_the_quit_question_is_open_quits(launcher):
    """The signal wins over the question a close already in progress asks:
    the box goes, nothing is asked again, and the shutdown runs."""
    l = launcher().start()
    l.wait_window()
    with Display() as x:
        x.ask_to_close(x.wait_shown("Morvane Zorurud"))
        x.wait_shown("Quit?")
        os.kill(l.proc.pid, signal.SIGTERM)
        assert l.exit_code(30) == 0, l.report(stacks=True)
    log = l.log()
    assert "Received terminated; quitting" in log
    assert log.count("Shim: POST /zorurud/beforeStop -> 200 (0 bytes)") == 1, log
    assert "Shim: POST /zorurud/stop -> 202 (0 bytes)" in log, log


def test_stop_route_answers_202_and_ends_the_process(launcher, tmp_path):
    l = launcher(extra_env=browser_env(tmp_path)).start()
    l.wait_window()
    url = signed_in_url(l, tmp_path)
    secret = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["secret"][0]
    started = time.monotonic()
    status, _, body = http("POST", l.url("/zorurud/stop"), headers={"Secret": secret}, data=b"")
    assert status == 202 and body == b""
    assert l.proc.wait(30) == 0, l.output()
    assert time.monotonic() - started >= 1  # the reply waits a second before the listener closes
    assert "Attempted to close all connections, shutting down in 3s..." in l.log()
