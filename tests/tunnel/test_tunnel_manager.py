"""The per-VM tunnel manager against the independent peer, through tunnel-manager-driver."""
import json
import os
import socket
import threading
import time

import pytest

from driver_process import DriverProcess, Echo, tmp, wait_until  # noqa: F401
from tunnel_peer import TUNNEL_CLOSING, TunnelPeer

DRIVER = os.environ.get("TUNNEL_MANAGER_DRIVER")
pytestmark = pytest.mark.skipif(not DRIVER, reason="TUNNEL_MANAGER_DRIVER is not set")
BAD_PEM = "error Invalid host certificate: failed to decode PEM block"
# The library's Close may lose the race with the peer answering its
# TunnelClosing by closing; the tunnel is down either way.
RACED_CLOSE = "error use of closed network connection"


class Driver(DriverProcess):
    """A tunnel-manager-driver process; tagged commands run concurrently."""

    # The default dial limit only guards against a hang; a loaded machine has
    # been seen to take more than 5 s over a handshake.
    def __init__(self, tmp, timeout_ms=30000, delay_ms=100, version_timeout_ms=None):
        cert_file = os.path.join(tmp, "client.pem")
        args = [DRIVER, "--cert-out", cert_file, "--dial-timeout-ms", str(timeout_ms), "--dial-delay-ms", str(delay_ms)]
        if version_timeout_ms is not None:
            args += ["--version-timeout-ms", str(version_timeout_ms)]
        super().__init__(tmp, args)
        assert self.proc.stdout.readline() == "ready\n"
        with open(cert_file, "rb") as f:
            self.cert_pem = f.read()
        self.answers = {}
        self.cond = threading.Condition()
        self.tag = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            tag, _, answer = line.rstrip("\n").partition(" ")
            with self.cond:
                self.answers[tag] = answer
                self.cond.notify_all()

    def send(self, command):
        self.tag += 1
        tag = str(self.tag)
        self.proc.stdin.write("%s %s\n" % (tag, command))
        self.proc.stdin.flush()
        return tag

    def wait(self, tag, timeout=60):
        with self.cond:
            assert self.cond.wait_for(lambda: tag in self.answers, timeout), "no answer to " + tag
            return self.answers[tag]

    def answered(self, tag):
        with self.cond:
            return tag in self.answers

    def ask(self, command, timeout=60):
        return self.wait(self.send(command), timeout)

    def pem_file(self, data):
        return self.write_file("host", data)

    def connect_command(self, vm, address, pem):
        return "connect %s %s %s" % (vm, address, self.pem_file(pem))

    def connect(self, vm, peer, pem=None):
        return self.ask(self.connect_command(vm, peer.address, pem if pem is not None else peer.trust_pem))

    def forward(self, vm, remote):
        answer = self.ask("forward %s %d" % (vm, remote))
        assert answer.startswith("local "), answer
        return int(answer.split()[1])

    def info(self, command):
        return json.loads(self.ask(command))


@pytest.fixture
def made():
    items = []
    yield items
    for item in items:
        if isinstance(item, Driver):
            item.kill()
        else:
            item.stop()


@pytest.fixture
def driver(tmp, made):
    def factory(**options):
        d = Driver(tmp, **options)
        made.append(d)
        return d
    return factory


@pytest.fixture
def peer(made):
    def factory(driver, **options):
        p = TunnelPeer(trust=driver.cert_pem, **options)
        made.append(p)
        return p
    return factory


def round_trip(port, data=b"hello through the tunnel"):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(data)
        out = b""
        while len(out) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
        return out


