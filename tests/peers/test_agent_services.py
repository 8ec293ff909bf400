"""The local VM's services over the secure channel and the window bridge."""
import asyncio
import json
import os
import socket
import stat

import msgpack
import pytest

import services_server
from agent_peer import Peer
from services_server import BOB, CAROL, DAVE, KIM, OWNER, decode_sealed, request_event

FS_SERVICES = {"accessDirectories", "drives", "fs", "um"}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    if not services_server.SERVER:
        pytest.skip("AGENT_SERVICES_SERVER is not set")
    s = services_server.start(tmp_path_factory.mktemp("services"), ["--iterations", "2"])
    s.command("handoff")
    yield s
    s.stop()


@pytest.fixture
def fresh_server(tmp_path):
    if not services_server.SERVER:
        pytest.skip("AGENT_SERVICES_SERVER is not set")
    s = services_server.start(tmp_path, ["--iterations", "2"])
    yield s
    s.stop()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def connect(server, user=OWNER):
    return await Peer.connect(server.url, user, server.keys["owner" if user == OWNER else user], server.key)


def ws_calls(server, calls, user=OWNER):
    """Answers (isError, value) to each (type, value) over one connection."""
    async def go():
        peer = await connect(server, user)
        out = [await peer.call(i, t, v) for i, (t, v) in enumerate(calls, start=1)]
        await peer.close()
        return out
    return run(go())


_next_rid = [1000]


def bridge_call(server, type_, value=None):
    _next_rid[0] += 1
    rid = _next_rid[0]
    server.command("event " + json.dumps(request_event(rid, type_, value)))
    while True:
        line = server.line()
        if not line.startswith("wails:reply "):
            continue
        protocol, record = decode_sealed(json.loads(line[len("wails:reply "):]))
        if protocol == 1 and record["rid"] == rid:
            return record["isError"], msgpack.unpackb(record["payload"], raw=False)


def call(server, channel, type_, value=None, user=OWNER):
    if channel == "bridge":
        return bridge_call(server, type_, value)
    return ws_calls(server, [(type_, value)], user)[0]


def error_of(answer):
    is_error, value = answer
    assert is_error, value
    return value["code"], value["message"]


CHANNELS = ["ws", "bridge"]


# ---- core ----

@pytest.mark.parametrize("channel", CHANNELS)
def test_service_info_lists_the_four_other_services(server, channel):
    is_error, info = call(server, channel, "core:service_info")
    assert not is_error
    assert set(info["services"]) == FS_SERVICES and len(info["services"]) == 4
    assert len(info["methods"]["fs"]) == 23 and info["methods"]["fs"][-1] == "reset_drive"
    assert info["os"] == "windows" and info["arch"] == "amd64"
    assert info["systemCapabilities"] == {"fipsMode": False, "fileSystemElevated": True}


@pytest.mark.parametrize("channel", CHANNELS)
def test_permissions_table(server, channel):
    is_error, table = call(server, channel, "core:permissions")
    assert not is_error
    assert len(table) == 17
    assert table[0] == {"index": 0, "value": 1, "name": "Users"}
    assert table[-1] == {"index": 16, "value": 65536, "name": "SFTP"}


@pytest.mark.parametrize("channel", CHANNELS)
def test_owner_is_refused_stop_and_session_is_the_owners(server, channel):
    assert error_of(call(server, channel, "core:stop", {"force": True})) == (
        "permission-denied", "[permission-denied]: core:stop: missing permission: {PermKillController}")
    assert error_of(call(server, channel, "core:nope")) == (
        "unhandled-request-type", "[unhandled-request-type]: unhandled request type: core:nope")
    is_error, session = call(server, channel, "core:session_info")
    assert not is_error and session["user"]["id"] == OWNER


# ---- fs and the path policy ----

def home_drive_id(server):
    is_error, drives = call(server, "ws", "drives:list")
    assert not is_error, drives
    return next(d["id"] for d in drives if d.get("diskNum") == 1)


