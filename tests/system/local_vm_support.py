"""What the local VM tests need around the real launcher: the fake platform
backend over HTTPS, a signed application and deployment, the launch, the
VM set-up and the Python peer on the agent socket."""
import base64
import json
import os
import ssl
import subprocess
import sys
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))

from agent_peer import Peer, new_rsa_key, spki_der  # noqa: E402
from conftest import http  # noqa: E402

SIGNER = os.environ.get("ZORURUD_SIGNER", "")
ROOT_KEY = os.environ.get("ZORURUD_ROOT_KEY", "")
FAKE_BACKEND = os.path.join(HERE, "..", "fakes", "backend", "fake_backend.py")

LAUNCH = {"application": "vmapp", "deployment": "vmdep", "version": {"maj": 1, "min": 0, "pat": 0}}


class FakeBackend:
    """fake_backend.py on free loopback ports; ends when its stdin closes."""

    def __init__(self, workdir):
        os.makedirs(workdir, exist_ok=True)
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_BACKEND, "--workdir", str(workdir)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        ports = json.loads(self.proc.stdout.readline())
        self.https = ports["https"]
        self.control_port = ports["control"]
        self.ca_file = ports["ca_file"]
        self.host = "127.0.0.1:%d" % self.https

    def control(self, method, path, doc=None):
        data = json.dumps(doc).encode() if doc is not None else (b"{}" if method == "POST" else None)
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control_port, path), method=method, data=data)
        with urllib.request.urlopen(req, timeout=60) as resp:
            return json.loads(resp.read())

    def get(self, path, cookie):
        """GET on the backend itself over HTTPS, trusting the fake's CA."""
        tls = ssl.create_default_context(cafile=self.ca_file)
        req = urllib.request.Request("https://%s%s" % (self.host, path), headers={"Cookie": "MV_AUTH=" + cookie})
        with urllib.request.urlopen(req, timeout=60, context=tls) as resp:
            return json.loads(resp.read())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def sign_app(tmp_path, backend, page="bridge_page.html"):
    """The bundle (with the page) and the deployment, both signed by the root."""
    app = tmp_path / "app"
    app.mkdir()
    with open(os.path.join(HERE, page), "rb") as f:
        (app / "index.html").write_bytes(f.read())
    bundle = tmp_path / "vmapp.szip"
    subprocess.run([SIGNER, "bundle", "-key", ROOT_KEY, "-name", LAUNCH["application"], "-version", "1.0.0",
                    "-dir", str(app), "-out", str(bundle)], check=True)
    config = tmp_path / "vmdep.json"
    config.write_text(json.dumps({"applicationName": LAUNCH["application"], "deploymentName": LAUNCH["deployment"],
                                  "logoAddress": "https://logo.example/l.png",
                                  "baseURL": "https://" + backend.host}))
    deployment = tmp_path / "vmdep.dep"
    subprocess.run([SIGNER, "deployment", "-key", ROOT_KEY, "-config", str(config), "-out", str(deployment)],
                   check=True)
    return bundle.read_bytes(), deployment.read_bytes()


def install(l, secret, bundle, deployment):
    for path, body in [("/zorurud/apps", bundle), ("/zorurud/deployments", deployment)]:
        status, _, text = http("POST", l.url(path), headers={"Secret": secret}, data=body, timeout=30)
        assert status == 201, (path, status, text)


def launch(l, secret):
    status, _, body = http("POST", l.url("/zorurud/running"), headers={"Secret": secret},
                           data=json.dumps(LAUNCH).encode(), timeout=30)
    assert status == 200, (status, body, l.output()[-3000:])


def stop_app(l, secret):
    return http("DELETE", l.url("/zorurud/running"), headers={"Secret": secret}, timeout=30)


def vm_setup(l, secret, user_id, key, host):
    """(status, body) of POST /proxy/vm/setup for user_id with key's public half."""
    doc = {"userID": user_id, "publicKeyDER": base64.b64encode(spki_der(key.public_key())).decode(),
           "morvaneHost": host}
    status, _, body = http("POST", l.url("/proxy/vm/setup"), headers={"Secret": secret},
                           data=json.dumps(doc).encode(), timeout=60)
    return status, body


async def connect(l, secret, user_id, key, server_key):
    ws = await websockets.connect(l.url("/proxy/vm/ws").replace("http://", "ws://"), max_size=None,
                                  ping_interval=None, extra_headers={"Secret": secret})
    peer = Peer(ws)
    await peer.handshake(user_id, key, server_key)
    return peer


__all__ = ["FakeBackend", "Peer", "LAUNCH", "SIGNER", "ROOT_KEY", "connect", "install", "launch", "new_rsa_key",
           "sign_app", "vm_setup", "stop_app"]
