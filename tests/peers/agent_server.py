"""Starts agent-channel-server (its path in AGENT_CHANNEL_SERVER) with known users."""
import os
import subprocess

from agent_peer import new_rsa_key, pem_of, read_port_line

SERVER = os.environ.get("AGENT_CHANNEL_SERVER", "")

OWNER = "owner-0001"
ALICE = "alice"  # role user, permissions 286 (no PermUsers)
BOB = "bob"      # role manager, PermUsers only


def new_keys():
    return {"owner": new_rsa_key(), "alice": new_rsa_key(), "bob": new_rsa_key()}


class Server:
    def __init__(self, proc, port, key, keys):
        self.proc = proc
        self.url = f"ws://127.0.0.1:{port}/proxy/vm/ws"
        self.key = key  # the server's RSA public key
        self.keys = keys

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start(folder, keys, extra=()):
    """Writes the users' keys into folder and starts the server."""
    for name, k in keys.items():
        (folder / f"{name}.pem").write_bytes(pem_of(k))
    args = [SERVER, "--owner-id", OWNER, "--owner-key", str(folder / "owner.pem"),
            "--user", f"{ALICE}:{folder / 'alice.pem'}:286:0",
            "--user", f"{BOB}:{folder / 'bob.pem'}:1:1", *extra]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port, key = read_port_line(proc, lambda: ": " + proc.stderr.read().decode())
    return Server(proc, port, key, keys)
