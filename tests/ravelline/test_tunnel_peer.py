"""The tunnel client against the independent peer, through tunnel-client."""
import asyncio
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

import tunnel_peer
from driver_process import DriverProcess, connect, read_to_end, recv_all, tmp, wait_until  # noqa: F401
from tunnel_peer import (CHANNEL_CLOSED, CHANNEL_DATA, DIAL_FAILURE, DIAL_REQUEST, DIAL_SUCCESS,
                         TUNNEL_CLOSING, TunnelPeer, frame)

CLIENT = os.environ.get("TUNNEL_CLIENT")
# A sanitizer's allocator keeps freed memory aside, so resident size shows churn, not what is held.
SANITIZED = os.environ.get("TUNNEL_CLIENT_SANITIZED") == "1"
READ_ERRORS = ("served use of closed network connection", "served EOF")
pytestmark = pytest.mark.skipif(not CLIENT, reason="TUNNEL_CLIENT is not set")


class TunnelClient(DriverProcess):
    """A tunnel-client process; commands in, one answer line each out."""

    def __init__(self, tmp, log_level=None):
        self.cert_file = os.path.join(tmp, "client.pem")
        args = [CLIENT, "--cert-out", self.cert_file]
        if log_level:
            args += ["--log-level", str(log_level)]
        super().__init__(tmp, args)
        assert self.line() == "ready"
        with open(self.cert_file, "rb") as f:
            self.cert_pem = f.read()

    # The timeouts guard against hangs only, far beyond a loaded machine.
    def line(self, timeout=60):
        result = []
        t = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()))
        t.start()
        t.join(timeout)
        assert result, "tunnel-client gave no answer in time"
        return result[0].rstrip("\n")

    def ask(self, command, timeout=60):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.line(timeout)

    def dial(self, peer, trust_pem=None, options="", address=None):
        path = self.write_file("trust", trust_pem if trust_pem is not None else peer.trust_pem)
        return self.ask("dial %s %s %s" % (address or peer.address, path, options))

    def forward(self, remote, local=0):
        answer = self.ask("forward %d %d" % (local, remote))
        assert answer.startswith("local "), answer
        return int(answer.split()[1])

    def finish(self, timeout=60):
        super().finish(timeout)


@pytest.fixture
def make(tmp):
    """make(log_level=None, **peer_options) -> (client, peer, connection)."""
    made = []

    def factory(log_level=None, dial_options="", ready=True, **options):
        client = TunnelClient(tmp, log_level)
        peer = TunnelPeer(trust=client.cert_pem, **options)
        made.append((client, peer))
        assert client.dial(peer, options=dial_options) == "ok"
        conn = peer.wait_connection()
        if ready:
            assert conn.ready.wait(60)
        return client, peer, conn

    yield factory
    for client, peer in made:
        client.kill()
        peer.stop()