def test_fs_policy_and_check_order(server):
    drive = home_drive_id(server)
    restricted = ("restricted-action", "[restricted-action]: action is restricted: fs:{}")
    cases = [
        ("fs:read_elevated", {"driveID": drive, "path": "a\\.morvane\\b"}, True),
        ("fs:list_dir_elevated", {"driveID": drive, "path": "/.morvane"}, True),
        ("fs:list_dir", {"driveID": drive, "path": "/.morvane"}, False),
        ("fs:read_elevated", {"driveID": drive, "path": "/.morvane.bak"}, False),
        # Further paths of a request pass the same test.
        ("fs:move_elevated", {"driveID": drive, "path": "/home", "newDriveID": drive, "newDir": "/.morvane"}, True),
        ("fs:create_symlink_elevated", {"driveID": drive, "path": "/home",
                                        "symParams": {"driveID": drive, "path": "/x/.morvane"}}, True),
        ("fs:upload_elevated", {"driveID": drive, "paths": ["/home", "/.morvane"]}, True),
    ]
    answers = ws_calls(server, [(t, v) for t, v, _ in cases])
    for (t, v, refused), answer in zip(cases, answers):
        if refused:
            code, text = restricted
            assert error_of(answer) == (code, text.format(t.split(":")[1])), (t, v)
        else:
            assert not answer[0] or answer[1]["code"] != "restricted-action", (t, v, answer)
    # A refused path is answered before the bits; missing bits before the payload.
    carol = ws_calls(server, [("fs:read", {"driveID": drive, "path": "/.morvane/drive.db"}),
                              ("fs:create_dir", {"driveID": drive, "path": 5}),
                              ("fs:create_dir", {"driveID": drive, "path": "/", "name": "x"})], CAROL)
    assert error_of(carol[0])[0] == "restricted-action"
    assert error_of(carol[1]) == ("permission-denied",
                                  "[permission-denied]: fs:create_dir: missing permission: {PermDownloadFiles}")
    assert error_of(carol[2])[0] == "permission-denied"


def test_elevated_fs_on_a_temporary_drive(server):
    drive = home_drive_id(server)
    answers = ws_calls(server, [
        ("fs:create_dir_elevated", {"driveID": drive, "path": "\\", "name": "docs"}),
        ("fs:create_dir_elevated", {"driveID": drive, "path": "\\docs", "name": "empty"}),
        ("fs:write_elevated", {"driveID": drive, "path": "\\docs\\a.txt", "mode": "overwrite", "data": b"hello"}),
        ("fs:rename_elevated", {"driveID": drive, "path": "\\docs\\a.txt", "newName": "b.txt"}),
        ("fs:read_elevated", {"driveID": drive, "path": "/docs/b.txt"}),
        ("fs:list_dir_elevated", {"driveID": drive, "path": "/docs/empty"}),
        ("fs:delete_path_elevated", {"driveID": drive, "path": "/docs/missing"}),
        ("fs:reset_drive", {"driveID": drive, "path": "/"}),
    ])
    for a in answers[:3]:
        assert not a[0], a
    assert answers[3][1]["path"] == "\\docs\\b.txt" and answers[3][1]["name"] == "b.txt"
    assert answers[4] == (False, b"hello")
    assert answers[5] == (False, [])
    assert error_of(answers[6])[0] == "path-dne"
    assert error_of(answers[7]) == ("unhandled-request-type",
                                    "[unhandled-request-type]: unhandled request type: fs:reset_drive")
    assert (server.drive / "docs" / "b.txt").read_bytes() == b"hello"


