#!/usr/bin/python3
"""Loopback fake of the four storage providers: their OAuth endpoints, their
REST APIs and a separate download host.

Run with Debian's /usr/bin/python3. Prints "port <P> download <Q>" once both
ports listen; ends when its standard input closes.

API port paths:
  /oauth/<provider>/authorize        GET, redirects back with code and state
  /oauth/<provider>/token            POST form, checks client, redirect, PKCE
  /box/2.0/...  /dropbox/2/...  /dropbox-content/2/files/download
  /google/drive/v3/...  /graph/v1.0/...
  /_control/reset                    POST: clears the log and the faults
  /_control/log                      GET: the request log
  /_control/fault                    POST {"method","path" (prefix),"status","body" | "json",
                                           "headers","stall_ms","body_prefix","times",
                                           "numbered" (in "json": "{n}" the reply's number,
                                           "{api}" the API port's root)}
  /_control/fixture                  POST: replaces the fixture
Download port: /box/<id>, /onedrive/<id>.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
STATE = {"log": [], "faults": [], "codes": {}, "fixture": {}, "download_port": 0, "api_port": 0, "scheme": "http"}


def fixture():
    return STATE["fixture"]


def provider_conf(name):
    return fixture().get(name, {})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_kind = "api"

    def log_message(self, *args):
        pass

    # ------------------------------------------------------------ plumbing
    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _record(self, body):
        entry = {"server": self.server_kind, "method": self.command, "target": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with LOCK:
            STATE["log"].append(entry)

    def _send(self, status, body=b"", headers=None, ctype=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            ctype = ctype or "application/json"
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in (headers or []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _fault(self):
        path = self.path
        with LOCK:
            for rule in reversed(STATE["faults"]):
                if rule.get("server", "api") != self.server_kind:
                    continue
                if rule.get("method", "*") not in ("*", self.command):
                    continue
                if not path.startswith(rule["path"]):
                    continue
                if rule.get("times", -1) == 0:
                    continue
                if rule.get("times", -1) > 0:
                    rule["times"] -= 1
                rule["hits"] = rule.get("hits", 0) + 1
                return dict(rule)
        return None

    def _apply_fault(self, rule):
        status = rule.get("status", 500)
        if "stall_ms" in rule:
            prefix = rule.get("body_prefix", "").encode()
            self.send_response(status)
            self.send_header("Content-Length", str(len(prefix) + 1000))
            self.end_headers()
            self.wfile.write(prefix)
            self.wfile.flush()
            time.sleep(rule["stall_ms"] / 1000.0)  # a body that stalls, as the rule scripts it
            self.close_connection = True
            return
        body = rule.get("json")
        if body is None:
            body = rule.get("body", "")
        elif rule.get("numbered"):
            # A fresh reply each time: "{n}" counts the rule's replies.
            body = json.dumps(body).replace("{n}", str(rule["hits"])).replace("{api}", self._api_url(""))
            return self._send(status, body, rule.get("headers"), "application/json")
        self._send(status, body, rule.get("headers"), rule.get("content_type"))

    def _bearer(self, provider):
        want = "Bearer " + provider_conf(provider).get("token", "")
        if self.headers.get("Authorization") != want:
            self._send(401, {"error": "invalid_token"})
            return False
        return True

    def _dispatch(self):
        body = self._read_body()
        if self.path.startswith("/_control/") and self.server_kind == "api":
            return self._control(urllib.parse.urlsplit(self.path).path, body)
        self._record(body)
        rule = self._fault()
        if rule is not None:
            self._apply_fault(rule)
            return
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        path = url.path
        if self.server_kind == "download":
            return self._download(path)
        m = re.match(r"^/oauth/([a-z]+)/(authorize|token)$", path)
        if m:
            return self._authorize(m.group(1), query) if m.group(2) == "authorize" else self._token(m.group(1), body)
        for prefix, fn in (("/box/2.0/", self._box), ("/dropbox/2/", self._dropbox),
                           ("/dropbox-content/2/", self._dropbox_content), ("/google/drive/v3/", self._google),
                           ("/graph/v1.0/", self._graph)):
            if path.startswith(prefix):
                return fn(path[len(prefix):], query, body)
        self._send(404, {"error": "no such route"})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = lambda self: self._dispatch()

    # ------------------------------------------------------------ control
    def _control(self, path, body):
        if path == "/_control/reset":
            with LOCK:
                STATE["log"].clear()
                STATE["faults"].clear()
            return self._send(200, {})
        if path == "/_control/log":
            with LOCK:
                log = list(STATE["log"])
            return self._send(200, log)
        if path == "/_control/fault":
            with LOCK:
                STATE["faults"].append(json.loads(body))
            return self._send(200, {})
        if path == "/_control/fixture":
            with LOCK:
                STATE["fixture"] = json.loads(body)
            return self._send(200, {})
        self._send(404, {})

    # ------------------------------------------------------------ OAuth
    def _authorize(self, provider, q):
        conf = provider_conf(provider)
        first = {k: v[0] for k, v in q.items()}
        if first.get("client_id") != conf.get("client_id") or first.get("response_type") != "code" \
                or first.get("code_challenge_method") != "S256" or not first.get("code_challenge"):
            return self._send(400, {"error": "invalid_request"})
        code = "code-" + base64.urlsafe_b64encode(os.urandom(12)).decode()
        with LOCK:
            STATE["codes"][code] = {"provider": provider, "challenge": first["code_challenge"],
                                    "redirect_uri": first.get("redirect_uri", "")}
        sep = "&" if "?" in first.get("redirect_uri", "") else "?"
        location = first.get("redirect_uri", "") + sep + urllib.parse.urlencode(
            {"code": code, "state": first.get("state", "")})
        self._send(302, b"", [("Location", location)])

    def _token(self, provider, body):
        conf = provider_conf(provider)
        if self.command != "POST" or not self.headers.get("Content-Type", "").startswith(
                "application/x-www-form-urlencoded"):
            return self._send(400, {"error": "invalid_request"})
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        with LOCK:
            flow = STATE["codes"].pop(form.get("code", ""), None)
        ok = (flow is not None and flow["provider"] == provider and form.get("grant_type") == "authorization_code"
              and form.get("client_id") == conf.get("client_id")
              and form.get("redirect_uri") == flow["redirect_uri"])
        secret = conf.get("client_secret", "")
        if ok and (form.get("client_secret", "") != secret):
            ok = False
        if ok:
            digest = hashlib.sha256(form.get("code_verifier", "").encode()).digest()
            ok = base64.urlsafe_b64encode(digest).decode().rstrip("=") == flow["challenge"]
        if not ok:
            return self._send(400, {"error": "invalid_grant", "error_description": "the grant was refused"})
        self._send(200, {"access_token": conf.get("token", ""), "token_type": "Bearer", "expires_in": 3600,
                         "refresh_token": "refresh-" + provider})

    # ------------------------------------------------------------ downloads
    def _download(self, path):
        m = re.match(r"^/(box|onedrive)/(.+)$", path)
        if not m:
            return self._send(404, b"")
        item = provider_conf(m.group(1)).get("items", {}).get(urllib.parse.unquote(m.group(2)))
        if item is None or "content" not in item:
            return self._send(404, b"no such file")
        self._send(200, item["content"], ctype="application/octet-stream")

    def _download_url(self, provider, item_id):
        return "%s://127.0.0.1:%d/%s/%s?sig=fake" % (STATE["scheme"], STATE["download_port"], provider,
                                                     urllib.parse.quote(item_id, safe=""))

    def _api_url(self, rest):
        return "%s://127.0.0.1:%d/%s" % (STATE["scheme"], STATE["api_port"], rest)

    # ------------------------------------------------------------ Box
    def _box(self, rest, q, body):
        if not self._bearer("box"):
            return
        conf = provider_conf("box")
        items = conf.get("items", {})
        if rest == "users/me":
            return self._send(200, {"type": "user", "id": conf["user"]["id"], "name": conf["user"]["name"]})
        m = re.match(r"^(files|folders)/([^/]+)(/items|/content)?$", rest)
        if not m:
            return self._send(404, {"type": "error", "status": 404, "code": "not_found", "message": "Not Found"})
        kind, item_id, tail = m.group(1), urllib.parse.unquote(m.group(2)), m.group(3)
        item = items.get(item_id)
        want = "file" if kind == "files" else "folder"
        if item is None or item["type"] != want:
            return self._send(404, {"type": "error", "status": 404, "code": "not_found", "message": "Not Found"})
        if tail == "/content":
            return self._send(302, b"", [("Location", self._download_url("box", item_id))])
        if tail == "/items":
            children = sorted([(k, v) for k, v in items.items() if v.get("parent") == item_id],
                              key=lambda kv: kv[1]["name"])
            offset = int(q.get("offset", ["0"])[0])
            limit = min(int(q.get("limit", ["100"])[0]), int(conf.get("page_size", 1000)))
            page = children[offset:offset + limit]
            return self._send(200, {"total_count": len(children),
                                    "entries": [self._box_entry(k, v) for k, v in page]})
        return self._send(200, self._box_entry(item_id, item))

    @staticmethod
    def _box_entry(item_id, item):
        e = {"type": item["type"], "id": item_id, "name": item["name"]}
        if "size" in item or "content" in item:
            e["size"] = float(item.get("size", len(item.get("content", ""))))
        if "modified_at" in item:
            e["modified_at"] = item["modified_at"]
        return e

    # ------------------------------------------------------------ Dropbox
    def _dropbox_error(self, summary):
        self._send(409, {"error_summary": summary, "error": {".tag": "path"}})

    def _dropbox(self, rest, q, body):
        if not self._bearer("dropbox"):
            return
        conf = provider_conf("dropbox")
        if self.command != "POST" or self.headers.get("Content-Type") != "application/json":
            return self._send(400, "Error in call to API function: bad request", ctype="text/plain")
        try:
            arg = json.loads(body.decode() or "")
        except ValueError:
            return self._send(400, "Error in call to API function: could not decode input as JSON",
                              ctype="text/plain")
        if rest == "users/get_current_account":
            if arg is not None:
                return self._send(400, "Error in call to API function: request body: expected null",
                                  ctype="text/plain")
            return self._send(200, conf["account"])
        entries = conf.get("entries", {})
        if rest == "files/get_metadata":
            path = arg.get("path", "")
            if path == "":
                return self._send(400, "Error in call to API function \"files/get_metadata\": request body: "
                                       "path: The root folder is unsupported.", ctype="text/plain")
            e = entries.get(path.lower())
            if e is None:
                return self._dropbox_error("path/not_found/.")
            return self._send(200, self._dropbox_entry(path, e))
        if rest == "files/list_folder":
            path = arg.get("path", "")
            if path != "" and entries.get(path.lower(), {}).get(".tag") != "folder":
                return self._dropbox_error("path/not_found/..")
            children = sorted(k for k in entries if os.path.dirname(k) == (path.lower() or "/") and k != "/")
            return self._dropbox_page(children, 0)
        if rest == "files/list_folder/continue":
            cursor = arg.get("cursor", "")
            try:
                state = json.loads(base64.urlsafe_b64decode(cursor.encode()).decode())
            except Exception:
                return self._dropbox_error("reset/")
            return self._dropbox_page(state["children"], state["offset"])
        self._send(404, b"")

    def _dropbox_entry(self, path, e):
        out = {".tag": e[".tag"], "name": os.path.basename(path), "path_display": path, "path_lower": path.lower()}
        if e[".tag"] == "file":
            out["size"] = len(e.get("content", ""))
            out["server_modified"] = e.get("server_modified", "2020-01-02T03:04:05Z")
        return out

    def _dropbox_page(self, children, offset):
        size = int(provider_conf("dropbox").get("page_size", 2))
        page = children[offset:offset + size]
        entries = provider_conf("dropbox").get("entries", {})
        more = offset + size < len(children)
        cursor = base64.urlsafe_b64encode(json.dumps({"children": children, "offset": offset + size}).encode())
        self._send(200, {"entries": [self._dropbox_entry(entries[c].get("display", c), entries[c]) for c in page],
                         "cursor": cursor.decode(), "has_more": more})

    def _dropbox_content(self, rest, q, body):
        if not self._bearer("dropbox"):
            return
        if rest != "files/download" or self.command != "POST":
            return self._send(404, b"")
        if body or self.headers.get("Content-Type"):
            return self._send(400, "Error in call to API function \"files/download\": Bad HTTP \"Content-Type\" "
                                   "header: expected no body", ctype="text/plain")
        raw = self.headers.get("Dropbox-API-Arg", "")
        try:
            raw.encode("ascii")
            arg = json.loads(raw)
        except (UnicodeEncodeError, ValueError):
            return self._send(400, "Error in call to API function \"files/download\": bad Dropbox-API-Arg",
                              ctype="text/plain")
        e = provider_conf("dropbox").get("entries", {}).get(arg.get("path", "").lower())
        if e is None or e[".tag"] != "file":
            return self._dropbox_error("path/not_found/..")
        self._send(200, e.get("content", ""), [("Dropbox-API-Result", json.dumps({"name": "x"}))],
                   "application/octet-stream")

    # ------------------------------------------------------------ Google
    def _google(self, rest, q, body):
        if not self._bearer("googledrive"):
            return
        conf = provider_conf("googledrive")
        files = conf.get("files", {})
        first = {k: v[0] for k, v in q.items()}
        if rest == "about":
            if first.get("fields") != "user":
                return self._send(400, {"error": {"code": 400, "message": "fields"}})
            return self._send(200, {"user": conf["user"]})
        if rest == "files":
            return self._google_list(files, first)
        m = re.match(r"^files/([^/]+)(/export)?$", rest)
        if not m:
            return self._send(404, {"error": {"code": 404, "message": "Not Found"}})
        file_id = urllib.parse.unquote(m.group(1))
        f = files.get(file_id)
        if f is None:
            return self._send(404, {"error": {"code": 404, "message": "File not found: %s." % file_id}})
        if m.group(2):
            exports = f.get("exports", {})
            if first.get("mimeType") not in exports:
                return self._send(403, {"error": {"code": 403, "message": "Export only supports Docs Editors files."}})
            return self._send(200, exports[first["mimeType"]], ctype=first["mimeType"])
        if first.get("alt") == "media":
            if "content" not in f:
                return self._send(403, {"error": {"code": 403, "message": "Only files with binary content can be downloaded."}})
            return self._send(200, f["content"], ctype="application/octet-stream")
        return self._send(200, self._google_entry(file_id, f))

    @staticmethod
    def _google_entry(file_id, f):
        e = {"id": file_id, "name": f["name"], "mimeType": f["mimeType"], "parents": f.get("parents", [])}
        if "content" in f:
            e["size"] = str(len(f["content"]))
        e["modifiedTime"] = f.get("modifiedTime", "2021-02-03T04:05:06.789Z")
        return e

    def _google_list(self, files, first):
        query = first.get("q", "")
        m = re.match(r"^'((?:[^'\\]|\\.)*)' in parents and trashed = false$", query)
        if m:
            parent = re.sub(r"\\(.)", r"\1", m.group(1))
            chosen = [k for k, f in files.items() if parent in f.get("parents", [])]
        elif query == "trashed = false":
            chosen = list(files.keys())
        else:
            return self._send(400, {"error": {"code": 400, "message": "Invalid Value"}})
        chosen.sort()
        size = min(int(first.get("pageSize", "100")), int(provider_conf("googledrive").get("page_size", 1000)))
        offset = int(first.get("pageToken") or 0)
        page = chosen[offset:offset + size]
        out = {"files": [self._google_entry(k, files[k]) for k in page]}
        if offset + size < len(chosen):
            out["nextPageToken"] = str(offset + size)
        self._send(200, out)

    # ------------------------------------------------------------ Graph
    def _graph(self, rest, q, body):
        if not self._bearer("onedrive"):
            return
        conf = provider_conf("onedrive")
        items = conf.get("items", {})
        if rest == "me":
            return self._send(200, conf["user"])
        if rest == "me/drives":
            return self._send(200, {"@odata.context": "drives", "value": conf.get("drives", [])})
        m = re.match(r"^me/drive/(?:items/([^/]+)|(root))(/children)?$", rest)
        if not m:
            return self._send(400, {"error": {"code": "invalidRequest", "message": "Invalid request"}})
        item_id = "root" if m.group(2) else urllib.parse.unquote(m.group(1))
        if m.group(3):
            if item_id != "root" and items.get(item_id, {}).get("folder") is None:
                return self._send(404, {"error": {"code": "itemNotFound", "message": "Item not found"}})
            children = sorted(k for k, v in items.items() if v.get("parent") == item_id)
            size = int(conf.get("page_size", 200))
            skip = int(q.get("$skiptoken", ["0"])[0])
            page = children[skip:skip + size]
            out = {"@odata.context": "children", "value": [self._graph_item(k, items[k]) for k in page]}
            if skip + size < len(children):
                out["@odata.nextLink"] = self._api_url("graph/v1.0/" + rest + "?$skiptoken=%d" % (skip + size))
            return self._send(200, out)
        item = items.get(item_id)
        if item is None:
            return self._send(404, {"error": {"code": "itemNotFound", "message": "Item not found",
                                              "innerError": {"date": "2024-05-06T07:08:09"}}})
        return self._send(200, self._graph_item(item_id, item))

    def _graph_item(self, item_id, item):
        e = {"id": item_id, "name": item["name"], "size": item.get("size", len(item.get("content", "")))}
        if item.get("folder") is not None:
            e["folder"] = {"childCount": item["folder"]}
        else:
            e["file"] = {"mimeType": "application/octet-stream"}
            e["@microsoft.graph.downloadUrl"] = self._download_url("onedrive", item_id)
        return e


class DownloadHandler(Handler):
    server_kind = "download"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--tls-workdir", help="serve HTTPS with a fresh test PKI made in this folder")
    args = ap.parse_args()
    with open(args.fixture) as f:
        STATE["fixture"] = json.load(f)
    api = Server(("127.0.0.1", 0), Handler)
    dl = Server(("127.0.0.1", 0), DownloadHandler)
    if args.tls_workdir:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backend"))
        from fake_backend import make_pki
        _, cert_file, key_file = make_pki(args.tls_workdir)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_file, key_file)
        api.socket = ctx.wrap_socket(api.socket, server_side=True)
        dl.socket = ctx.wrap_socket(dl.socket, server_side=True)
        STATE["scheme"] = "https"
    STATE["api_port"] = api.server_address[1]
    STATE["download_port"] = dl.server_address[1]
    for s in (api, dl):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("port %d download %d" % (STATE["api_port"], STATE["download_port"]), flush=True)
    sys.stdin.read()
    api.shutdown()
    dl.shutdown()


if __name__ == "__main__":
    main()