def sink_server():
    """A loopback listener whose first connection's bytes are collected."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    return srv


# Version exchange

def test_client_writes_its_version_before_reading_and_accepts_any_1x_server(make):
    client, peer, conn = make(version=b"\x01\x07\x09")
    assert conn.version == b"\x01\x00\x02"  # the peer reads first and answers only after
    local = client.forward(3389)
    s = connect(local)
    assert conn.wait_message(DIAL_REQUEST)[2] == (3389, 0)
    s.close()
    client.finish()


@pytest.mark.parametrize("version,text", [(b"\x02\x00\x02", "2.0.2"), (b"\x00\x09\x00", "0.9.0")])
def test_incompatible_server_version_ends_serve(make, version, text):
    client, _, _ = make(version=version)
    assert client.ask("wait") == ("served vesko: version mismatch: peer protocol version is %s, "
                                  "must be 1.[>=0].[any]" % text)
    client.finish()


def test_early_dial_request_waits_for_the_version_exchange(make):
    # The peer holds its version until the dial and its data are in.
    gate = threading.Event()
    client, peer, conn = make(version_gate=gate, ready=False)
    s = connect(client.forward(3389))
    s.sendall(b"early")
    time.sleep(0.3)  # room for the client to take the connection
    assert conn.messages == []  # nothing but the version goes out first
    gate.set()
    assert conn.wait_message(DIAL_REQUEST)[1] == 0
    assert bytes(conn.raw[:11]) == bytes.fromhex("00 00000000 0D3D 00000000")
    client.finish()


@pytest.mark.parametrize("sent", [b"", b"\x01\x00"])
def test_a_peer_that_sends_no_whole_version_ends_serve_at_the_deadline(make, sent):
    client, peer, conn = make(version=sent, dial_options="0 0 0 0 1000", ready=False)
    s = connect(client.forward(3389))  # waits for the exchange
    assert client.ask("wait") == "served vesko: no protocol version from the peer within 1s"
    assert s.recv(10) == b""  # closed without a dial request
    assert conn.closed.wait(10)  # and the connection with it
    assert [m for m in conn.messages if m[0] == DIAL_REQUEST] == []
    client.finish()


def test_early_connection_is_closed_when_the_exchange_fails(make):
    gate = threading.Event()
    client, peer, conn = make(version=b"\x02\x00\x00", version_gate=gate, ready=False)
    s = connect(client.forward(3389))
    time.sleep(0.3)  # room for the client to take the connection
    gate.set()
    # Closed without a dial request; reset when the listener closed before
    # the client took the connection.
    try:
        assert s.recv(10) == b""
    except ConnectionResetError:
        pass
    assert client.ask("wait").startswith("served vesko: version mismatch")
    assert [m for m in conn.messages if m[0] == DIAL_REQUEST] == []
    client.finish()


# Channels

def test_forward_ids_and_dial_request_bytes(make):
    client, peer, conn = make(auto_dial=False)
    first, second = client.forward(3389), client.forward(22)
    a = connect(first)
    conn.wait_message(DIAL_REQUEST)
    assert bytes(conn.raw[:11]) == bytes.fromhex("00 00000000 0D3D 00000000")
    b = connect(second)
    assert conn.wait_message(DIAL_REQUEST, 1)[:3] == (DIAL_REQUEST, 1, (22, 0))
    a.close()
    b.close()
    client.finish()


def test_data_waits_for_dial_success_and_goes_in_frames_of_at_most_32768(make):
    client, peer, conn = make(auto_dial=False)
    s = connect(client.forward(3389))
    payload = os.urandom(200_000)
    s.sendall(payload)
    cid = conn.wait_message(DIAL_REQUEST)[1]
    time.sleep(0.2)
    assert [m for m in conn.messages if m[0] == CHANNEL_DATA] == []
    conn.send(frame(DIAL_SUCCESS, cid))
    conn.wait_for(lambda ms: len(conn.data_of(cid)) == len(payload))
    assert conn.data_of(cid) == payload
    assert max(len(m[2]) for m in conn.messages if m[0] == CHANNEL_DATA) <= 32768
    client.finish()


def test_peer_frames_of_length_0_and_65535_unknown_ids_and_bad_types(make):
    client, peer, conn = make(auto_dial=False)
    s = connect(client.forward(3389))
    cid = conn.wait_message(DIAL_REQUEST)[1]
    big = os.urandom(65535)
    conn.send(frame(DIAL_SUCCESS, cid) + frame(CHANNEL_DATA, cid, b"") + frame(CHANNEL_DATA, 99, b"lost")
              + b"\x09" + frame(CHANNEL_DATA, cid, big) + frame(DIAL_SUCCESS, 98) + frame(CHANNEL_CLOSED, 97))
    assert recv_all(s, 65535) == big
    s.sendall(b"still open")
    conn.wait_for(lambda ms: conn.data_of(cid) == b"still open")
    conn.send(frame(CHANNEL_CLOSED, cid))
    assert read_to_end(s) == b""
    assert "CODING ERROR: received bad message type (9)" in client.stderr()
    client.finish()


def test_peer_dial_request_is_refused_and_nothing_is_dialled(make):
    client, peer, conn = make()
    srv = sink_server()
    srv.settimeout(0.3)
    conn.send(struct.pack(">BIHI", DIAL_REQUEST, 7, srv.getsockname()[1], 0))
    assert conn.wait_message(DIAL_FAILURE)[1] == 7
    with pytest.raises(socket.timeout):
        srv.accept()
    client.finish()


def test_channel_closed_delivers_queued_bytes_then_closes_the_write_half(make):
    client, peer, conn = make(auto_dial=False)
    s = connect(client.forward(3389))
    cid = conn.wait_message(DIAL_REQUEST)[1]
    conn.send(frame(DIAL_SUCCESS, cid) + frame(CHANNEL_DATA, cid, b"a" * 60_000) + frame(CHANNEL_DATA, cid, b"a" * 40_000)
              + frame(CHANNEL_CLOSED, cid))
    assert read_to_end(s) == b"a" * 100_000
    s.sendall(b"after")  # the other direction goes on
    conn.wait_for(lambda ms: conn.data_of(cid) == b"after")
    s.shutdown(socket.SHUT_WR)
    assert conn.wait_message(CHANNEL_CLOSED)[1] == cid
    client.finish()


def test_round_trip_through_the_peers_firewall_dial(make):
    echo = sink_server()

    def serve_echo():
        c, _ = echo.accept()
        while True:
            data = c.recv(65536)
            if not data:
                break
            c.sendall(data)
        c.close()
    t = threading.Thread(target=serve_echo)
    t.start()
    client, peer, conn = make(allow={echo.getsockname()[1]})
    s = connect(client.forward(echo.getsockname()[1]))
    payload = os.urandom(1_000_000)
    sender = threading.Thread(target=lambda: (s.sendall(payload), s.shutdown(socket.SHUT_WR)))
    sender.start()
    assert read_to_end(s) == payload
    sender.join()
    t.join(60)
    client.finish()


# Ends of the tunnel

def test_tunnel_closing_ends_serve_without_error(make):
    client, peer, conn = make()
    conn.send(bytes([TUNNEL_CLOSING]))
    assert client.ask("wait") == "served none"
    client.finish()


def test_abrupt_close_ends_serve_with_end_of_stream(make):
    client, peer, conn = make()
    conn.close_abruptly()
    assert client.ask("wait") == "served EOF"
    client.finish()


def test_close_sends_tunnel_closing_and_leaves_no_listener(make):
    client, peer, conn = make()
    local = client.forward(3389)
    # The peer answers TunnelClosing by closing, which may end Serve first.
    assert client.ask("close") in ("ok", "error use of closed network connection")
    conn.wait_message(TUNNEL_CLOSING)
    # The read error: this side's close, or the peer's answering close.
    assert client.ask("wait") in READ_ERRORS
    with pytest.raises(ConnectionRefusedError):
        connect(local)
    client.finish()


def test_forward_after_serve_has_ended_fails_and_leaves_no_listener(make):
    client, peer, conn = make()
    conn.close_abruptly()
    assert wait_until(lambda: client.ask("state") == "served")
    srv = sink_server()
    port = srv.getsockname()[1]
    srv.close()
    assert client.ask("forward %d 3389" % port) == "error tunnel is closed"
    with pytest.raises(ConnectionRefusedError):
        connect(port)
    assert client.ask("wait") == "served EOF"
    client.finish()


def test_stop_forwarding_keeps_accepted_connections(make):
    client, peer, conn = make(auto_dial=False)
    local = client.forward(3389)
    s = connect(local)
    cid = conn.wait_message(DIAL_REQUEST)[1]
    conn.send(frame(DIAL_SUCCESS, cid))
    assert client.ask("stop %d" % local) == "ok"
    deadline = time.monotonic() + 60
    while "no longer forwarding local %d: " % local not in client.stderr():
        assert time.monotonic() < deadline
        time.sleep(0.05)
    with pytest.raises(ConnectionRefusedError):
        connect(local)
    s.sendall(b"goes on")
    conn.wait_for(lambda ms: conn.data_of(cid) == b"goes on")
    assert client.ask("stop %d" % local) == "ok"
    client.finish()


def test_forward_on_a_busy_port_fails_and_the_process_goes_on(make):
    client, peer, conn = make()
    busy = sink_server()
    port = busy.getsockname()[1]
    assert client.ask("forward %d 3389" % port) == \
        "error listen tcp 127.0.0.1:%d: bind: Address already in use" % port
    assert client.ask("forward 0 3389").startswith("local ")
    client.finish()


def test_a_new_listener_on_a_stopped_port_stays_recorded(make):
    client, peer, conn = make()
    local = client.forward(3389)
    for _ in range(20):
        assert client.ask("stop %d" % local) == "ok"
        assert client.ask("forward %d 3389" % local) == "local %d" % local
    time.sleep(0.2)  # every old accept loop has ended by now
    assert client.ask("stop %d" % local) == "ok"
    with pytest.raises(ConnectionRefusedError):
        connect(local)
    client.finish()


def test_watchdog_closes_an_idle_tunnel(make):
    client, peer, conn = make(dial_options="0 0 300 50")
    conn.wait_message(TUNNEL_CLOSING)
    assert client.ask("wait") in READ_ERRORS
    client.finish()


def test_watchdog_spares_a_tunnel_with_a_channel(make):
    client, peer, conn = make(auto_dial=False, dial_options="0 0 300 50")
    s = connect(client.forward(3389))
    conn.wait_message(DIAL_REQUEST)
    time.sleep(0.8)
    assert [m for m in conn.messages if m[0] == TUNNEL_CLOSING] == []
    s.close()
    client.finish()


# Mended faults

def peak_resident(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def test_a_channel_whose_reader_falls_behind_is_closed_and_the_others_flow(make):
    client, peer, conn = make(auto_dial=False)
    local = client.forward(3389)
    # Channel a is never read; its small receive buffer keeps what the kernel
    # holds on the way well under what the peer sends it.
    a = connect(local, rcvbuf=64 << 10)
    a_cid = conn.wait_message(DIAL_REQUEST)[1]
    b = connect(local, timeout=120)  # 64 MiB through the Python peer can take long on a loaded machine
    b_cid = conn.wait_message(DIAL_REQUEST, 1)[1]
    for_a, for_b = os.urandom(64 << 20), os.urandom(16 << 20)
    frames = [frame(DIAL_SUCCESS, a_cid), frame(DIAL_SUCCESS, b_cid)]
    step = 65535
    for i in range(0, len(for_a), step):  # both channels' frames interleaved
        frames.append(frame(CHANNEL_DATA, a_cid, for_a[i:i + step]))
        if i < len(for_b):
            frames.append(frame(CHANNEL_DATA, b_cid, for_b[i:i + step]))
    blob = b"".join(frames)
    before = peak_resident(client.proc.pid)

    async def push():
        conn.writer.write(blob)
        await conn.writer.drain()
    pushed = asyncio.run_coroutine_threadsafe(push(), peer._loop)
    assert recv_all(b, len(for_b)) == for_b
    pushed.result(120)
    conn.wait_for(lambda ms: any(m[0] == CHANNEL_CLOSED and m[1] == a_cid for m in ms))
    got = read_to_end(a)
    assert len(got) < len(for_a) and for_a.startswith(got)
    assert ("closing channel %d: its local connection fell more than 8388608 bytes behind" % a_cid) in client.stderr()
    # The 64 MiB for the closed channel were dropped, not kept.
    assert SANITIZED or peak_resident(client.proc.pid) - before < 40 << 20
    b.sendall(b"b goes on")
    conn.wait_for(lambda ms: conn.data_of(b_cid) == b"b goes on")
    client.finish()


def test_second_dial_success_starts_nothing(make):
    client, peer, conn = make(log_level=1, auto_dial=False)
    s = connect(client.forward(3389))
    cid = conn.wait_message(DIAL_REQUEST)[1]
    payload = os.urandom(2_000_000)
    frames = [frame(DIAL_SUCCESS, cid), frame(DIAL_SUCCESS, cid)]
    frames += [frame(CHANNEL_DATA, cid, payload[i:i + 30000]) for i in range(0, len(payload), 30000)]
    conn.send(b"".join(frames) + frame(CHANNEL_CLOSED, cid))
    assert read_to_end(s) == payload
    assert "CODING ERROR: received a second dial success for channel 0" in client.stderr()
    client.finish()


def test_dial_failure_closes_the_local_connection(make):
    client, peer, conn = make(auto_dial=False)
    s = connect(client.forward(3389))
    cid = conn.wait_message(DIAL_REQUEST)[1]
    conn.send(frame(CHANNEL_DATA, cid, b"never delivered") + frame(DIAL_FAILURE, cid))
    assert read_to_end(s) == b""
    client.finish()


def test_tunnel_end_closes_local_connections_of_channels_gone_from_the_map(make):
    client, peer, conn = make(auto_dial=False)
    s = connect(client.forward(3389))
    cid = conn.wait_message(DIAL_REQUEST)[1]
    conn.send(frame(DIAL_SUCCESS, cid) + frame(CHANNEL_CLOSED, cid))
    assert read_to_end(s) == b""  # gone from the map; the local side may still send
    conn.close_abruptly()
    assert client.ask("wait") == "served EOF"
    client.finish()  # exits only once the channel's reader has ended


def test_close_is_bounded_when_the_peer_stops_reading(make):
    client, peer, conn = make(auto_dial=False)
    s = connect(client.forward(3389))
    cid = conn.wait_message(DIAL_REQUEST)[1]
    conn.stop_reading()
    conn.send(frame(DIAL_SUCCESS, cid))
    s.settimeout(0.5)
    block = b"x" * 1_000_000
    try:
        for _ in range(200):
            s.sendall(block)
    except socket.timeout:
        pass  # every buffer on the way is full
    started = time.monotonic()
    assert client.ask("close") == "ok"
    # The closing write's limit is 2 s; an unbounded close would block here
    # until the answer's own time-out.
    assert time.monotonic() - started < 30
    assert client.ask("wait").startswith("served ")
    s.close()
    client.finish()


# Identities and dialling

def test_client_certificate_and_no_sni_for_an_ip_literal(make):
    client, peer, conn = make()
    from cryptography import x509
    assert x509.load_der_x509_certificate(conn.client_cert) == x509.load_pem_x509_certificate(client.cert_pem)
    assert conn.sni is None
    client.finish()


def test_dial_delay_is_seen_by_the_peer_and_sni_is_the_host(tmp):
    client = TunnelClient(tmp)
    peer = TunnelPeer(trust=client.cert_pem)
    try:
        # The delay lies between the connect and the hello. The peer's accept
        # may run late on a loaded machine, so the delay is counted from
        # before the dial: the whole of it lies between then and the hello.
        started = time.monotonic()
        assert client.dial(peer, options="30000 3000", address="localhost:%d" % peer.port) == "ok"
        conn = peer.wait_connection()
        assert conn.hello_at - started >= 3.0
        assert conn.sni == "localhost"
        client.finish()
    finally:
        peer.stop()


def test_handshake_time_limit(tmp):
    client = TunnelClient(tmp)
    peer = TunnelPeer(trust=client.cert_pem, hang=True)
    try:
        started = time.monotonic()
        assert client.dial(peer, options="1500 300") == "error TLS handshake failed: timeout exceeded"
        # Far less than a hang, which the peer never ends.
        assert 1.4 < time.monotonic() - started < 30
        assert peer.wait_connection().closed.wait(60)  # the TCP connection was closed
        client.finish()
    finally:
        peer.stop()


@pytest.mark.parametrize("options,context", [("", "failed to establish TLS connection"),
                                              ("5000 10", "TLS handshake failed")])
def test_untrusted_but_host_valid_server_is_refused(tmp, options, context):
    client = TunnelClient(tmp)
    peer = TunnelPeer(trust=client.cert_pem, cert="ca")
    other = TunnelPeer(trust=client.cert_pem)
    try:
        answer = client.dial(peer, trust_pem=other.trust_pem, options=options)
        assert answer.startswith("error %s: " % context) and "certificate verify failed" in answer, answer
        client.finish()
    finally:
        peer.stop()
        other.stop()


def test_leaf_of_a_trusted_ca_is_accepted(tmp):
    client = TunnelClient(tmp)
    peer = TunnelPeer(trust=client.cert_pem, cert="ca")
    try:
        assert client.dial(peer) == "ok"
        assert peer.wait_connection().ready.wait(60)
        client.finish()
    finally:
        peer.stop()


def test_server_that_does_not_trust_the_client_refuses_it(tmp):
    client = TunnelClient(tmp)
    os.mkdir(os.path.join(tmp, "stranger"))
    stranger = TunnelClient(os.path.join(tmp, "stranger"))
    peer = TunnelPeer(trust=stranger.cert_pem)
    try:
        # Under TLS 1.3 the client learns of the refusal on its first read.
        assert client.dial(peer) == "ok"
        conn = peer.wait_connection()
        assert conn.closed.wait(60) and "certificate" in conn.handshake_error
        assert client.ask("wait").startswith("served ")
        client.finish()
        stranger.finish()
    finally:
        peer.stop()


def test_portset_json_program():
    out = subprocess.run([CLIENT, "--portset-json", '[22, "80", "8000-8002", true]'],
                         capture_output=True, text=True, check=True).stdout
    assert out == ("[22,80,8000,8001,8002]\n"
                   "bad port value at index 3 (true): expected integer, string, or array, got bool\n")