def test_nul_paths_pipes_and_long_reads_through_the_socket(server):
    drive = home_drive_id(server)
    hidden = server.drive / "sb" / ".morvane"
    hidden.mkdir(parents=True)
    (hidden / "drive.db").write_bytes(b"db")
    os.mkfifo(server.drive / "sb" / "pipe")
    (server.drive / "sb" / "five").write_bytes(b"hello")
    answers = ws_calls(server, [
        ("fs:rename_elevated", {"driveID": drive, "path": "sb/.morvane\0", "newName": "exposed"}),
        ("fs:delete_path_elevated", {"driveID": drive, "path": "sb/.morvane\0", "recurse": True}),
        ("fs:create_elevated", {"driveID": drive, "path": "sb", "name": "z\0y", "mode": "overwrite"}),
        ("fs:rename_elevated", {"driveID": drive, "path": "sb/five", "newName": ".morvane"}),
        ("fs:read_elevated", {"driveID": drive, "path": "sb/pipe"}),
        ("fs:read_elevated", {"driveID": drive, "path": "sb/five", "offset": 1, "length": 2 ** 62}),
        # An offset past every end reads nothing, never the file from its start.
        ("fs:read_elevated", {"driveID": drive, "path": "sb/five", "offset": 2 ** 64 - 1}),
        ("fs:read_elevated", {"driveID": drive, "path": "sb/five", "offset": 2 ** 64 - 1, "length": 3}),
    ])
    invalid = ("invalid-path", "[invalid-path]: Path contains invalid characters")
    assert [error_of(a) for a in answers[:3]] == [invalid] * 3
    assert error_of(answers[3])[0] == "restricted-action"
    assert error_of(answers[4])[1] == "read C:\\sb\\pipe: not a regular file"
    assert answers[5] == (False, b"ello")
    assert answers[6] == (False, b"")
    assert error_of(answers[7]) == ("unknown", "EOF")
    assert (hidden / "drive.db").read_bytes() == b"db"
    assert sorted(p.name for p in (server.drive / "sb").iterdir()) == [".morvane", "five", "pipe"]


def ws_raw(server, type_, payload):
    """(isError, value) of one request whose payload is sent as given."""
    async def go():
        peer = await connect(server)
        await peer.request(1, type_, payload=payload)
        answer = await peer.reply(1)
        await peer.close()
        return answer
    return run(go())


def test_links_lead_where_the_system_takes_them(tmp_path):
    if not services_server.SERVER:
        pytest.skip("AGENT_SERVICES_SERVER is not set")
    root = tmp_path / "C"
    vol = root / "vol"  # drive D: lies inside drive C:
    for folder in (root, vol):
        (folder / ".morvane").mkdir(parents=True)
        (folder / ".morvane" / "drive.db").write_bytes(b"db")
    s = services_server.start(tmp_path, ["--iterations", "2", "--drive", f"D={vol}"])
    try:
        drive = home_drive_id(s)
        os.symlink(root / ".morvane", root / "lnk")
        os.symlink(vol / ".morvane", root / "vlnk")
        (root / "docs").mkdir()
        (root / "docs" / "a.txt").write_bytes(b"ordinary")
        os.symlink(root / "docs" / "a.txt", root / "alink")
        at = {"driveID": drive}
        refused = [
            ("fs:read_elevated", {**at, "path": "/lnk/drive.db"}),
            ("fs:read", {**at, "path": "/lnk/drive.db"}),
            ("fs:read_elevated", {**at, "path": "/vlnk/drive.db"}),
            ("fs:write_elevated", {**at, "path": "/lnk/drive.db", "mode": "overwrite", "data": b"x"}),
            ("fs:create_elevated", {**at, "path": "/lnk", "name": "new", "mode": "overwrite"}),
            ("fs:create_dir_elevated", {**at, "path": "/vlnk", "name": "new"}),
            ("fs:rename_elevated", {**at, "path": "/lnk/drive.db", "newName": "gone"}),
            ("fs:delete_path_elevated", {**at, "path": "/vlnk/drive.db"}),
            ("fs:move_elevated", {**at, "path": "/lnk/drive.db", "newDriveID": drive, "newDir": "/docs"}),
            ("fs:move_elevated", {**at, "path": "/docs/a.txt", "newDriveID": drive, "newDir": "/lnk"}),
            ("fs:create_symlink_elevated", {**at, "path": "/lnk/drive.db",
                                            "symParams": {**at, "path": "/docs/l2"}}),
            ("fs:create_symlink_elevated", {**at, "path": "/docs/a.txt",
                                            "symParams": {**at, "path": "/vlnk/planted"}}),
            ("fs:list_dir_elevated", {**at, "path": "/lnk"}),
            ("fs:upload_elevated", {**at, "paths": ["/docs", "/vlnk"]}),
        ]
        answers = ws_calls(s, refused + [
            ("fs:read_elevated", {**at, "path": "/alink"}),
            ("fs:read", {**at, "path": "/alink"}),
            # The link itself is what a delete removes.
            ("fs:delete_path_elevated", {**at, "path": "/lnk", "recurse": True}),
            ("fs:create_symlink_elevated", {**at, "path": "/self", "symParams": {**at, "path": "/self"}}),
            ("fs:create_symlink", {**at, "path": "/self/below", "symParams": {**at, "path": "/self"}}),
        ])
        for (t, v), answer in zip(refused, answers):
            assert error_of(answer) == ("restricted-action",
                                        f"[restricted-action]: action is restricted: {t}"), (t, v, answer)
        assert answers[len(refused)] == (False, b"ordinary")
        assert answers[len(refused) + 1] == (False, b"ordinary")
        assert answers[len(refused) + 2] == (False, None)
        assert error_of(answers[len(refused) + 3])[1] == \
            "symlink C:\\self: the target C:\\self leads back to the link"
        assert error_of(answers[len(refused) + 4])[1] == \
            "symlink C:\\self: the target C:\\self\\below leads back to the link"
        assert not os.path.lexists(root / "lnk") and not os.path.lexists(root / "self")
        for folder in (root, vol):
            assert sorted(os.listdir(folder / ".morvane")) == ["drive.db"]
            assert (folder / ".morvane" / "drive.db").read_bytes() == b"db"
        assert sorted(os.listdir(root / "docs")) == ["a.txt"]
    finally:
        s.stop()


