"""The vault of the fake backend: file records, chunks stored as sent in
multipart PUTs, file keys, directories and their entries, and the control
paths (/vault/...) with the test oracles (decrypt a stored chunk, unwrap a
file key with the owner's private key). State lives in one Vault object that
the fake's State holds; every call runs under the fake's lock.
"""

import base64
import re
import time
import urllib.parse
import uuid

from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CHUNK_PATH = re.compile(r"^/files/([^/]+)/(\d+)$")


def now_ms():
    return int(time.time() * 1000)


def ok(doc):
    return {"status": 200, "json": doc}


def not_found(what):
    return {"status": 404, "json": {"error": "not-found", "message": "no such " + what}}


def bad_request(message):
    return {"status": 400, "json": {"error": "bad-request", "message": message}}


def parse_multipart(content_type, body):
    """The one part of a chunk body: (headers dict, content) or an error text."""
    m = re.search(r"boundary=([^;\s]+)", content_type or "")
    if not content_type.startswith("multipart/form-data") or not m:
        return None, "not multipart/form-data"
    boundary = m.group(1).strip('"').encode()
    opening = b"--" + boundary + b"\r\n"
    closing = b"\r\n--" + boundary + b"--\r\n"
    if not body.startswith(opening) or not body.endswith(closing):
        return None, "bad multipart framing"
    inner = body[len(opening):len(body) - len(closing)]
    head, sep, content = inner.partition(b"\r\n\r\n")
    if not sep:
        return None, "part without header end"
    headers = {}
    for line in head.split(b"\r\n"):
        name, _, value = line.decode("latin-1").partition(":")
        headers[name.strip().lower()] = value.strip()
    return {"headers": headers, "boundary": boundary.decode()}, content


def disposition_params(value):
    params = {}
    for m in re.finditer(r';\s*(\w+)="((?:[^"\\]|\\.)*)"', value):
        params[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(2))
    return params


