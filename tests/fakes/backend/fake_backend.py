#!/usr/bin/python3
"""Fake platform backend for the tests.

Serves the backend's REST API over HTTP and HTTPS (a test CA made at start),
records every request, answers scripted rules per route, verifies the
challenge-response login (RSA-PSS), and offers a small control API on a
separate loopback port. A CONNECT proxy is included for proxy tests.

The first line on standard output is a JSON object with the ports and the
CA file; the program ends when its standard input closes or on
POST /shutdown of the control API. See README.md.
"""

import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import re
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import uuid

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import NameOID
import ipaddress

import fake_vault


def now_ms():
    return int(time.time() * 1000)


# ---------------------------------------------------------------- test PKI

def make_pki(workdir):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fake Backend Test CA")])
    start = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
          .public_key(key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(key, hashes.SHA256()))
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(name).public_key(leaf_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                x509.IPAddress(ipaddress.ip_address("::1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(key, hashes.SHA256()))
    ca_file = os.path.join(workdir, "ca.pem")
    cert_file = os.path.join(workdir, "server.pem")
    key_file = os.path.join(workdir, "server.key")
    with open(ca_file, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(cert_file, "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return ca_file, cert_file, key_file


# ---------------------------------------------------------------- state

class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.reset()

    def reset(self):
        self.records = []
        self.rules = []          # newest first
        self.users = {}          # email -> {"key": public key, "extra_factors": n, "id": ...}
        self.vms = {}            # vm id -> {"key": public key}
        self.challenges = {}     # chall id -> {"kind", "subject", "token"}
        self.sessions = {}       # session id -> SessionInfo dict
        self.vault = fake_vault.Vault()
        self.counters = {"logins": 0, "vm_logins": 0, "login_failures": 0}
        self.config = {
            "session_ttl_ms": 3600 * 1000,
            "cookie_name": "MV_AUTH",
            "default": {"status": 404, "json": {"error": "not-found", "message": "no such route"}},
            "launch_settings": {},
            "login_delay_ms": 0,
            "generic": False,
            "ws_mode": "accept",
            "text_reply": "",
            "sftp_allowed": True,
            "proxy_registration": {"address": {"host": "127.0.0.1", "port": 0}, "expires": 0},
        }


STATE = State()


def error_body(code, message):
    return {"error": code, "message": message}


def new_session(owner_type, owner_id, user_id):
    sid = uuid.uuid4().hex
    created = now_ms()
    info = {
        "id": sid, "userID": user_id, "ownerID": owner_id, "ownerType": owner_type,
        "machineID": "", "created": created,
        "expires": created + int(STATE.config["session_ttl_ms"]),
        "actions": [], "singleUse": False, "refreshable": True, "mailboxID": "", "projects": [],
    }
    STATE.sessions[sid] = info
    return info


# ---------------------------------------------------------------- WebSocket (server side, minimal)

def ws_accept_key(key):
    return base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()


def ws_read_frame(rfile):
    head = rfile.read(2)
    if len(head) < 2:
        return None, None
    opcode = head[0] & 0x0F
    masked = head[1] & 0x80
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", rfile.read(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", rfile.read(8))[0]
    mask = rfile.read(4) if masked else b"\0\0\0\0"
    data = bytearray(rfile.read(length))
    for i in range(len(data)):
        data[i] ^= mask[i % 4]
    return opcode, bytes(data)


def ws_frame(opcode, data):
    head = bytes([0x80 | opcode])
    n = len(data)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + data


# ---------------------------------------------------------------- generic mode

# The endpoint families with the shape of their canned reply: none (200, no
# body), object ({}), list ([]), map ({}), string (""), text (the configured
# "text_reply"), proxy (the configured "proxy_registration"), sftp (200 when
# "sftp_allowed", else 403) and ws (the WebSocket mode "ws_mode"). A {name}
# matches one raw path segment, empty included; the first match wins, so
# fixed segments come before the parameters they look like.
GENERIC_ROUTES_TEXT = """
GET /sftp/external/can sftp
GET /sftp/external list
POST /sftp/external object
PATCH /sftp/external/{id} object
DELETE /sftp/external/{id} none
POST /batch/requeue/{job} none
POST /batch/complete none
POST /batch/stop none
POST /batch/global/raw string
GET /batch/global/partitions/access list
GET /batch/global/shareinfo list
GET /batch/global/nodes list
GET /batch/global/nodes/{node} list
GET /batch/global/jobs/{job} list
POST /batch/global/jobs/{job}/stop none
DELETE /batch/global/jobs/{job} none
GET /batch list
POST /batch/{job} none
PUT /batch/{job} none
POST /batch/{job}/complete none
POST /batch/{job}/preregister none
POST /batch/{job}/stop none
DELETE /vm/external/{vm} none
GET /vm/external list
POST /vm/internal/register object
GET /vm/internal/receive/{id} object
GET /vm/internal/ws/{id} ws
GET /vm/ws/{vm} ws
GET /updates/ws/vm ws
GET /updates/ws/host/{host} ws
POST /vm/machines/log none
POST /vm/machines/internal/system-info/{vm} object
GET /vm/machines/service/{service}/dumpxml text
POST /vm/upload/{type} object
GET /vm/upload/{type}/{hash} object
POST /vm/upload/{type}/{hash} none
PUT /vm/upload/{type}/{hash}/{index} none
GET /vm/bricks list
POST /vm/bricks object
GET /vm/bricks/{brick} object
PATCH /vm/bricks/{brick} object
DELETE /vm/bricks/{brick} none
GET /vm/machines list
POST /vm/machines object
GET /vm/machines/{vm} object
DELETE /vm/machines/{vm} none
GET /vm/machines/{vm}/params object
GET /vm/machines/{vm}/verify object
POST /vm/machines/{vm}/authorize-users object
POST /vm/machines/{vm}/deauthorize-users object
GET /vm/machines/{vm}/log list
POST /vm/machines/{vm}/change-project object
GET /vm/machines/{vm}/dumpxml text
POST /vm/machines/{vm}/proxy proxy
POST /vm/machines/{vm}/drives object
DELETE /vm/machines/{vm}/drives/{drive} none
GET /vm/waiting-list map
GET /vm/usage/team map
GET /vm/drives list
POST /vm/drives object
GET /vm/drives/limits object
GET /vm/drives/limits/all-realms list
POST /vm/drives/import object
GET /vm/drives/{drive} object
PUT /vm/drives/{drive} object
DELETE /vm/drives/{drive} none
GET /vm/drives/{drive}/keys list
POST /vm/drives/{drive}/keys object
GET /vm/drives/{drive}/key object
DELETE /vm/drives/{drive}/keys/{key} none
POST /vm/drives/{drive}/heighten-project object
POST /vm/drives/{drive}/lessen-project object
POST /vm/drives/{drive}/set-project object
POST /vm/drives/{drive}/owner object
POST /vm/drives/{drive}/commit object
GET /vm/drives/{drive}/backing-chain list
PATCH /vm/drives/{drive}/transfer object
GET /vm/transfers list
DELETE /vm/transfers/{transfer} none
GET /vm/configs list
POST /vm/configs object
GET /vm/configs/{config} object
PATCH /vm/configs/{config} object
DELETE /vm/configs/{config} none
POST /vm/configs/{config}/stop none
POST /vm/configs/{config}/run object
POST /vm/configs/{config}/slurm_accounts object
PATCH /vm/configs/{config}/slurm_accounts object
DELETE /vm/configs/{config}/slurm_accounts none
GET /vm/accounts list
PUT /vm/accounts object
GET /vm/accounts/{id} object
GET /vm/devices list
POST /vm/devices object
GET /vm/devices/{id} object
PATCH /vm/devices/{id} object
DELETE /vm/devices/{id} none
GET /vm/isos list
POST /vm/isos object
GET /vm/isos/{id} object
PATCH /vm/isos/{id} object
DELETE /vm/isos/{id} none
GET /vm/licensing-servers/reapply none
GET /vm/licensing-servers list
POST /vm/licensing-servers object
DELETE /vm/licensing-servers/{id} none
GET /vm/nfs list
POST /vm/nfs object
GET /vm/nfs/{id} object
PATCH /vm/nfs/{id} object
DELETE /vm/nfs/{id} none
GET /vm/service list
POST /vm/service object
POST /vm/service/{service}/isos/{iso} object
GET /vm/service/{service}/{action} none
GET /vm/service/{id} object
PATCH /vm/service/{id} object
DELETE /vm/service/{id} none
GET /vm/hardware-profiles list
GET /vm/cost-functions list
GET /vm/realms list
GET /vm/realms/{realm}/config text
GET /vm/realms/{realm}/vm-controllers map
GET /vm/realms/{realm}/refresh none
GET /vm/realms/{realm}/status map
GET /vm/realms/{realm}/active-machines none
GET /vm/realms/{realm}/drive-fix none
GET /vm/realms/{realm}/raw-images list
GET /vm/realms/{realm}/libvirt/nodes map
GET /vm/realms/{realm}/libvirt/pools list
POST /vm/realms/{realm}/libvirt/pools object
GET /vm/realms/{realm}/libvirt/pools/{id} object
PUT /vm/realms/{realm}/libvirt/pools/{id} object
DELETE /vm/realms/{realm}/libvirt/pools/{id} none
GET /vm/realms/{realm}/libvirt/hosts/allocate/{brick} list
GET /vm/realms/{realm}/libvirt/hosts/{host}/shutdown-vms none
GET /vm/realms/{realm}/libvirt/hosts list
POST /vm/realms/{realm}/libvirt/hosts object
PATCH /vm/realms/{realm}/libvirt/hosts/{id} object
DELETE /vm/realms/{realm}/libvirt/hosts/{id} none
GET /vm/realms/{realm}/nutanix/hardware-profiles/list list
POST /vm/realms/{realm}/nutanix/hardware-profiles object
PUT /vm/realms/{realm}/nutanix/hardware-profiles/{id} object
DELETE /vm/realms/{realm}/nutanix/hardware-profiles/{id} none
GET /vm/realms/{realm}/images list
POST /vm/realms/{realm}/images object
POST /vm/realms/{realm}/images/{image}/clone object
PATCH /vm/realms/{realm}/images/{id} object
DELETE /vm/realms/{realm}/images/{id} none
"""


def parse_generic_routes(text):
    routes = []
    for line in text.strip().splitlines():
        method, template, kind = line.split()
        pattern = "^" + "/".join("[^/]*" if seg.startswith("{") else re.escape(seg)
                                 for seg in template.split("/")) + "$"
        routes.append((method, re.compile(pattern), kind))
    return routes


GENERIC_ROUTES = parse_generic_routes(GENERIC_ROUTES_TEXT)


def generic_reply(method, path):
    """The canned reply of an endpoint family's route, or None."""
    for m, pattern, kind in GENERIC_ROUTES:
        if m == method and pattern.match(path):
            break
    else:
        return None
    config = STATE.config
    if kind == "none":
        return {"status": 200}
    if kind in ("object", "map"):
        return {"status": 200, "json": {}}
    if kind == "list":
        return {"status": 200, "json": []}
    if kind == "string":
        return {"status": 200, "json": ""}
    if kind == "text":
        return {"status": 200, "body": config["text_reply"]}
    if kind == "proxy":
        return {"status": 200, "json": config["proxy_registration"]}
    if kind == "sftp":
        if config["sftp_allowed"]:
            return {"status": 200}
        return {"status": 403, "json": error_body("forbidden", "sftp server not allowed")}
    # ws: accept (echo), refuse (403 with an error document) or hang.
    mode = config["ws_mode"]
    if mode == "accept":
        return {"status": 400, "websocket": "echo", "json": error_body("bad-request", "not a websocket")}
    if mode == "hang":
        return {"hang": True}
    return {"status": 403, "json": error_body("forbidden", "websocket refused")}


# ---------------------------------------------------------------- data servers

class DataHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeBackend/1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def _dispatch(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        record = {
            "server": self.server.kind, "method": self.command, "target": self.path,
            "path": path, "query": query, "headers": [[k, v] for k, v in self.headers.items()],
            "cookie": self.headers.get("Cookie", ""), "body": base64.b64encode(body).decode(),
            "time": time.monotonic(),
        }
        with STATE.lock:
            record["seq"] = len(STATE.records)
            STATE.records.append(record)
            response = self._scripted(path)
            chunk = STATE.vault.is_chunk(path)
            if chunk:
                STATE.vault.enter()
        try:
            if response is not None and response.get("pass"):
                # A scripted step that lets the built-in answer, after its delay.
                if response.get("delay_ms"):
                    time.sleep(response["delay_ms"] / 1000.0)
                response = None
            if response is None:
                response = self._builtin(path, query, body)
            self._answer(response)
        finally:
            if chunk:
                with STATE.lock:
                    STATE.vault.leave()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _dispatch

    def _scripted(self, path):
        for rule in STATE.rules:
            if rule.get("method", "*") not in ("*", self.command):
                continue
            if "path" in rule and rule["path"] != path:
                continue
            if "prefix" in rule and not path.startswith(rule["prefix"]):
                continue
            responses = rule["responses"]
            i = rule.setdefault("hits", 0)
            rule["hits"] = i + 1
            if i >= len(responses) and not rule.get("repeat_last", True):
                continue
            return dict(responses[min(i, len(responses) - 1)])
        return None

    # Built-in behaviour: reachability, launch settings and the login.
    def _builtin(self, path, query, body):
        try:
            doc = json.loads(body) if body else {}
        except ValueError:
            doc = {}
        with STATE.lock:
            sid = self._session_cookie()
            user = STATE.sessions[sid]["userID"] if sid in STATE.sessions else ""
            vault = STATE.vault.handle(self.command, path, self.headers, body, doc if isinstance(doc, dict) else {},
                                       user, STATE.users)
            if vault is not None:
                return vault
            if path == "/info" and self.command == "GET":
                return {"status": 200, "json": {"version": "fake"}}
            if path == "/info/deployment" and self.command == "GET":
                return {"status": 200, "json": STATE.config["launch_settings"]}
            if path in ("/session/new", "/session/new/vm") and self.command == "POST":
                vm = path.endswith("/vm")
                subject = doc.get("vmID") if vm else doc.get("userEmail")
                known = STATE.vms if vm else STATE.users
                if subject not in known:
                    return {"status": 404, "json": error_body("not-found", "unknown " + ("vm" if vm else "user"))}
                token = os.urandom(32)
                cid = uuid.uuid4().hex
                STATE.challenges[cid] = {"vm": vm, "subject": subject, "token": token}
                return {"status": 200, "json": {
                    "challID": cid, "serverToken": base64.b64encode(token).decode(),
                    "extraFactors": known[subject].get("extra_factors", 0),
                    "supportedFactors": known[subject].get("factors", [])}}
            if path in ("/session/response", "/session/response/vm") and self.command == "POST":
                delay = STATE.config["login_delay_ms"]
                if delay:
                    STATE.lock.release()
                    try:
                        time.sleep(delay / 1000.0)
                    finally:
                        STATE.lock.acquire()
                return self._login(path.endswith("/vm"), doc)
            if path == "/session" and self.command == "GET":
                sid = self._session_cookie()
                if sid not in STATE.sessions:
                    return {"status": 401, "json": error_body("unauthorized", "no session")}
                return {"status": 200, "json": STATE.sessions[sid]}
            if STATE.config["generic"]:
                reply = generic_reply(self.command, path)
                if reply is not None:
                    return reply
            return dict(STATE.config["default"])

    def _session_cookie(self):
        name = STATE.config["cookie_name"]
        for part in self.headers.get("Cookie", "").split(";"):
            k, _, v = part.strip().partition("=")
            if k == name:
                return v
        return None

    def _login(self, vm, doc):
        chall = STATE.challenges.pop(doc.get("challID", ""), None)
        if chall is None or chall["vm"] != vm:
            STATE.counters["login_failures"] += 1
            return {"status": 401, "json": error_body("bad-challenge", "unknown challenge")}
        try:
            server_token = base64.b64decode(doc.get("serverToken", ""), validate=True)
            client_token = base64.b64decode(doc.get("clientToken", ""), validate=True)
            signature = base64.b64decode(doc.get("signature", ""), validate=True)
        except ValueError:
            STATE.counters["login_failures"] += 1
            return {"status": 400, "json": error_body("bad-request", "bad base64")}
        if server_token != chall["token"]:
            STATE.counters["login_failures"] += 1
            return {"status": 401, "json": error_body("bad-challenge", "server token mismatch")}
        known = STATE.vms if vm else STATE.users
        key = known[chall["subject"]]["key"]
        try:
            # The signed message is the server token then the client token,
            # hashed once by the PSS scheme itself.
            key.verify(signature, server_token + client_token,
                       padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=int(doc.get("saltLen", 0))),
                       hashes.SHA256())
        except (InvalidSignature, ValueError):
            STATE.counters["login_failures"] += 1
            return {"status": 401, "json": error_body("bad-signature", "signature does not verify")}
        if vm:
            STATE.counters["vm_logins"] += 1
            info = new_session("VM", chall["subject"], "")
            return {"status": 200, "json": {"sessionInfo": info, "vm": {"id": chall["subject"]}, "escrowRequired": False}}
        STATE.counters["logins"] += 1
        user = known[chall["subject"]]
        info = new_session("User", user["id"], user["id"])
        return {"status": 200, "json": {"sessionInfo": info,
                                        "user": {"id": user["id"], "email": chall["subject"]},
                                        "escrowRequired": False}}

    def _answer(self, r):
        if r.get("delay_ms"):
            time.sleep(r["delay_ms"] / 1000.0)
        if r.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        if r.get("hang"):
            self._hang()
            return
        if r.get("websocket") == "echo" and self.headers.get("Upgrade", "").lower() == "websocket":
            self._websocket_echo()
            return
        if "stream" in r:
            self._stream(int(r.get("status", 200)), r["stream"])
            return
        if "json" in r:
            payload = json.dumps(r["json"]).encode()
            ctype = "application/json; charset=utf-8"
        elif "body_b64" in r:
            payload = base64.b64decode(r["body_b64"])
            ctype = "application/octet-stream"
        else:
            payload = r.get("body", "").encode()
            ctype = "text/plain; charset=utf-8"
        self.send_response(int(r.get("status", 200)))
        headers = r.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        names = {k.lower() for k, _ in headers}
        if "content-type" not in names:
            self.send_header("Content-Type", ctype)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    def _stream(self, status, spec):
        # A body written piece by piece, as a peer that misbehaves sends it:
        # the bytes of "b64", or "bytes" in all (-1: without end) of "fill",
        # "piece" bytes at a time,
        # "piece_delay_ms" between pieces, "chunked" framing (else a
        # Content-Length of "declared", default "bytes"), and after
        # "stall_after" bytes silence, or after "close_after" bytes the end
        # of the connection.
        content = base64.b64decode(spec["b64"]) if "b64" in spec else None
        total = len(content) if content is not None else int(spec.get("bytes", -1))
        size = int(spec.get("piece", 65536))
        piece = bytes([int(spec.get("fill", 0x41))]) * size
        chunked = bool(spec.get("chunked", total < 0))
        stop_at = spec.get("stall_after", spec.get("close_after"))
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(int(spec.get("declared", total))))
        self.end_headers()
        self.wfile.flush()
        sent = 0
        while (total < 0 or sent < total) and not STATE.stopping.is_set():
            if stop_at is not None and sent >= stop_at:
                break
            n = len(piece) if total < 0 else min(len(piece), total - sent)
            if stop_at is not None:
                n = min(n, stop_at - sent)
            data = content[sent:sent + n] if content is not None else piece[:n]
            self.wfile.write(b"%x\r\n%s\r\n" % (n, data) if chunked else data)
            self.wfile.flush()
            sent += n
            if spec.get("piece_delay_ms"):
                time.sleep(spec["piece_delay_ms"] / 1000.0)
        if "stall_after" in spec:
            self._hang()
        elif "close_after" in spec:
            self.close_connection = True
        elif chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def _hang(self):
        # Answer nothing until the client goes away or the fake stops.
        self.close_connection = True
        sock = self.connection
        while not STATE.stopping.is_set():
            try:
                ready, _, _ = select.select([sock], [], [], 0.05)
                if ready and not sock.recv(4096):
                    return
            except (OSError, ValueError, ssl.SSLError):
                return

    def _websocket_echo(self):
        self.send_response(101, "Switching Protocols")
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", ws_accept_key(self.headers.get("Sec-WebSocket-Key", "")))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            opcode, data = ws_read_frame(self.rfile)
            if opcode is None:
                return
            if opcode == 8:
                self.wfile.write(ws_frame(8, data[:2]))
                self.wfile.flush()
                return
            if opcode == 9:
                self.wfile.write(ws_frame(10, data))
            elif opcode in (1, 2):
                self.wfile.write(ws_frame(opcode, data))
            self.wfile.flush()


class DataServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, kind, tls_context=None):
        self.kind = kind
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), DataHandler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls_context is not None:
            sock = self.tls_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        pass


# ---------------------------------------------------------------- CONNECT proxy

class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        line = head.split(b"\r\n")[0].decode("latin-1")
        parts = line.split(" ")
        with STATE.lock:
            STATE.records.append({"seq": len(STATE.records), "server": "proxy", "method": parts[0],
                                  "target": parts[1] if len(parts) > 1 else "", "path": "", "query": "",
                                  "headers": [], "cookie": "", "body": ""})
        if parts[0] != "CONNECT" or len(parts) < 2:
            sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = parts[1].rpartition(":")
        host = host.strip("[]")
        if host not in ("127.0.0.1", "localhost", "::1"):
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)))
        except OSError:
            sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        pair = [sock, upstream]
        try:
            while not STATE.stopping.is_set():
                ready, _, _ = select.select(pair, [], [], 0.1)
                for s in ready:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    (upstream if s is sock else sock).sendall(chunk)
        except OSError:
            return
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


