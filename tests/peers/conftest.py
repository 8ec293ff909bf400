"""Fixtures of the secure-channel peer tests."""
import pytest

import agent_server


@pytest.fixture(scope="session")
def channel_keys():
    return agent_server.new_keys()


def _serve(tmp_path_factory, keys, extra):
    if not agent_server.SERVER:
        pytest.skip("AGENT_CHANNEL_SERVER is not set")
    s = agent_server.start(tmp_path_factory.mktemp("channel"), keys, extra)
    yield s
    s.stop()


@pytest.fixture(scope="session")
def channel_server(tmp_path_factory, channel_keys):
    """The channel as the VM server configures it (100000 iterations)."""
    yield from _serve(tmp_path_factory, channel_keys, [])


@pytest.fixture(scope="session")
def fast_channel_server(tmp_path_factory, channel_keys):
    """Few PBKDF2 iterations, for tests that run many handshakes; test:perm denied."""
    yield from _serve(tmp_path_factory, channel_keys, ["--iterations", "2", "--deny", "test:perm"])