def refuses(port):
    """True when the local port no longer carries anything."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.settimeout(5)
            return s.recv(1) == b""
    except (ConnectionRefusedError, ConnectionResetError):
        return True


def forwarded_vm1(driver, peer):
    """A manager with a tunnel to vm1 forwarding one echo port."""
    d = driver()
    echo = Echo()
    p = peer(d, allow=(echo.port,))
    assert d.connect("vm1", p) == "ok 1"
    return d, echo, p, d.forward("vm1", echo.port)


def test_forward_reuse_and_stop_of_chosen_ports(driver, peer):
    d = driver()
    echo = Echo()
    p = peer(d, allow=(echo.port,))
    assert d.connect("vm1", p) == "ok 1"
    # A second connect while the tunnel is up neither dials nor reads its certificate.
    assert d.connect("vm1", p, pem=b"not a certificate") == "ok 1"
    assert len(p.connections) == 1
    assert d.info("info vm1") == {"id": "vm1", "active": True, "ports": []}

    local = d.forward("vm1", echo.port)
    assert d.forward("vm1", echo.port) == local
    assert round_trip(local) == b"hello through the tunnel"
    assert d.ask("info vm1") == '{"id":"vm1","active":true,"ports":[{"local":%d,"remote":%d}]}' % (local, echo.port)

    # A port not forwarded stops nothing; a forwarded one stops, the tunnel stays up.
    assert d.info("close vm1 1234") == {"id": "vm1", "active": True, "ports": [{"local": local, "remote": echo.port}]}
    assert d.info("close vm1 %d" % echo.port) == {"id": "vm1", "active": True, "ports": []}
    assert refuses(local)
    again = d.forward("vm1", echo.port)
    assert again != local
    assert round_trip(again) == b"hello through the tunnel"
    d.finish()


def test_vms_without_tunnel_and_bad_certificates(driver, peer):
    d = driver()
    p = peer(d)
    assert d.ask("infos") == "[]"
    assert d.ask("info vm9") == '{"id":"vm9","active":false,"ports":null}'
    assert d.ask("close vm9") == '{"id":"vm9","active":false,"ports":null}'
    assert d.ask("close vm9 22") == '{"id":"vm9","active":false,"ports":null}'
    for pem in (b"", b"not pem at all\n"):
        assert d.connect("vm1", p, pem=pem) == BAD_PEM
    answer = d.ask(d.connect_command("vm1", "127.0.0.1:1", p.trust_pem))
    assert answer.startswith("error Failed to establish connection: "), answer
    # A certificate that is not the peer's fails the check.
    other = TunnelPeer(trust=d.cert_pem)
    try:
        answer = d.connect("vm1", p, pem=other.trust_pem)
        assert answer.startswith("error Failed to establish connection: "), answer
    finally:
        other.stop()
    assert d.ask("infos") == "[]"
    d.finish()


def test_close_without_ports_waits_for_the_tunnel_end_then_reconnects(driver, peer):
    d, echo, p, local = forwarded_vm1(driver, peer)
    assert round_trip(local) == b"hello through the tunnel"  # the versions are exchanged
    answer = d.ask("close vm1")
    if answer == RACED_CLOSE:
        assert wait_until(lambda: d.info("info vm1")["active"] is False)
    else:
        assert json.loads(answer) == {"id": "vm1", "active": False, "ports": []}
    p.wait_connection(0).wait_message(TUNNEL_CLOSING)
    assert refuses(local)
    assert d.ask("forward vm1 %d" % echo.port) == "error tunnel connection is down"
    assert "Tunnel for vm1 down: " in d.stderr()
    # A closed tunnel fails to close again, without waiting.
    assert d.ask("close vm1").startswith("error ")

    assert d.connect("vm1", p) == "ok 2"
    assert d.info("info vm1") == {"id": "vm1", "active": True, "ports": []}
    assert round_trip(d.forward("vm1", echo.port)) == b"hello through the tunnel"
    d.finish()


def test_the_vm_ending_the_tunnel(driver, peer):
    d, echo, p, local = forwarded_vm1(driver, peer)
    conn = p.wait_connection(0)
    conn.close_abruptly()
    assert wait_until(lambda: d.info("info vm1")["active"] is False)
    assert d.info("info vm1") == {"id": "vm1", "active": False, "ports": []}
    assert wait_until(lambda: "Tunnel for vm1 down: " in d.stderr())
    assert refuses(local)
    assert d.ask("forward vm1 %d" % echo.port) == "error tunnel connection is down"
    assert d.info("infos") == [{"id": "vm1", "active": False, "ports": []}]
    d.finish()


def test_a_vm_that_sends_no_version_is_down_at_the_deadline(driver, peer):
    d = driver(version_timeout_ms=1000)
    echo = Echo()
    p = peer(d, version=b"", allow=(echo.port,))
    assert d.connect("vm1", p) == "ok 1"  # the dial ends with TLS
    assert wait_until(lambda: d.info("info vm1")["active"] is False)
    assert "Tunnel for vm1 down: vesko: no protocol version from the peer within 1s" in d.stderr()
    assert d.ask("forward vm1 %d" % echo.port) == "error tunnel connection is down"
    assert p.wait_connection(0).closed.wait(10)
    d.finish()


def test_close_all_stops_connects_and_keeps_the_table(driver, peer):
    d = driver()
    p1, p2 = peer(d), peer(d)
    assert d.connect("vm1", p1) == "ok 1"
    assert d.connect("vm2", p2) == "ok 2"
    assert d.ask("closeall") in ("ok", RACED_CLOSE)
    for p in (p1, p2):
        assert p.wait_connection(0).closed.wait(60)
    assert d.connect("vm1", p1) == "error Application shut down"
    assert d.connect("vm3", p1) == "error Application shut down"
    assert wait_until(lambda: all(not i["active"] for i in d.info("infos")))
    assert sorted(i["id"] for i in d.info("infos")) == ["vm1", "vm2"]
    assert d.info("close vm1 22") == {"id": "vm1", "active": False, "ports": []}
    d.finish()


def test_a_hanging_dial_holds_no_other_operation(driver, peer):
    # The handshake hangs until the peer drops the connection below, and its
    # limit is far beyond the answers' own: each answer comes while it hangs.
    d = driver(timeout_ms=180000, delay_ms=0)
    slow = peer(d, hang=True)
    fast = peer(d)
    first = d.send(d.connect_command("vm-slow", slow.address, slow.trust_pem))
    hanging = slow.wait_connection(0)
    second = d.send(d.connect_command("vm-slow", slow.address, slow.trust_pem))
    # The second connect runs on a thread of its own: only once it says so
    # has it joined the dial, rather than starting one after the first ends.
    assert wait_until(lambda: "Connect to vm-slow waits for the dial in progress" in d.stderr())
    # Reports, stops and another VM's connect answer while the handshake hangs.
    assert d.ask("info vm-slow", timeout=60) == '{"id":"vm-slow","active":false,"ports":null}'
    assert d.ask("infos", timeout=60) == "[]"
    assert d.ask("close vm-slow", timeout=60) == '{"id":"vm-slow","active":false,"ports":null}'
    assert d.wait(d.send(d.connect_command("vm2", fast.address, fast.trust_pem)), timeout=60) == "ok 1"
    assert not d.answered(first) and not d.answered(second)
    hanging.close_abruptly()
    answer = d.wait(first)
    assert answer.startswith("error Failed to establish connection: "), answer
    assert d.wait(second) == answer
    assert len(slow.connections) == 1  # one dial for both connects
    d.finish()


def test_close_all_during_a_dial_closes_the_new_tunnel(driver, peer):
    gate = threading.Event()
    d = driver()
    p = peer(d, handshake_gate=gate)
    connecting = d.send(d.connect_command("vm1", p.address, p.trust_pem))
    conn = p.wait_connection(0)  # TCP accepted; the handshake waits for the gate
    assert d.ask("closeall") == "ok"
    assert not d.answered(connecting)
    gate.set()
    assert d.wait(connecting) == "error Application shut down"
    assert conn.closed.wait(60)
    assert d.ask("infos") == "[]"
    d.finish()
