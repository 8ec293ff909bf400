"""Starts the real launcher executable under a virtual X server."""
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
import urllib.error

import pytest

EXE = os.environ.get("ZORURUD_EXE", "")
PORTS = range(8080, 8091)


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_ports_free(ports, timeout=15):
    """Returns the ports still taking connections after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        busy = [p for p in ports if port_open(p)]
        if not busy or time.monotonic() >= deadline:
            return busy
        time.sleep(0.05)


def listeners(ports):
    """Who listens on the ports, as ss tells it."""
    ss = shutil.which("ss")
    if not ss:
        return ""
    out = subprocess.run([ss, "-Hltnp"], capture_output=True, text=True).stdout
    return "\n".join(line for line in out.splitlines() if any(":%d " % p in line for p in ports))


def http(method, url, headers=None, data=None, timeout=60):
    """Returns (status, headers, body) without following redirects."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None
    opener = urllib.request.build_opener(NoRedirect)
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with opener.open(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Launcher:
    def __init__(self, appdata, extra_env=None, open_files=None):
        self.appdata = appdata
        self.open_files = open_files  # soft open-file limit to start with
        self.cache = os.path.join(appdata, "com.quillonlabs", "Morvane Zorurud")
        # A runtime folder of its own: the one-copy lock lives there, and a
        # launcher of the user's must not take this one's hand-over.
        runtime = os.path.join(appdata, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = dict(os.environ, LOCALAPPDATA=appdata, XDG_RUNTIME_DIR=runtime, **(extra_env or {}))
        self.proc = None
        self.port = None
        self.out = None

    def start(self, wait=True):
        self.out = tempfile.TemporaryFile()
        limit = self.open_files

        def set_limit():
            if limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        self.proc = subprocess.Popen([EXE], env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True, preexec_fn=set_limit)
        if wait:
            self.port = self.wait_listening()
        return self

    def wait_listening(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("launcher exited early:\n" + self.report())
            text = self.output()
            for line in text.splitlines():
                if line.startswith("BaseURL: "):
                    port = int(line.rsplit(":", 1)[1])
                    if port_open(port):
                        return port
            time.sleep(0.1)
        raise AssertionError("launcher did not start listening:\n" + self.report(stacks=True))

    def wait_window(self, timeout=60):
        """Waits until the window exists (show stops answering 503)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, _, _ = http("POST", self.url("/zorurud/show"), data=b"")
            if status == 200:
                return
            time.sleep(0.2)
        raise AssertionError("window did not come up:\n" + self.report(stacks=True))

    def exit_code(self, timeout):
        """The exit code, or None while it still runs after timeout seconds."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def report(self, stacks=False):
        """What a failed start leaves to go on: the output, the log's end and,
        for a launcher that hangs, where each of its threads is."""
        text = self.output() + "\n--- launcher.log (end):\n" + self.log()[-6000:]
        gdb = shutil.which("gdb")
        if stacks and gdb and self.proc.poll() is None:
            try:
                bt = subprocess.run([gdb, "-p", str(self.proc.pid), "-batch", "-nx", "-ex", "thread apply all bt 30"],
                                    capture_output=True, text=True, timeout=60)
                text += "\n--- threads:\n" + bt.stdout[-20000:]
            except subprocess.TimeoutExpired:
                text += "\n--- threads: gdb timed out"
        return text

    def log(self):
        try:
            with open(os.path.join(self.cache, "launcher.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def secret(self):
        for line in self.log().splitlines() + self.output().splitlines():
            pass
        return None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(60)
            # A reaped process's listener can take connections for a moment
            # on a loaded machine; the next start must find the port free.
            if self.port:
                wait_ports_free([self.port])


@pytest.fixture
def appdata():
    d = tempfile.mkdtemp(prefix="zorurud-system-")
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def launcher(appdata):
    started = []

    def make(**kwargs):
        l = Launcher(appdata, **kwargs)
        started.append(l)
        return l
    yield make
    for l in started:
        l.stop()


@pytest.fixture(autouse=True)
def free_ports():
    busy = wait_ports_free(PORTS)
    if busy:
        pytest.fail("launcher ports already in use: %s\n%s" % (busy, listeners(busy)))
    yield
