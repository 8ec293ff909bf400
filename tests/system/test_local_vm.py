"""A launched application's local VM end to end: the real launcher under a
virtual X server, its deployment's backend the fake one over HTTPS, the set-up
and the agent socket on the launcher's port with the session key, the Python
peer of the secure channel, the window's bridge driven by the bundle's page,
and the stop of the application with a peer connected."""
import asyncio
import base64
import json
import os
import re
import signal
import time
import urllib.parse

import msgpack
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from conftest import http
from local_vm_support import (FakeBackend, ROOT_KEY, SIGNER, connect, install, launch, new_rsa_key,
                              sign_app, stop_app, vm_setup)
from test_launcher import browser_env, signed_in_url
from x11_windows import Display

pytestmark = pytest.mark.skipif(not (SIGNER and ROOT_KEY and os.path.exists(ROOT_KEY)),
                                reason="no signer or root key in this build")

OWNER = "owner-0001"
LATER = "later-0002"
CHUNK_DATA, CHUNK_CLOSE, CHUNK_OPEN = 1, 4, 8
REPLY_TAG, STREAM_TAG = 1, 2


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


@pytest.fixture
def backend(tmp_path):
    b = FakeBackend(tmp_path / "backend")
    yield b
    b.stop()


def run_app(launcher, backend, tmp_path, page="bridge_page.html"):
    """The launcher with the application of this page running; its session key."""
    home = tmp_path / "home"
    home.mkdir()
    env = dict(browser_env(tmp_path), SSL_CERT_FILE=backend.ca_file, HOME=str(home))
    env.pop("USERPROFILE", None)
    l = launcher(extra_env=env).start()
    l.wait_window()
    url = signed_in_url(l, tmp_path)
    secret = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)["secret"][0]
    install(l, secret, *sign_app(tmp_path, backend, page))
    launch(l, secret)
    return l, secret


@pytest.fixture
def app(launcher, backend, tmp_path):
    """The launcher with the bridge page's application running; its session key."""
    l, secret = run_app(launcher, backend, tmp_path)
    yield l, secret
    # In the sanitizer build a report would otherwise pass unseen.
    for report in ["runtime error:", "ERROR: AddressSanitizer"]:
        assert report not in l.output(), l.output()[-4000:]


def set_up(l, secret, user, key, host):
    status, body = vm_setup(l, secret, user, key, host)
    assert status == 200, (status, body, l.output()[-3000:])
    der = base64.b64decode(json.loads(body)["publicKeyDER"])
    server_key = serialization.load_der_public_key(der)
    assert isinstance(server_key, rsa.RSAPublicKey) and server_key.key_size == 2048
    return der, server_key


def error_of(answer):
    is_error, value = answer
    assert is_error, value
    return value["code"], value["message"]


def page_reports(l, since=0):
    """What the bundle's page reported, in order: (kind, value) pairs."""
    out = []
    for m in re.finditer(r"GET\t/zorurud/e2e/([a-z-]+)(?:/(\S*))?", l.output()[since:]):
        out.append((m.group(1), urllib.parse.unquote(m.group(2) or "")))
    return out


def bridge_replies(reports):
    """rid -> record of each reply the page received over the bridge."""
    out = {}
    for kind, value in reports:
        if kind == "reply":
            text = value + "=" * (-len(value) % 4)
            record = msgpack.unpackb(base64.b64decode(text), raw=False)
            out[record["rid"]] = record
    return out