# ---------------------------------------------------------------- control API

def load_public_key(pem):
    return serialization.load_pem_public_key(pem.encode())


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, doc):
        payload = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_GET(self):
        with STATE.lock:
            if self.path == "/requests":
                return self._reply(200, STATE.records)
            if self.path == "/stats":
                return self._reply(200, STATE.counters)
            if self.path == "/rules":
                return self._reply(200, STATE.rules)
            if self.path.startswith("/vault/"):
                answer = STATE.vault.control("GET", self.path, {})
                if answer is not None:
                    return self._reply(*answer)
        self._reply(404, {"error": "unknown control path"})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        doc = json.loads(self.rfile.read(length) or b"{}")
        with STATE.lock:
            if self.path == "/reset":
                STATE.reset()
                return self._reply(200, {})
            if self.path == "/rules":
                if "responses" not in doc:
                    doc = dict(doc, responses=[doc.pop("response", {"status": 200})])
                STATE.rules.insert(0, doc)
                return self._reply(200, {})
            if self.path == "/users":
                STATE.users[doc["email"]] = {"key": load_public_key(doc["public_key_pem"]),
                                             "id": doc.get("id", doc["email"]),
                                             "extra_factors": doc.get("extra_factors", 0),
                                             "factors": doc.get("factors", [])}
                return self._reply(200, {})
            if self.path == "/vms":
                STATE.vms[doc["id"]] = {"key": load_public_key(doc["public_key_pem"]),
                                        "extra_factors": doc.get("extra_factors", 0)}
                return self._reply(200, {})
            if self.path == "/sessions":
                info = new_session(doc.get("ownerType", "User"), doc.get("ownerID", ""), doc.get("userID", ""))
                if "expires" in doc:
                    info["expires"] = doc["expires"]
                return self._reply(200, info)
            if self.path == "/config":
                STATE.config.update(doc)
                return self._reply(200, {})
            if self.path.startswith("/vault/"):
                answer = STATE.vault.control("POST", self.path, doc)
                if answer is not None:
                    return self._reply(*answer)
            if self.path == "/shutdown":
                self._reply(200, {})
                threading.Thread(target=shutdown, daemon=True).start()
                return
        self._reply(404, {"error": "unknown control path"})


SERVERS = []


def shutdown():
    STATE.stopping.set()
    for s in SERVERS:
        s.shutdown()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    ca_file, cert_file, key_file = make_pki(args.workdir)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert_file, key_file)
    tls.set_alpn_protocols(["http/1.1"])
    http_server = DataServer("http")
    https_server = DataServer("https", tls)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    proxy = ProxyServer(("127.0.0.1", 0), ProxyHandler)
    SERVERS.extend([http_server, https_server, control, proxy])
    for s in SERVERS:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"http": http_server.server_address[1], "https": https_server.server_address[1],
                      "control": control.server_address[1], "proxy": proxy.server_address[1],
                      "ca_file": ca_file}), flush=True)
    # The owner holds our standard input; when it goes, so do we.
    sys.stdin.buffer.read()
    shutdown()


if __name__ == "__main__":
    main()