def test_names_that_are_not_utf8(server):
    drive = home_drive_id(server)
    folder = server.drive / "u8"
    folder.mkdir()
    with open(os.fsencode(folder) + b"/bad\xc0\xaf.txt", "wb") as f:
        f.write(b"12345")
    (folder / "good.txt").write_bytes(b"g")
    # Decoded strictly (raw=False): one bad str would fail the whole reply.
    is_error, entries = call(server, "ws", "fs:list_dir_elevated", {"driveID": drive, "path": "/u8"})
    assert not is_error, entries
    assert [e["name"] for e in entries] == ["bad\ufffd\ufffd.txt", "good.txt"]
    bad = entries[0]
    assert bad["type"] == "unknown" and bad["error"].startswith("[invalid-path]: name is not valid UTF-8")
    assert bad["path"] == "u8\\bad\ufffd\ufffd.txt"
    assert "error" not in entries[1] and entries[1]["type"] == "file"
    # A name or path that is not UTF-8 is refused, as str or as bytes.
    invalid = ("invalid-path", "[invalid-path]: Path contains invalid characters")
    forms = [b"made\xc0\xaf.txt", b"a\x80", b"cut\xe2\x82", b"\xed\xa0\x80", b"caf\xe9"]
    for name in forms:
        for as_str in (True, False):
            create = msgpack.packb({"driveID": drive, "path": "/u8", "name": name, "mode": "overwrite"},
                                   use_bin_type=not as_str)
            assert error_of(ws_raw(server, "fs:create_elevated", create)) == invalid, (name, as_str)
            read = msgpack.packb({"driveID": drive, "path": b"/u8/" + name}, use_bin_type=not as_str)
            assert error_of(ws_raw(server, "fs:read_elevated", read)) == invalid, (name, as_str)
    assert sorted(os.listdir(os.fsencode(folder))) == [b"bad\xc0\xaf.txt", b"good.txt"]


def test_requests_not_elevated_act_through_a_per_user_process(fresh_server):
    s = fresh_server
    drive = home_drive_id(s)
    answers = ws_calls(s, [
        ("fs:create_dir", {"driveID": drive, "path": "\\", "name": "mine"}),
        ("fs:write", {"driveID": drive, "path": "\\mine\\a.txt", "mode": "overwrite", "data": b"as the user"}),
        ("fs:read", {"driveID": drive, "path": "/mine/a.txt"}),
        ("fs:list_dir", {"driveID": drive, "path": "/mine"}),
        ("fs:delete_path", {"driveID": drive, "path": "/mine/missing.txt"}),
    ])
    for a in answers[:2]:
        assert not a[0], a
    assert answers[2] == (False, b"as the user")
    assert [e["name"] for e in answers[3][1]] == ["a.txt"]
    assert error_of(answers[4])[0] == "path-dne"
    assert (s.drive / "mine" / "a.txt").read_bytes() == b"as the user"
    # One process for the account: a second copy of the program, run as the
    # user who runs the agent.
    pids = s.per_user_pids()
    assert list(pids) == [OWNER]
    pid = pids[OWNER]
    assert os.readlink(f"/proc/{pid}/exe") == os.path.realpath(services_server.SERVER)
    assert os.stat(f"/proc/{pid}").st_uid == os.getuid()
    assert stat.S_ISSOCK(os.stat(s.per_user / f"{OWNER}.sock").st_mode)
    # A later connection of the account finds it again.
    assert ws_calls(s, [("fs:list_dir", {"driveID": drive, "path": "/mine"})])[0][0] is False
    assert s.per_user_pids() == {OWNER: pid}


