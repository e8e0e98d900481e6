"""The simulator's HTTP control API against hostile or careless clients:
Host, Origin and token checks, oversized requests, a client dripping bytes,
and event subscribers that are too many or never read."""

import re
import socket
import subprocess
import time

import pytest

from marvok.simulator import ApiError, Simulator
from loopback import random_loopback
from sim_api import Lines, call


def raw_http(sim, text, timeout=10):
    """Sends `text` as it is and returns the whole answer (status line first)."""
    host, port = sim.url[len("http://"):].rstrip("/").rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout) as sock:
        sock.sendall(text.encode() if isinstance(text, str) else text)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer.decode("utf-8", "replace")


# Security --------------------------------------------------------------------


def test_host_check_refuses_rebound_names(marvok_sim):
    # A Host other than ours, localhost or loopback is most likely a rebound
    # DNS name: 403, nothing served.
    port = marvok_sim.url.rstrip("/").rsplit(":", 1)[1]
    cases = [
        ("evil.example", 403),                 # a foreign name
        (f"evil.example:{port}", 403),         # with our port
        (f"localhost:{port}", 200),            # localhost is ours
        (f"127.0.0.1:{port}", 200),            # so is the loopback form
        (f"{marvok_sim.address}:{port}", 200),  # and the bound address
        ("", 403),                             # none at all
    ]
    for host, status in cases:
        answer = raw_http(marvok_sim, f"GET /api/plant HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n")
        assert answer.startswith(f"HTTP/1.1 {status}"), (host, answer[:80])
        assert "access-control-allow-origin" not in answer.lower()


def test_origin_check_on_changes(marvok_sim):
    # A page of another site may not change anything, nor read; our own
    # page may; no answer carries a CORS grant.
    at = f"/api/instruments/{marvok_sim.address}"
    port = marvok_sim.url.rstrip("/").rsplit(":", 1)[1]
    foreign = {"Origin": "http://evil.example"}
    assert call(marvok_sim, "PATCH", at, {"fpm": 5}, foreign)[0] == 403
    assert call(marvok_sim, "PUT", at + "/script", ["silent"], {"Origin": "null"})[0] == 403
    assert call(marvok_sim, "PATCH", at, {"fpm": 5}, {"Origin": f"http://{marvok_sim.address}:{int(port) + 1}"})[0] == 403
    assert marvok_sim.instrument()["settings"]["fpm"] == 350
    status, headers, _ = call(marvok_sim, "GET", at, None, foreign)
    assert status == 403 and "Access-Control-Allow-Origin" not in headers
    assert call(marvok_sim, "PATCH", at, {"fpm": 5}, {"Origin": f"http://{marvok_sim.address}:{port}"})[0] == 200
    assert call(marvok_sim, "PATCH", at, {"fpm": 6}, {"Origin": f"http://localhost:{port}"})[0] == 200


@pytest.mark.marvok_sim_args("--http-token", "s3cret-token-0123")
def test_token_required_when_given(marvok_sim):
    # With a token, every request needs it, as a Bearer header or ?token=.
    at = f"/api/instruments/{marvok_sim.address}"
    assert marvok_sim.url == marvok_sim.url.split("?")[0]
    cases = [
        ({}, at, 401),                                                  # none
        ({"Authorization": "Bearer wrong"}, at, 401),                  # wrong
        ({"Authorization": "Bearer s3cret-token-0123"}, at, 200),           # right, as a header
        ({}, at + "?token=s3cret-token-0123", 200),                         # right, in the query
        ({}, at + "?token=s3cret-token-012", 401),                          # a prefix of it
        ({"Authorization": "Basic czNjcmV0LXRva2Vu"}, at, 401),        # another scheme
        ({}, "/api/events?token=nope", 401),                           # the stream too
        ({}, "/metrics", 401),                                         # and the metrics
    ]
    for headers, path, status in cases:
        got, answer_headers, _ = call(marvok_sim, "GET", path, None, headers)
        assert got == status, (headers, path)
        if status == 401:
            assert answer_headers.get("WWW-Authenticate") == "Bearer"
    assert call(marvok_sim, "PATCH", at, {"fpm": 1}, {})[0] == 401
    assert marvok_sim.set(fpm=2)["settings"]["fpm"] == 2  # the handle sends it


def test_non_loopback_needs_a_token(sim_program):
    # Every interface without a token: refused at start, exit 2, nothing
    # served; with --http-token auto it starts and prints the token once.
    address = random_loopback()
    refused = subprocess.run([sim_program, "--listen", address, "--port", "0", "--http", "0.0.0.0:0"],
                             capture_output=True, text=True, timeout=10)
    assert refused.returncode == 2
    assert "not a loopback address" in refused.stderr and "--http-token" in refused.stderr
    assert "listening on" not in refused.stdout
    process = subprocess.Popen([sim_program, "--listen", address, "--port", "502", "--http", "0.0.0.0:0",
                                "--http-token", "auto"], stdout=subprocess.PIPE, text=True)
    try:
        output = Lines(process.stdout)
        output.next()
        url = output.next().split()[-1]
        assert url.startswith("http://0.0.0.0:") and "/?token=" in url
        token = url.split("token=")[1]
        assert len(token) == 32
        port = url.split(":")[2].split("/")[0]
        sim = Simulator(f"http://127.0.0.1:{port}/?token={token}")
        assert sim.plant()["instruments"] == 1
        with pytest.raises(ApiError) as caught:
            Simulator(f"http://127.0.0.1:{port}/")
        assert caught.value.status == 401
    finally:
        process.terminate()
        process.wait(5)
        process.stdout.close()