def wait_for(predicate, what, l, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = predicate()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s:\n%s" % (what, l.output()[-4000:]))


def test_set_up_handshakes_and_one_request_per_service(app, tmp_path):
    l, secret = app
    owner_key, later_key = new_rsa_key(), new_rsa_key()
    der, server_key = set_up(l, secret, OWNER, owner_key, "127.0.0.1:9")
    # A later user's set-up needs no host and answers the same key.
    assert set_up(l, secret, LATER, later_key, "")[0] == der

    folder = tmp_path / "docs"
    folder.mkdir()
    for name in ["a.txt", "b.txt"]:
        (folder / name).write_text(name)

    async def go():
        owner = await connect(l, secret, OWNER, owner_key, server_key)
        later = await connect(l, secret, LATER, later_key, server_key)
        got = {
            "owner": await owner.call(1, "core:session_info"),
            "later": await later.call(1, "core:session_info"),
            "drives": await owner.call(2, "drives:list"),
        }
        home = next(d for d in got["drives"][1] if d.get("diskNum") == 1)
        got["fs"] = await owner.call(3, "fs:list_dir_elevated", {"driveID": home["id"], "path": str(folder)})
        # The handler tests a payload's drive first; no user lists them all.
        got["accessDirectories"] = await owner.call(4, "accessDirectories:list", {"driveID": home["id"], "path": ""})
        got["um"] = await later.call(2, "um:list")
        await owner.close()
        await later.close()
        return got
    got = run(go())
    assert got["owner"][1]["user"]["id"] == OWNER, got["owner"]
    assert got["later"][1]["user"]["id"] == LATER, got["later"]
    assert not got["fs"][0], got["fs"]
    assert sorted(e["name"] for e in got["fs"][1]) == ["a.txt", "b.txt"]
    assert not got["accessDirectories"][0], got["accessDirectories"]
    # The set-up made the home place of the computer's user.
    assert [d["name"] for d in got["accessDirectories"][1]] == ["Home"], got["accessDirectories"]
    # Set-up gives each user the launcher's bits, not the user service's.
    assert error_of(got["um"]) == ("permission-denied", "[permission-denied]: um:list: missing permission: {PermUsers}")


def test_upload_into_the_backend_vault(app, backend, tmp_path):
    l, secret = app
    owner_key = new_rsa_key()
    _, server_key = set_up(l, secret, OWNER, owner_key, backend.host)
    session = backend.control("POST", "/sessions", {"userID": OWNER, "ownerID": OWNER})["id"]
    root = backend.get("/directories", session)["id"]
    content = os.urandom(3 * (1 << 20) + 12345)  # several vault chunks
    source = tmp_path / "report.bin"
    source.write_bytes(content)

    async def go():
        peer = await connect(l, secret, OWNER, owner_key, server_key)
        drives = (await peer.call(1, "drives:list"))[1]
        home = next(d for d in drives if d.get("diskNum") == 1)
        await peer.request(2, "fs:upload_elevated", {"driveID": home["id"], "paths": [str(source)], "names": [""],
                                                     "project": "", "session": session, "parentID": root})
        # A request's streams carry its ID; each begins with an open chunk
        # (its unique name). The upload's own stream ends with a close; the
        # file's stream is left open. Read until the reply and that close.
        reply, chunks = None, []
        while reply is None or not any(c["s"] & CHUNK_CLOSE for c in chunks):
            tag, record = await peer.recv_frame()
            if tag == REPLY_TAG and record["rid"] == 2:
                reply = record["isError"], msgpack.unpackb(record["payload"], raw=False)
            elif tag == STREAM_TAG and record["i"] == 2:
                chunks.append(record)
        await peer.close()
        return reply, chunks
    reply, chunks = run(go())
    assert reply == (False, None), reply
    # One stream for the whole upload, one for the file.
    assert [c["s"] for c in chunks].count(CHUNK_OPEN) == 2, chunks
    assert [c["s"] for c in chunks].count(CHUNK_CLOSE) == 1, chunks
    data = [msgpack.unpackb(c["c"], raw=False) for c in chunks if c["s"] == CHUNK_DATA]
    overall = [d for d in data if d["type"] != "file"]
    assert overall[0] == {"type": "stats", "totalBytes": len(content), "totalFiles": 1, "totalDirs": 0}
    assert overall[-1] == {"type": "overall", "transferredBytes": len(content), "transferredFiles": 1}
    assert all(d["type"] == "overall" for d in overall[1:]), overall
    last = [d for d in data if d["type"] == "file"][-1]
    assert last == {"type": "file", "name": "report.bin", "totalBytes": len(content),
                    "transferredBytes": len(content)}, last

    # The stored chunks decrypt to the file with the key wrapped for the owner.
    entries = backend.control("GET", "/vault/dirs")[root]["entries"]
    (name, entry), = entries.items()
    assert re.fullmatch(r"report\.bin%[A-Za-z0-9_-]{8}", name), name
    key = next(k for k in backend.control("GET", "/vault/keys") if k["file"] == entry["id"])
    pem = owner_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()).decode()
    key_hex = backend.control("POST", "/vault/unwrap", {"file": entry["id"], "owner": key["owner"],
                                                        "private_key_pem": pem})["key_hex"]
    stored = backend.control("GET", "/vault/files/" + entry["id"])
    plain = b""
    for n in range(len(stored["chunks"])):
        answer = backend.control("POST", "/vault/decrypt", {"file": entry["id"], "chunk": n, "key_hex": key_hex})
        plain += base64.b64decode(answer["plain_b64"])
    assert plain == content