# ---- access directories and drives ----

def test_access_directory_on_the_home_root_is_restricted(server):
    drive = home_drive_id(server)
    calls = [("accessDirectories:create", {"driveID": drive, "path": p, "name": "x"})
             for p in ["", "\\", "//", "docs/..", "/docs/.morvane"]]
    for answer in ws_calls(server, calls):
        assert error_of(answer) == ("restricted-action",
                                    "[restricted-action]: action is restricted: accessDirectories:create")
    code, _ = error_of(call(server, "ws", "accessDirectories:create", {"driveID": "nope", "path": "/docs"}))
    assert code == "drive-dne"


def test_drives_requests_with_an_unknown_id(server):
    answers = ws_calls(server, [("drives:status", {"id": "nope"}), ("drives:detach", {"id": "nope"}),
                                ("drives:usage", {"id": "nope"}), ("drives:trim", {"id": "nope"})])
    assert answers[0] == (False, {"Mounted": "false"})
    assert error_of(answers[1])[0] == "drive-dne"
    assert answers[2] == (False, None)
    assert error_of(answers[3])[0] == "unhandled-request-type"
    # Drives need their bit before anything else.
    assert error_of(call(server, "ws", "drives:list", user=CAROL)) == (
        "permission-denied", "[permission-denied]: drives:list: missing permission: {PermDrives}")


# ---- um ----

def test_user_management_reduces_bits_and_protects_the_owner(server):
    answers = ws_calls(server, [
        ("um:register", {"id": "erin", "publicKeyDER": b"\x30\x00", "accountName": "erin", "fullName": "Erin",
                         "role": 0, "permissions": 0x1FFFF}),
        ("um:set_perms", {"userID": OWNER, "permissions": 1}),
        ("um:set_role", {"userID": OWNER, "role": 0}),
        ("um:delete", {"userID": OWNER}),
        ("um:register", {"id": "x", "publicKeyDER": b"\x30\x00", "accountName": "../x", "fullName": "X"}),
    ], BOB)
    assert not answers[0][0], answers[0]
    assert answers[0][1]["permissions"] == 7
    assert error_of(answers[1]) == ("user-is-owner", "[user-is-owner]: cannot change role of owner")
    assert error_of(answers[2]) == ("user-is-owner", "[user-is-owner]: cannot change role of owner")
    assert error_of(answers[3]) == ("user-is-owner", "[user-is-owner]: cannot delete owner")
    assert error_of(answers[4])[0] == "bad-account-name"
    dave = ws_calls(server, [("um:list", None), ("um:register", {"id": "y", "accountName": "y"}),
                             ("um:fixUserHomes", 5), ("um:documentation", None)], DAVE)
    assert not dave[0][0] and {u["id"] for u in dave[0][1]} >= {BOB, CAROL, DAVE, "erin"}
    assert error_of(dave[1]) == ("role-insufficient",
                                 "[role-insufficient]: um:register: insufficient role, need RoleManager")
    assert error_of(dave[2])[0] == "bad-payload"
    assert not dave[3][0] and "fixUserHomes" in dave[3][1]
    # The owner lacks PermUsers.
    assert error_of(call(server, "bridge", "um:list"))[0] == "permission-denied"