def test_oversized_requests(marvok_sim):
    # A body over 1 MiB gets 413 before it is read; a huge header 431; the
    # instrument is unchanged.
    at = f"/api/instruments/{marvok_sim.address}"
    big = b'{"fpm": 1, "pad": "' + b"x" * (1 << 20) + b'"}'
    status, _, answer = call(marvok_sim, "PATCH", at, big)
    assert status == 413 and "body" in answer["error"]
    answer = raw_http(marvok_sim, f"GET /api/plant HTTP/1.1\r\nHost: localhost\r\nX-Pad: {'y' * 20000}\r\n\r\n")
    assert answer.startswith("HTTP/1.1 431")
    assert marvok_sim.instrument()["settings"]["fpm"] == 350


def _drip_until_dropped(sock, request, marvok_sim):
    """Sends `request` a byte every 0.3 s; the seconds until the server
    closed the connection, or None if it never did within 20 s."""
    start = time.monotonic()
    for sent, byte in enumerate(request):
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return time.monotonic() - start
        if sent == 5:
            # Others are served meanwhile.
            assert marvok_sim.plant()["instruments"] == 1
        sock.settimeout(0.3)
        try:
            if sock.recv(100) == b"":
                return time.monotonic() - start
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - start
        if time.monotonic() - start > 20:
            return None
    return None


def _read_reply(sock):
    """One whole reply with a Content-Length, read within 5 s."""
    sock.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, "closed before the reply's header"
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(body) < length:
        chunk = sock.recv(4096)
        assert chunk, "closed before the reply's body"
        body += chunk
    return head


def test_slow_client_is_dropped(marvok_sim):
    # A client dripping a byte every 0.3 s is dropped: on a new connection
    # when its first request line and header take more than 2 s, and on a
    # connection that has been served, when its next request takes more than
    # the 5 s every request has. Each bound: the time-out, at most one 0.3 s
    # drip to notice, and a second for a busy machine.
    host, port = marvok_sim.url[len("http://"):].rstrip("/").rsplit(":", 1)
    request = b"GET /api/plant HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"z" * 100 + b"\r\n\r\n"
    with socket.create_connection((host, int(port)), timeout=20) as sock:
        took = _drip_until_dropped(sock, request, marvok_sim)
    assert took is not None, "a new connection that drips bytes was never dropped"
    assert 1.9 <= took < 3.5
    with socket.create_connection((host, int(port)), timeout=20) as sock:
        sock.sendall(b"GET /api/plant HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert _read_reply(sock).startswith(b"HTTP/1.1 200")
        took = _drip_until_dropped(sock, request, marvok_sim)
    assert took is not None, "a served connection that drips its next request was never dropped"
    assert 4.9 <= took < 6.5


def test_event_subscribers_are_capped(marvok_sim):
    # At most 16 subscribers at once; the 17th gets 503, and a place freed
    # by one leaving is taken again.
    streams = [marvok_sim.events() for _ in range(16)]
    try:
        with pytest.raises(ApiError) as caught:
            marvok_sim.events()
        assert caught.value.status == 503
        streams.pop().close()
        deadline = time.monotonic() + 10
        while True:
            try:
                streams.append(marvok_sim.events())
                break
            except ApiError:
                assert time.monotonic() < deadline, "a freed place was never taken again"
                time.sleep(0.1)
    finally:
        for stream in streams:
            stream.close()


def test_stalled_subscriber_does_not_slow_modbus(marvok_sim):
    # A subscriber that never reads: its events are dropped and counted,
    # while a keep-alive Modbus client's replies all come, each promptly.
    host, port = marvok_sim.url[len("http://"):].rstrip("/").rsplit(":", 1)
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect((host, int(port)))
    stalled.sendall(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    try:
        deadline = time.monotonic() + 10
        while marvok_sim.plant() and "marvok_sim_event_subscribers 1" not in marvok_sim.metrics():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        frame = bytes.fromhex("0001 0000 0006 01 04 0000 0002")
        slowest = 0.0
        with socket.create_connection((marvok_sim.address, 502), timeout=10) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(40000):
                sent = time.monotonic()
                sock.sendall(frame)
                reply = sock.recv(300)
                slowest = max(slowest, time.monotonic() - sent)
                assert reply[7:9] == b"\x04\x04"
        metrics = marvok_sim.metrics()
        dropped = int(metrics.split("\nmarvok_sim_events_dropped_total ")[1].split()[0])
        assert dropped > 0, "the subscriber's buffer never filled: the test proved nothing"
        # Generous: a loaded CI machine may hold the process for a while, but
        # a reply waiting on the subscriber would wait until the API gave up
        # on it (10 s without progress).
        assert slowest < 5.0
    finally:
        stalled.close()
