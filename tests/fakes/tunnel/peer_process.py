"""The tunnel peer as a child process for C++ tests.

Prints one JSON line {"address", "echo", "trust_pem"}: the peer's address, the
port of a loopback echo service its firewall lets the client dial, and the
certificate to trust for the peer. Then answers one line per command:
  trust <file>        require the client certificate in file     -> ok
  closing <index>     wait until connection index sent TunnelClosing -> ok | timeout
  connections         the number of connections so far
Ends when its standard input closes.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from driver_process import Echo  # noqa: E402
from tunnel_peer import TUNNEL_CLOSING, TunnelPeer  # noqa: E402


def main():
    echo = Echo().port
    peer = TunnelPeer(allow=(echo,))
    print(json.dumps({"address": peer.address, "echo": echo, "trust_pem": peer.trust_pem.decode()}), flush=True)
    for line in sys.stdin:
        cmd, _, arg = line.strip().partition(" ")
        if cmd == "trust":
            with open(arg, "rb") as f:
                peer.set_trust(f.read())
            answer = "ok"
        elif cmd == "closing":
            try:
                peer.wait_connection(int(arg)).wait_message(TUNNEL_CLOSING)
                answer = "ok"
            except TimeoutError:
                answer = "timeout"
        elif cmd == "connections":
            answer = str(len(peer.connections))
        else:
            answer = "unknown command"
        print(answer, flush=True)
    peer.stop()


if __name__ == "__main__":
    main()