def test_um_requests_of_two_connections_are_all_answered(server):
    async def go():
        a, b = await connect(server, BOB), await connect(server, DAVE)
        for i in range(1, 6):
            for p in (a, b):
                await p.request(i, "um:list")
        got = [await p.reply(i) for i in range(1, 6) for p in (a, b)]
        await a.close()
        await b.close()
        return got
    assert all(not is_error for is_error, _ in run(go()))


# ---- the bridge ----

def bridge_lines(server):
    """The first line after a bridge command and those that follow it closely.
    The end lines of earlier WebSocket connections ("conn: ...") come when
    their serving threads finish, at any time: they are left out."""
    first = server.line()
    while first.startswith("conn: "):
        first = server.line()
    return [first] + [line for line in server.drain() if not line.startswith("conn: ")]


def test_bridge_decoding_failures_get_one_line_and_no_reply(server):
    server.drain()
    padded = request_event(1, "core:system_info", None)
    stripped = padded[0]["payload"].rstrip("=")
    assert stripped != padded[0]["payload"]
    for args, text in [(["text"], "event argument is string, not an object"),
                       ([], "event without arguments"),
                       ([{"payload": 5}], "event has no string payload"),
                       ([{"payload": stripped}], None)]:
        server.command("event " + json.dumps(args))
        lines = bridge_lines(server)
        assert len(lines) == 1 and lines[0].startswith("Error decoding request:"), (args, lines)
        if text:
            assert lines[0] == "Error decoding request: " + text


def test_bridge_does_not_rewrite_old_names(server):
    assert error_of(call(server, "bridge", "fs:drives")) == (
        "unhandled-request-type", "[unhandled-request-type]: unhandled request type: fs:drives")
    is_error, drives = call(server, "ws", "fs:drives")
    assert not is_error and isinstance(drives, list)


def test_bridge_lifecycle(fresh_server):
    s = fresh_server
    s.command("event " + json.dumps(request_event(1, "core:permissions")))
    assert s.drain() == []  # no bridge yet
    s.command("handoff")
    s.command("handoff")
    s.command("event " + json.dumps(request_event(2, "core:permissions")))
    first = s.line_starting("wails:reply ")
    replies = [first] + [line for line in s.drain(1.0) if line.startswith("wails:reply ")]
    assert len(replies) == 1
    protocol, record = decode_sealed(json.loads(replies[0][len("wails:reply "):]))
    assert protocol == 1 and record["rid"] == 2 and not record["isError"]
    s.command("close")
    s.command("event " + json.dumps(request_event(3, "core:permissions")))
    s.command("handoff")
    assert s.line() == "handoff: the local VM server has stopped"
    assert s.drain(1.0) == []


# ---- the WebSocket server ----

def test_connection_counts_close_and_abrupt_drop(fresh_server):
    s = fresh_server

    async def go():
        peer = await connect(s)
        s.command("count")
        first = s.line()
        s.command("closeconns")
        closed = await peer.expect_closed()
        return first, closed
    first, _ = run(go())
    assert first == "count 1"
    # The closed connection's end line, once its serving thread is done.
    assert s.line().startswith("conn: ")
    s.command("count")
    assert s.line() == "count 0"
    # A peer that drops the socket during the handshake: the close error itself.
    port = int(s.url.split(":")[2].split("/")[0])
    raw = socket.create_connection(("127.0.0.1", port))
    raw.sendall(b"GET /proxy/vm/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    raw.recv(4096)
    raw.close()
    line = s.line()
    assert line.startswith("conn: ") and "failed to create secure conn" not in line, line
    # A stranger's handshake is wrapped.
    async def stranger():
        try:
            peer = await Peer.connect(s.url, "stranger", s.keys["owner"], s.key)
            await peer.expect_closed()
        except Exception:
            pass
    run(stranger())
    line = s.line()
    assert line.startswith("conn: failed to create secure conn: handshake failed: "), line


def test_forced_stop_ends_the_process_with_status_zero(fresh_server):
    s = fresh_server

    async def go():
        peer = await connect(s, KIM)
        assert await peer.call(1, "core:stop", {"force": False}) == (False, None)
        await peer.request(2, "core:stop", {"force": True})
        return await peer.expect_closed()
    run(go())
    assert s.proc.wait(60) == 0