class Vault:
    def __init__(self):
        self.chunk_size = 1 << 20
        self.files = {}      # id -> {"info", "chunks": {n: bytes}, "uploads": {n: part info}}
        self.keys = []       # FileKey dicts
        self.dirs = {}       # id -> Directory dict
        self.user_dirs = {}  # user id -> dir id
        self.group_dirs = {}
        self.inflight = 0
        self.max_inflight = 0

    # ---- concurrency of chunk requests (counted around the whole answer)

    def is_chunk(self, path):
        return CHUNK_PATH.match(path) is not None

    def enter(self):
        self.inflight += 1
        self.max_inflight = max(self.max_inflight, self.inflight)

    def leave(self):
        self.inflight -= 1

    # ---- records

    def new_file(self, doc, owner):
        cs = int(doc.get("chunkSize", self.chunk_size))
        size = int(doc.get("size", 0))
        info = {"id": doc.get("id") or uuid.uuid4().hex, "name": doc.get("name", ""), "owner": doc.get("owner", owner),
                "chunks": int(doc.get("chunks", -(-size // cs) if cs > 0 else 0)), "created": now_ms(),
                "modified": doc.get("modified", now_ms()), "mimeType": doc.get("mimeType", ""), "size": size,
                "chunkSize": cs, "flags": 0}
        for key in ("description", "project"):
            if key in doc:
                info[key] = doc[key]
        self.files[info["id"]] = {"info": info, "chunks": {}, "uploads": {}}
        return info

    def new_dir(self, owner, group=False):
        d = {"id": uuid.uuid4().hex, "owner": owner, "isGroupDir": group, "entries": {}, "project": "",
             "requiresStreaming": False}
        self.dirs[d["id"]] = d
        return d

    # ---- the backend's routes; None when the route is not the vault's

    def handle(self, method, path, headers, body, doc, user, users):
        segs = [urllib.parse.unquote(s) for s in path.split("/")[1:]]
        if segs and segs[0] == "files":
            return self._files(method, segs[1:], headers, body, doc, user)
        if segs and segs[0] == "directories":
            return self._directories(method, segs[1:], doc, user)
        if len(segs) == 3 and segs[0] == "users" and segs[2] == "publickey" and method == "GET":
            for u in users.values():
                if u["id"] == segs[1]:
                    nums = u["key"].public_numbers()
                    return ok({"modulus": format(nums.n, "x"), "publicExponent": format(nums.e, "x")})
            return not_found("user")
        return None

    def _files(self, method, segs, headers, body, doc, user):
        if not segs:
            return ok(self.new_file(doc, user)) if method == "POST" else None
        f = self.files.get(segs[0])
        if f is None:
            return not_found("file")
        if len(segs) == 1 and method == "GET":
            return ok(f["info"])
        if len(segs) == 2 and segs[1] == "keys" and method == "POST":
            key = {"id": uuid.uuid4().hex, "keyType": doc.get("ownerType", ""), "owner": doc.get("owner", ""),
                   "file": segs[0], "key": doc.get("key", ""), "added": now_ms(), "addedBy": user}
            self.keys.append(key)
            return ok(key)
        if len(segs) == 2 and segs[1].isdigit():
            n = int(segs[1])
            if method == "PUT":
                part, content = parse_multipart(headers.get("Content-Type", ""), body)
                if part is None:
                    return bad_request(content)
                disp = disposition_params(part["headers"].get("content-disposition", ""))
                f["chunks"][n] = content
                f["uploads"][n] = {"name": disp.get("name"), "filename": disp.get("filename"),
                                   "content_type": part["headers"].get("content-type"),
                                   "boundary": part["boundary"]}
                return ok({})
            if method == "GET":
                if n not in f["chunks"]:
                    return not_found("chunk")
                return {"status": 200, "body_b64": base64.b64encode(f["chunks"][n]).decode()}
        return None

    def _directories(self, method, segs, doc, user):
        if not segs:
            if method != "GET":
                return None
            if user not in self.user_dirs:
                self.user_dirs[user] = self.new_dir(user)["id"]
            return ok(self.dirs[self.user_dirs[user]])
        if segs[0] == "group" and len(segs) == 2 and method == "GET":
            if segs[1] not in self.group_dirs:
                self.group_dirs[segs[1]] = self.new_dir(segs[1], True)["id"]
            return ok(self.dirs[self.group_dirs[segs[1]]])
        d = self.dirs.get(segs[0])
        if d is None:
            return not_found("directory")
        if len(segs) == 1:
            if method == "GET":
                return ok(d)
            if method == "DELETE":
                del self.dirs[segs[0]]
                return ok({})
            if method == "POST":
                child = self.new_dir(user)
                d["entries"][doc.get("name", "")] = self._entry("Directory", child["id"], user)
                return ok(child)
            return None
        name = segs[1]
        if method == "GET" and name == "entries" and len(segs) == 2:
            return ok(d["entries"])
        if method == "POST" and name in ("heighten-project", "set-project", "lessen-project"):
            d["project"] = doc.get("project", "")
            d.setdefault("projectCalls", []).append(name)
            return ok({})
        if len(segs) != 2:
            return None
        if method == "PUT":
            d["entries"][name] = self._entry(doc.get("type", ""), doc.get("id", ""), user)
            return ok(d)
        if method == "PATCH":
            if name not in d["entries"]:
                return not_found("entry")
            d["entries"][doc.get("name", "")] = d["entries"].pop(name)
            return ok(d)
        if method == "DELETE":
            if d["entries"].pop(name, None) is None:
                return not_found("entry")
            return ok(d)
        return None

    def _entry(self, kind, target, user):
        t = now_ms()
        entry = {"type": kind, "id": target, "changed": t, "owner": user, "createdOn": t, "modifiedOn": t,
                 "mimeType": "", "project": "", "keys": 0}
        f = self.files.get(target)
        if f is not None:
            entry["size"] = f["info"]["size"]
            entry["keys"] = sum(1 for k in self.keys if k["file"] == target)
        return entry

    # ---- control paths under /vault; None when the path is not the vault's

    def control(self, method, path, doc):
        segs = path.split("/")[2:]
        if method == "POST" and segs == ["config"]:
            self.chunk_size = int(doc.get("chunk_size", self.chunk_size))
            return 200, {}
        if method == "GET" and segs == ["stats"]:
            return 200, {"max_inflight": self.max_inflight, "inflight": self.inflight}
        if method == "POST" and segs == ["stats", "reset"]:
            self.max_inflight = 0
            return 200, {}
        if method == "POST" and segs == ["files"]:
            return 200, self.new_file(doc, doc.get("owner", ""))
        if method == "GET" and len(segs) == 2 and segs[0] == "files":
            f = self.files.get(segs[1])
            if f is None:
                return 404, {"error": "no such file"}
            return 200, {"info": f["info"],
                         "chunks": {str(n): base64.b64encode(c).decode() for n, c in f["chunks"].items()},
                         "uploads": {str(n): u for n, u in f["uploads"].items()}}
        if method == "POST" and len(segs) == 4 and segs[0] == "files" and segs[2] == "chunks":
            f = self.files.get(segs[1])
            if f is None:
                return 404, {"error": "no such file"}
            f["chunks"][int(segs[3])] = base64.b64decode(doc.get("b64", ""))
            return 200, {}
        if method == "GET" and segs == ["dirs"]:
            return 200, self.dirs
        if method == "GET" and segs == ["keys"]:
            return 200, self.keys
        if method == "POST" and segs == ["decrypt"]:
            f = self.files.get(doc.get("file", ""))
            if f is None or int(doc.get("chunk", -1)) not in f["chunks"]:
                return 404, {"error": "no such chunk"}
            stored = f["chunks"][int(doc["chunk"])]
            try:
                key = bytes.fromhex(doc["key_hex"])
                dec = Cipher(algorithms.AES(key), modes.CBC(stored[:16])).decryptor()
                padded = dec.update(stored[16:]) + dec.finalize()
                unpad = sympadding.PKCS7(128).unpadder()
                plain = unpad.update(padded) + unpad.finalize()
            except ValueError as e:
                return 200, {"error": str(e)}
            return 200, {"plain_b64": base64.b64encode(plain).decode()}
        if method == "POST" and segs == ["unwrap"]:
            keys = [k for k in self.keys if k["file"] == doc.get("file") and k["owner"] == doc.get("owner")]
            if not keys:
                return 404, {"error": "no such key"}
            priv = serialization.load_pem_private_key(doc["private_key_pem"].encode(), password=None)
            plain = priv.decrypt(base64.b64decode(keys[-1]["key"]),
                                 padding.OAEP(mgf=padding.MGF1(hashes.SHA256()), algorithm=hashes.SHA256(),
                                              label=None))
            return 200, {"key_hex": plain.hex(), "ownerType": keys[-1]["keyType"]}
        return None