def test_stop_with_a_peer_connected(app, tmp_path):
    l, secret = app
    # Before the set-up the window's bound method finds no local VM.
    wait_for(lambda: ("handoff", "No VM server found") in page_reports(l), "the page's first hand-off", l)
    owner_key = new_rsa_key()
    first, server_key = set_up(l, secret, OWNER, owner_key, "127.0.0.1:9")
    # The page hands the window's bridge over once the VM exists and is answered.
    replies = wait_for(lambda: bridge_replies(page_reports(l)), "a reply over the bridge", l)
    record = next(iter(replies.values()))
    assert not record["isError"] and len(msgpack.unpackb(record["payload"], raw=False)) == 17, record

    async def go():
        peer = await connect(l, secret, OWNER, owner_key, server_key)
        assert not (await peer.call(1, "core:permissions"))[0]
        status, _, body = stop_app(l, secret)
        assert (status, body) == (200, b"Successfully shut down application!")
        return await peer.expect_closed()
    run(go())

    # Requests the page sends after the stop get no reply.
    mark = len(l.output())
    sent_before = max(int(v) for k, v in page_reports(l) if k == "sent")
    wait_for(lambda: any(int(v) >= sent_before + 4 for k, v in page_reports(l, mark) if k == "sent"),
             "requests sent after the stop", l)
    time.sleep(1)  # no reply may come meanwhile: the while is the test
    late = [rid for rid in bridge_replies(page_reports(l, mark)) if rid > sent_before + 1]
    assert late == [], late

    # A relaunch makes a new local VM with a new key, and the reloaded page's
    # bridge reaches it.
    mark = len(l.output())
    launch(l, secret)
    second, _ = set_up(l, secret, OWNER, owner_key, "127.0.0.1:9")
    assert second != first
    wait_for(lambda: bridge_replies(page_reports(l, mark)), "a reply over the new run's bridge", l)


def test_sigterm_while_the_page_has_a_box_open_quits(launcher, backend, tmp_path):
    """A box the page opened (the save dialog here) is closed as cancelled
    by a signal, and the program shuts down as on any signal."""
    l, _ = run_app(launcher, backend, tmp_path, "save_page.html")
    with Display() as x:
        x.wait_shown("Save file")
        os.kill(l.proc.pid, signal.SIGTERM)
        assert l.exit_code(30) == 0, l.report(stacks=True)
    log = l.log()
    assert "Received terminated; quitting" in log
    assert "Shim: POST /zorurud/stop -> 202 (0 bytes)" in log, log
    assert not (tmp_path / "home" / "Downloads" / "note.txt").exists()
