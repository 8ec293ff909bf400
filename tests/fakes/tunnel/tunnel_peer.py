"""An independent tunnel endpoint: the server side of the tunnel protocol.

Runs an asyncio loop on a thread of its own. TLS with its own or a
CA-issued certificate, a required client certificate, a chosen protocol
version and a firewall that dials real loopback ports. Records every
connection (times, SNI, client certificate) and every message it receives;
tests can script it to send any bytes, close abruptly, hang the handshake
or stop reading. Only loopback addresses are used.
"""
import asyncio
import datetime
import ipaddress
import os
import shutil
import ssl
import struct
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

DIAL_REQUEST, DIAL_SUCCESS, DIAL_FAILURE, CHANNEL_DATA, CHANNEL_CLOSED, TUNNEL_CLOSING = range(6)
HEADER_SIZES = {DIAL_REQUEST: 10, DIAL_SUCCESS: 4, DIAL_FAILURE: 4, CHANNEL_DATA: 7, CHANNEL_CLOSED: 4, TUNNEL_CLOSING: 0}


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_cert(cn, issuer=None, ca=False, hosts=()):
    """A (key PEM, certificate PEM, key, cert) tuple; issuer=(key, cert) signs it."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(_name(cn))
               .issuer_name(issuer[1].subject if issuer else _name(cn))
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(hours=1))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if hosts:
        sans = []
        for h in hosts:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                sans.append(x509.DNSName(h))
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if not ca:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    cert = builder.sign(issuer[0] if issuer else key, hashes.SHA256())
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return key_pem, cert.public_bytes(serialization.Encoding.PEM), key, cert


def frame(type_, cid, payload=b""):
    if type_ == CHANNEL_DATA:
        return struct.pack(">BBIH", CHANNEL_DATA, 0, cid, len(payload)) + payload
    return struct.pack(">BI", type_, cid)


class Connection:
    """One accepted connection and what happened on it."""

    def __init__(self, peer):
        self.peer = peer
        self.hello_at = None
        self.sni = None
        self.client_cert = None  # DER
        self.version = None  # the 3 bytes the client sent
        self.messages = []  # (type, cid, extra) in arrival order; extra: payload or (port, timeout)
        self.raw = bytearray()  # every byte after the version
        self.closed = threading.Event()
        self.ready = threading.Event()  # past the version exchange
        self.handshake_error = None
        self.reader = None
        self.writer = None
        self.tcp = None  # the TCP transport under the TLS one
        self.reading = asyncio.Event()
        self.reading.set()
        self.dialled = {}  # cid -> (reader, writer) of the peer's own dial
        self.cond = threading.Condition()

    # Called from the test's thread.
    def send(self, data):
        self.peer.call(self._send(data))

    async def _send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    def unsent(self):
        """Bytes written and not yet taken by the kernel, with or without TLS."""
        async def count():
            tls = self.writer.transport
            return tls.get_write_buffer_size() + (self.tcp.get_write_buffer_size() if self.tcp is not tls else 0)
        return self.peer.call(count())

    def close_abruptly(self):
        async def close():
            self.writer.transport.abort()
        self.peer.call(close())

    def stop_reading(self):
        self.peer.call_soon(self.reading.clear)

    def resume_reading(self):
        self.peer.call_soon(self.reading.set)

    def wait_for(self, predicate, timeout=60):
        """Waits until predicate(messages) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate(self.messages)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("peer: condition not met; messages: %r" % self.messages[-5:])
                self.cond.wait(left)

    def wait_message(self, type_, index=0, timeout=60):
        return self.wait_for(lambda ms: ([m for m in ms if m[0] == type_] + [None] * (index + 1))[index], timeout)

    def data_of(self, cid):
        with self.cond:
            return b"".join(m[2] for m in self.messages if m[0] == CHANNEL_DATA and m[1] == cid)

    def _record(self, message):
        with self.cond:
            self.messages.append(message)
            self.cond.notify_all()


