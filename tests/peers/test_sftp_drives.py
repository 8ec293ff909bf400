"""Copies between an SFTP drive and the vault over the secure channel: a
real sshd mounted as a read-write storage drive of the agent test program,
the fake backend's vault behind it."""
import asyncio
import base64
import json
import os
import ssl
import subprocess
import urllib.request

import msgpack
import pytest

import services_server
from agent_peer import CHUNK_CLOSE, CHUNK_DATA, CHUNK_OPEN, REPLY_TAG, STREAM_TAG, Peer, pem_of
from services_server import OWNER

FAKE_SSHD = os.environ.get("FAKE_SSHD", "")
FAKE_BACKEND = os.environ.get("FAKE_BACKEND", "")
CHUNK = 65536


class Child:
    """A helper program that prints one JSON line and ends when its input closes."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.info = json.loads(self.proc.stdout.readline().decode() or "{}")

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Backend:
    def __init__(self, child):
        self.child = child
        self.tls = ssl.create_default_context(cafile=child.info["ca_file"])

    def control(self, method, path, doc=None):
        body = json.dumps(doc).encode() if doc is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.child.info['control']}{path}", data=body,
                                     method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"null")

    def get(self, path, session):
        req = urllib.request.Request(f"https://127.0.0.1:{self.child.info['https']}{path}",
                                     headers={"Cookie": f"MV_AUTH={session}"})
        with urllib.request.urlopen(req, timeout=60, context=self.tls) as r:
            return json.loads(r.read())


@pytest.fixture
def setup(tmp_path, monkeypatch):
    if not (services_server.SERVER and FAKE_SSHD and FAKE_BACKEND):
        pytest.skip("AGENT_SERVICES_SERVER, FAKE_SSHD and FAKE_BACKEND are needed")
    sshd = Child([FAKE_SSHD])
    if "error" in sshd.info or "port" not in sshd.info:
        sshd.stop()
        pytest.skip(f"no sshd: {sshd.info.get('error')}")
    (tmp_path / "backend").mkdir()
    backend = Backend(Child(["/usr/bin/python3", FAKE_BACKEND, "--workdir", str(tmp_path / "backend")]))
    server = None
    try:
        backend.control("POST", "/vault/config", {"chunk_size": CHUNK})
        session = backend.control("POST", "/sessions", {"userID": "u-owner", "ownerID": "u-owner"})["id"]
        root_dir = backend.get("/directories", session)["id"]

        drive = os.path.join(sshd.info["home"], "drive")
        uid = sshd.info["uid"]
        files = {"docs/a.txt": os.urandom(3 * CHUNK + 11), "docs/sub/b.bin": os.urandom(CHUNK), "docs/empty": b""}
        for rel, body in files.items():
            path = os.path.join(drive, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body)
        for folder, dirs, names in os.walk(drive):
            for n in [folder] + [os.path.join(folder, x) for x in dirs + names]:
                os.chown(n, uid, uid)

        drive_file = tmp_path / "sftp.json"
        drive_file.write_text(json.dumps({"id": "sftp1", "host": "127.0.0.1", "port": sshd.info["port"],
                                    "user": sshd.info["user"], "password": sshd.info["password"], "root": drive,
                                    "known_hosts": str(tmp_path / "known_hosts")}))
        monkeypatch.setenv("SSL_CERT_FILE", backend.child.info["ca_file"])
        (tmp_path / "agent").mkdir()
        server = services_server.start(tmp_path / "agent", [
            "--iterations", "2", "--backend", f"127.0.0.1:{backend.child.info['https']}", "--sftp-drive", str(drive_file)])
        yield {"server": server, "backend": backend, "session": session, "root": root_dir, "drive": drive,
               "files": files}
    finally:
        if server:
            server.stop()
        backend.child.stop()
        sshd.stop()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def call_with_chunks(server, rid, type_, value):
    """(isError, reply value, chunks of the request's streams in arrival order before the reply)."""
    peer = await Peer.connect(server.url, OWNER, server.keys["owner"], server.key)
    await peer.request(rid, type_, value)
    chunks = []
    while True:
        tag, record = await peer.recv_frame()
        if tag == REPLY_TAG and record["rid"] == rid:
            await peer.close()
            return record["isError"], msgpack.unpackb(record["payload"], raw=False), chunks
        if tag == STREAM_TAG and record["i"] == rid:
            chunks.append(record)


def messages(chunks):
    return [msgpack.unpackb(c["c"], raw=False) for c in chunks if c["s"] == CHUNK_DATA]


def vault_files(backend, dir_id, prefix=""):
    """{relative path: file ID} of the vault tree under dir_id, tags taken off file names."""
    dirs = backend.control("GET", "/vault/dirs")
    out = {}
    for name, entry in dirs[dir_id]["entries"].items():
        if entry["type"] == "Directory":
            out.update(vault_files(backend, entry["id"], prefix + name + "/"))
        else:
            out[prefix + name[:-9]] = entry["id"]
            assert name[-9] == "%", name
    return out


def plain(backend, file_id, private_key_pem):
    key = backend.control("POST", "/vault/unwrap", {"file": file_id, "owner": "u-owner",
                                                    "private_key_pem": private_key_pem})["key_hex"]
    info = backend.control("GET", f"/vault/files/{file_id}")
    out = b""
    for n in range(len(info["chunks"])):
        d = backend.control("POST", "/vault/decrypt", {"file": file_id, "chunk": n, "key_hex": key})
        out += base64.b64decode(d["plain_b64"])
    return out, bytes.fromhex(key)


def test_upload_then_download_back_through_the_sftp_drive(setup):
    server, backend = setup["server"], setup["backend"]
    is_error, reply, chunks = run(call_with_chunks(server, 11, "fs:upload", {
        "driveID": "sftp1", "paths": ["docs"], "names": [""], "project": "", "session": setup["session"],
        "parentID": setup["root"]}))
    assert not is_error, reply

    # The request's stream and one per file: each opened before its
    # messages, every one closed before the reply.
    statuses = [c["s"] for c in chunks]
    assert statuses[0] == CHUNK_OPEN
    assert statuses.count(CHUNK_OPEN) == 1 + len(setup["files"])
    assert statuses.count(CHUNK_CLOSE) == statuses.count(CHUNK_OPEN)
    depth = 0
    for s in statuses:
        depth += (s == CHUNK_OPEN) - (s == CHUNK_CLOSE)
        assert depth >= 0 and (depth > 0 or s == CHUNK_CLOSE)
    assert statuses[-1] == CHUNK_CLOSE
    sent = messages(chunks)
    total = sum(len(b) for b in setup["files"].values())
    assert sent[0] == {"type": "stats", "totalBytes": total, "totalFiles": 3, "totalDirs": 2}
    overall = [m for m in sent if "transferredFiles" in m]
    assert overall[-1]["transferredFiles"] == 3 and overall[-1]["transferredBytes"] == total

    owner_pem = pem_of(server.keys["owner"]).decode()
    ids = vault_files(backend, setup["root"])
    assert sorted(ids) == sorted(setup["files"])
    content, key = plain(backend, ids["docs/a.txt"], owner_pem)
    assert content == setup["files"]["docs/a.txt"]

    down = {"driveID": "sftp1", "path": "docs/sub", "name": "copy.txt", "morvaneFileID": ids["docs/a.txt"],
            "session": setup["session"], "key": key, "overwrite": False}
    is_error, reply, chunks = run(call_with_chunks(server, 12, "fs:download_file", down))
    assert not is_error, reply
    assert reply["bytesTotal"] == reply["bytesTransferred"] == len(content)
    assert reply["chunksTransferred"] == 4 and reply["progress"] == 1.0
    statuses = [c["s"] for c in chunks]
    assert statuses[0] == CHUNK_OPEN and statuses[-1] == CHUNK_CLOSE
    assert set(statuses[1:-1]) == {CHUNK_DATA}
    assert messages(chunks)[-1]["bytesTransferred"] == len(content)
    with open(os.path.join(setup["drive"], "docs/sub/copy.txt"), "rb") as f:
        assert f.read() == content
    assert sorted(os.listdir(os.path.join(setup["drive"], "docs/sub"))) == ["b.bin", "copy.txt"]

    is_error, reply, chunks = run(call_with_chunks(server, 13, "fs:download_file", down))
    assert is_error and reply["code"] == "file-exists", reply
    assert chunks == []
