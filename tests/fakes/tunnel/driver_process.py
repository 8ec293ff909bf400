"""What the tunnel test suites share: a driver process spoken to by lines,
and small loopback socket helpers."""
import os
import socket
import subprocess
import tempfile
import threading
import time

import pytest


class DriverProcess:
    """A test driver program: commands on stdin, answers on stdout, stderr kept in a file."""

    def __init__(self, tmp, args):
        self.dir = tmp
        self.stderr_file = open(os.path.join(tmp, "stderr.txt"), "w+")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, text=True, bufsize=1)

    def write_file(self, prefix, data):
        path = os.path.join(self.dir, "%s-%d.pem" % (prefix, time.monotonic_ns()))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_file.name) as f:
            return f.read()

    def finish(self, timeout=60):
        """Ends input; the program must close, join everything and exit 0."""
        self.proc.stdin.close()
        assert self.proc.wait(timeout) == 0

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def tmp():
    with tempfile.TemporaryDirectory() as d:
        yield d


class Echo:
    """A loopback echo server standing for a service on the VM."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    return
                c.sendall(data)


def connect(port, timeout=60, rcvbuf=None):
    """rcvbuf fixes the receive buffer, which the kernel otherwise grows
    to tens of MiB, for tests that need the sender to block."""
    if rcvbuf is None:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_all(s, n):
    out = bytearray()
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return bytes(out)


def read_to_end(s):
    out = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return bytes(out)
        out += chunk


def wait_until(predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False