class TunnelPeer:
    """The peer. Options:
    version: the 3 bytes it sends; version_gate: a threading.Event it waits
    for before it sends them (it always reads the client's version first);
    cert: "own" or "ca" (a leaf of a CA with 127.0.0.1 and localhost as
    names); trust: client certificate PEM it requires; allow: ports its
    firewall lets the client dial;
    auto_dial: answer dial requests (else the test does); hang: accept TCP and
    never answer the handshake; handshake_gate: a threading.Event it waits for
    before it answers the handshake; send_first: bytes sent right after the
    version.
    """

    def __init__(self, trust=None, version=b"\x01\x00\x02", version_gate=None, cert="own", allow=(),
                 auto_dial=True, hang=False, handshake_gate=None, send_first=b""):
        self.version = version
        self.version_gate = version_gate
        self.allow = set(allow)
        self.auto_dial = auto_dial
        self.hang = hang
        self.handshake_gate = handshake_gate
        self.send_first = send_first
        self.connections = []
        self._cond = threading.Condition()
        if cert == "ca":
            _, self.ca_pem, ca_key, ca_cert = make_cert("tunnel test CA", ca=True)
            self.key_pem, self.cert_pem, _, _ = make_cert("localhost", issuer=(ca_key, ca_cert),
                                                          hosts=("127.0.0.1", "localhost"))
            self.trust_pem = self.ca_pem
        else:
            self.key_pem, self.cert_pem, _, _ = make_cert("tunnel peer", ca=True)
            self.trust_pem = self.cert_pem
        self.client_trust = trust
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self._server = self.call(self._start())
        self.port = self._server.sockets[0].getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port

    def set_trust(self, pem):
        self.client_trust = pem

    def call(self, coro, timeout=60):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def call_soon(self, fn):
        self._loop.call_soon_threadsafe(fn)

    def stop(self):
        async def shut():
            self._server.close()
            for c in self.connections:
                if c.writer:
                    c.writer.transport.abort()
                for _, w in c.dialled.values():
                    w.transport.abort()
        self.call(shut())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        if hasattr(self, "_pair"):
            shutil.rmtree(os.path.dirname(self._pair[0]), ignore_errors=True)

    def wait_connection(self, index=0, timeout=60):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("peer: no connection %d" % index)
                self._cond.wait(left)
            return self.connections[index]

    def _context(self, conn):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self._write_pair())
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(cadata=self.client_trust.decode() if isinstance(self.client_trust, bytes)
                                  else self.client_trust)

        def on_sni(sslobj, name, _ctx):
            conn.hello_at = time.monotonic()
            conn.sni = name
        ctx.sni_callback = on_sni
        return ctx

    def _write_pair(self):
        if not hasattr(self, "_pair"):
            import tempfile
            d = tempfile.mkdtemp(prefix="tunnel-peer-")
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            with open(cert, "wb") as f:
                f.write(self.cert_pem)
            with open(key, "wb") as f:
                f.write(self.key_pem)
            self._pair = (cert, key)
        return self._pair

    async def _start(self):
        return await asyncio.start_server(self._handle, "127.0.0.1", 0)

    async def _handle(self, reader, writer):
        conn = Connection(self)
        conn.reader, conn.writer = reader, writer
        conn.tcp = writer.transport
        with self._cond:
            self.connections.append(conn)
            self._cond.notify_all()
        try:
            if self.hang:
                await reader.read()  # never answers; ends when the client closes
                return
            if self.handshake_gate is not None:
                # Unread, the client's hello waits in the kernel until the
                # handshake starts (which reads on).
                writer.transport.pause_reading()
                while not self.handshake_gate.is_set():
                    await asyncio.sleep(0.01)
            try:
                await writer.start_tls(self._context(conn))
            except (ssl.SSLError, ConnectionError, OSError) as e:
                conn.handshake_error = str(e)
                writer.transport.abort()
                return
            ssl_obj = writer.get_extra_info("ssl_object")
            conn.client_cert = ssl_obj.getpeercert(binary_form=True)
            conn.version = await reader.readexactly(3)
            while self.version_gate is not None and not self.version_gate.is_set():
                await asyncio.sleep(0.01)
            writer.write(self.version + self.send_first)
            await writer.drain()
            conn.ready.set()
            await self._read_messages(conn)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            conn.closed.set()
            with conn.cond:
                conn.cond.notify_all()

    async def _read_messages(self, conn):
        reader = conn.reader
        while True:
            await conn.reading.wait()
            t = (await reader.readexactly(1))[0]
            conn.raw += bytes([t])
            body = await reader.readexactly(HEADER_SIZES.get(t, 0))
            conn.raw += body
            if t == DIAL_REQUEST:
                cid, port, timeout = struct.unpack(">IHI", body)
                conn._record((t, cid, (port, timeout)))
                if self.auto_dial:
                    await self._dial(conn, cid, port)
            elif t == CHANNEL_DATA:
                _, cid, n = struct.unpack(">BIH", body)
                payload = await reader.readexactly(n)
                conn.raw += payload
                conn._record((t, cid, payload))
                if cid in conn.dialled:
                    w = conn.dialled[cid][1]
                    w.write(payload)
                    await w.drain()
            elif t == CHANNEL_CLOSED:
                cid, = struct.unpack(">I", body)
                conn._record((t, cid, None))
                if cid in conn.dialled:
                    conn.dialled[cid][1].write_eof()
            elif t == TUNNEL_CLOSING:
                conn._record((t, None, None))
                conn.writer.close()
                return
            elif t in HEADER_SIZES:
                cid, = struct.unpack(">I", body)
                conn._record((t, cid, None))
            else:
                conn._record((t, None, None))

    async def _dial(self, conn, cid, port):
        if port not in self.allow:
            conn.writer.write(frame(DIAL_FAILURE, cid))
            return
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            conn.writer.write(frame(DIAL_FAILURE, cid))
            return
        conn.dialled[cid] = (r, w)
        conn.writer.write(frame(DIAL_SUCCESS, cid))

        async def pump():
            try:
                while True:
                    data = await r.read(32768)
                    if not data:
                        break
                    conn.writer.write(frame(CHANNEL_DATA, cid, data))
                    await conn.writer.drain()
                conn.writer.write(frame(CHANNEL_CLOSED, cid))
            except (ConnectionError, OSError):
                pass
        asyncio.ensure_future(pump())
