"""The simulator's HTTP control API, driven through marvok.simulator and its
pytest fixture, with every change observed through the library (or a raw
Modbus exchange) as a host would see it."""

import http.client
import json
import os
import selectors
import re
import socket
import struct
import subprocess
import time

import pytest

import marvok
from marvok.simulator import ApiError, Simulator
from loopback import random_loopback


@pytest.fixture
def library(library_path):
    return marvok.Marvok(library_path)


def single(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def modbus(address, frame, timeout=5):
    """One exchange with the instrument at address:502, the reply's bytes."""
    with socket.create_connection((address, 502), timeout=timeout) as sock:
        sock.sendall(frame)
        return sock.recv(300)


def raw_http(sim, text, timeout=10):
    """Sends `text` as it is and returns the whole answer (status line first)."""
    host, port = sim.url[len("http://"):].rstrip("/").rsplit(":", 1)
    with socket.create_connection((host.strip("[]"), int(port)), timeout=timeout) as sock:
        sock.sendall(text.encode() if isinstance(text, str) else text)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer.decode("utf-8", "replace")


def call(sim, method, path, body=None, headers=None):
    """(status, headers, decoded body) of one request, refused or not."""
    host, port = sim.url[len("http://"):].rstrip("/").rsplit(":", 1)
    connection = http.client.HTTPConnection(host.strip("[]"), int(port), timeout=10)
    try:
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        connection.request(method, path, body=data, headers=headers or {})
        response = connection.getresponse()
        payload = response.read()
    finally:
        connection.close()
    try:
        decoded = json.loads(payload)
    except ValueError:
        decoded = payload.decode("utf-8", "replace")
    return response.status, dict(response.getheaders()), decoded


# Changes seen through the library ---------------------------------------------


def test_set_fpm_then_read(marvok_sim, library):
    # A change applies from the next request on, without a restart.
    before = library.read(marvok_sim.address)
    assert before == (350.0, 50.0)
    shown = marvok_sim.set(fpm=12.5, f=0.1)
    assert shown["settings"]["fpm"] == 12.5 and shown["settings"]["f"] == 0.1
    assert shown["now"] == {"fpm": 12.5, "f": single(0.1)}
    assert library.read(marvok_sim.address) == (12.5, single(0.1))


class Lines:
    """A child's output a line at a time, each waited for at most `seconds`:
    a program that never prints fails the test instead of hanging it."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.buffer = b""

    def next(self, seconds=10):
        deadline = time.monotonic() + seconds
        while b"\n" not in self.buffer:
            with selectors.DefaultSelector() as selector:
                selector.register(self.fd, selectors.EVENT_READ)
                assert selector.select(max(deadline - time.monotonic(), 0)), f"no line within {seconds} s"
            chunk = os.read(self.fd, 4096)
            if not chunk:
                break
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode() + "\n"


def test_silent_then_no_reply_then_serving_again(marvok_sim, library):
    # The host's error path: a silent instrument gives NoReply; switching the
    # fault off serves again on the same running simulator.
    marvok_sim.set(fault="silent")
    with pytest.raises(marvok.NoReply):
        library.read_fpm(marvok_sim.address)
    marvok_sim.set(fault="none")
    assert library.read_fpm(marvok_sim.address) == 350.0
    counters = marvok_sim.instrument()["counters"]
    # Two silent exchanges (the wait and the retry), then one served.
    assert (counters["faults"], counters["requests"]) == (2, 3)


def test_exception_then_serve_and_the_events_of_that_call(marvok_sim, library):
    # The library retries after the exception and gets the value; the event
    # stream shows both requests, decoded, with the bytes sent.
    marvok_sim.set(fpm=1.5)
    assert marvok_sim.script(["exception", "serve"])["script_left"] == 2
    with marvok_sim.events() as events:
        assert library.read_fpm(marvok_sim.address) == 1.5
        first = events.next("request")[1]
        second = events.next("request")[1]
    assert first["instrument"] == second["instrument"] == marvok_sim.address
    assert (first["function"], first["address"], first["count"]) == (4, 0, 2)
    assert first["applied"] == "step:exception"
    assert first["reply"].endswith(" 84 04")  # exception 04 to function 4
    assert (second["function"], second["address"], second["count"]) == (4, 0, 2)
    assert second["applied"] == "step:serve"
    reply = bytes.fromhex(second["reply"])
    assert reply[7:9] == b"\x04\x04"
    assert struct.unpack(">f", reply[11:13] + reply[9:11])[0] == 1.5
    assert marvok_sim.instrument()["script_left"] == 0


def test_connection_events_and_filter(marvok_sim, library):
    # An event stream filtered to another address sees nothing of this one;
    # an unfiltered one, and one filtered to this address, see the connection
    # open and close around a read.
    with marvok_sim.events(filter="127.255.255.254") as other, marvok_sim.events() as mine, \
            marvok_sim.events(filter=marvok_sim.address) as this_one:
        library.read_fpm(marvok_sim.address)
        for stream in (mine, this_one):
            opened = stream.next("connection")[1]
            assert opened["state"] == "open" and opened["instrument"] == marvok_sim.address
            assert stream.next("request")[1]["applied"] == "serve"
            closed = stream.next("connection", timeout=10)[1]
            assert closed["state"] == "closed" and closed["connection"] == opened["connection"]
        time.sleep(0.3)
        assert other.drain() == []


def test_subscribers_see_the_same_events_in_order(marvok_sim):
    # Each event's text is made once and shared: subscribers that join at
    # different times each get every event from their start, whole and in
    # order, the same as the others, whatever was applied to it.
    marvok_sim.script(["serve"] * 5 + ["exception"] + ["serve"] * 9 + ["silent"])

    def read(sock, tid):
        sock.sendall(struct.pack(">HHHBBHH", tid, 0, 6, 1, 4, 0, 2))

    with marvok_sim.events() as a, marvok_sim.events() as b, \
            socket.create_connection((marvok_sim.address, 502), timeout=5) as sock:
        for tid in range(1, 16):
            read(sock, tid)
            assert sock.recv(300)[:2] == struct.pack(">H", tid)
        with marvok_sim.events() as late:
            for tid in range(16, 31):
                read(sock, tid)
                if tid != 16:  # the silent step sends nothing
                    assert sock.recv(300)[:2] == struct.pack(">H", tid)
            seen = {name: [stream.next("request")[1] for _ in range(count)]
                    for name, stream, count in (("a", a, 30), ("b", b, 30), ("late", late, 15))}
    assert seen["a"] == seen["b"]
    assert seen["late"] == seen["a"][15:]
    # Each reply carries its own transaction id: no event's text stands in
    # for another's.
    replies = [event["reply"] for event in seen["a"]]
    assert [int(reply[:5].replace(" ", ""), 16) for reply in replies if reply] == \
        [tid for tid in range(1, 31) if tid != 16]
    assert [event["applied"] for event in seen["a"]][5:16] == ["step:exception"] + ["step:serve"] * 9 + ["step:silent"]
    assert replies[15] is None


def test_holding_registers_through_api_and_modbus(marvok_sim):
    # Registers set through the API are read over Modbus, and a Modbus write
    # shows in the API.
    assert marvok_sim.set_holding([7, 65535], first=98)[98:] == [7, 65535]
    reply = modbus(marvok_sim.address, bytes.fromhex("0001 0000 0006 01 03 0062 0002"))
    assert reply[7:] == bytes.fromhex("03 04 0007 ffff")
    modbus(marvok_sim.address, bytes.fromhex("0002 0000 0006 01 06 0005 1234"))
    assert marvok_sim.holding()[5] == 0x1234
    full = list(range(100))
    assert marvok_sim.request("PUT", f"/api/instruments/{marvok_sim.address}/holding", full) == {"registers": full}


def test_bulk_change_by_range(sim_program, library):
    # PATCH with a range changes exactly the instruments in it.
    base = random_loopback().rsplit(".", 1)[0]
    with Simulator.start(program=sim_program, listen=f"{base}.1-{base}.3") as sim:
        assert sim.set_all(f"{base}.2-{base}.3", fpm=42) == 2
        assert [library.read_fpm(f"{base}.{d}") for d in (1, 2, 3)] == [350.0, 42.0, 42.0]
        page = sim.instruments(filter=f"{base}.", limit=2)
        assert page["total"] == 3 and [i["address"] for i in page["items"]] == [f"{base}.1", f"{base}.2"]
        assert sim.plant()["instruments"] == 3


def test_attach_by_url(marvok_sim, library):
    # A second handle attached by URL steers the same simulator.
    other = Simulator.attach(marvok_sim.url)
    assert other.address == marvok_sim.address
    other.set(fpm=3.25)
    assert library.read_fpm(marvok_sim.address) == 3.25
    other.stop()  # attached: does not stop the simulator
    assert marvok_sim.plant()["instruments"] == 1


def test_http_in_plant_file(sim_program, tmp_path):
    # "http" in the plant file serves the API like --http does; the plant's
    # port is the one bound when --port 0 left it to the system.
    address = random_loopback()
    plant = tmp_path / "plant.json"
    plant.write_text(json.dumps({"listen": address, "http": f"{address}:0", "defaults": {"fpm": 9}}))
    process = subprocess.Popen([sim_program, "--config", str(plant), "--port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output = Lines(process.stdout)
        lines = [output.next() for _ in range(2)]
        assert lines[0].startswith(f"listening on {address}:")
        port = int(lines[0].rsplit(":", 1)[1])
        assert port != 0
        assert lines[1].startswith(f"console on http://{address}:")
        sim = Simulator.attach(lines[1].split()[-1])
        assert sim.instrument()["settings"]["fpm"] == 9
        assert sim.plant()["port"] == port
    finally:
        process.terminate()
        process.wait(5)
        process.stdout.close()


def test_metrics_count_functions_and_faults(marvok_sim, library):
    # Totals by function code and fault kind, without per-instrument labels.
    marvok_sim.script(["exception", "serve"])
    library.read_fpm(marvok_sim.address)
    text = marvok_sim.metrics()
    lines = dict(line.rsplit(" ", 1) for line in text.splitlines() if line and not line.startswith("#"))
    assert lines['marvok_sim_requests_by_function_total{function="4"}'] == "2"
    assert lines['marvok_sim_faults_by_kind_total{kind="exception"}'] == "1"
    assert lines["marvok_sim_requests_total"] == "2" and lines["marvok_sim_faults_total"] == "1"
    assert marvok_sim.address not in text


# Refusals: nothing of a refused request is applied ---------------------------

REFUSED = [
    # (method, path under the instrument or absolute, body, status, key): what it proves
    ("PATCH", "", b'{"fpm": 1', 400, None),                      # malformed JSON
    ("PATCH", "", {"fpm": 1, "colour": "red"}, 400, "colour"),   # an unknown key, named
    ("PATCH", "", {"fpm": 1, "fault": "bogus"}, 400, "fault"),   # a bad value after a good one: neither applied
    ("PATCH", "", {"fpm": "12"}, 400, "fpm"),                    # a number as text
    ("PATCH", "", {"fpm": 1e39}, 400, "fpm"),                    # beyond a float
    ("PATCH", "", {"fpm": 3e38, "fpm-wave": "sine:1e38:1s"}, 400, "fpm"),  # a wave past a float
    ("PATCH", "", {"fault-rate": 1.5}, 400, "fault-rate"),       # rate outside 0..1
    ("PATCH", "", {"fpm-wave": "sine:1:0s"}, 400, "fpm-wave"),   # the wave parser's own check
    ("PATCH", "", [1, 2], 400, None),                            # not an object
    ("PATCH", "", b"[" * 500000, 400, None),                     # nesting half a megabyte deep: refused, no crash
    ("PATCH", "", b'{"a":' * 150000, 400, None),                 # deep objects, with the duplicate-key watch
    ("PUT", "/script", b"[" * 500000 + b"]" * 500000, 400, None),  # deep but well formed: refused for its depth
    ("PATCH", "", b'{"fpm": 1, "fpm": 2}', 400, None),           # a key twice
    ("PATCH", "/api/instruments/127.9.9.9", {"fpm": 1}, 404, None),  # unknown address
    ("PATCH", "/api/instruments", {"fpm": 1}, 400, "filter"),    # many without a filter
    ("PATCH", "/api/instruments?filter=", {"fpm": 1}, 400, "filter"),  # an empty filter is not all
    ("PATCH", "/api/instruments?filter=bad!", {"fpm": 1}, 400, "filter"),  # malformed filter
    ("PATCH", "/api/instruments?filter=127.0.0.9-127.0.0.1", {"fpm": 1}, 400, "filter"),  # backwards range
    ("GET", "/api/instruments?limit=1001", None, 400, "limit"),  # page beyond the cap
    ("GET", "/api/instruments?offset=-1", None, 400, "offset"),  # negative offset
    ("PUT", "/script", [{"step": "dance"}], 400, "step"),        # unknown step
    ("PUT", "/script", [{"step": "late"}], 400, "ms"),           # late without ms
    ("PUT", "/script", [{"step": "late", "ms": 3600001}], 400, "ms"),  # ms past the fault limit
    ("PUT", "/script", [{"step": "serve", "ms": 5}], 400, "ms"),  # ms where it means nothing
    ("PUT", "/script", [{"step": "raw", "bytes": "0g"}], 400, "bytes"),  # not hex
    ("PUT", "/script", {"step": "serve"}, 400, None),            # not a list
    ("PUT", "/holding", [0] * 99, 400, None),                    # not all 100
    ("PUT", "/holding", {"first": 99, "values": [1, 2]}, 400, "values"),  # past register 99
    ("PUT", "/holding", {"first": 0, "values": [65536]}, 400, "values"),  # not a register value
    ("DELETE", "", None, 405, None),                             # no such method here
    ("GET", "/api/nothing", None, 404, None),                    # no such resource
]


@pytest.mark.parametrize("method, path, body, status, key", REFUSED,
                         ids=[f"{row[0]}{row[1] or ''}-{row[3]}-{n}" for n, row in enumerate(REFUSED)])
def test_refused_requests_change_nothing(marvok_sim, method, path, body, status, key):
    at = f"/api/instruments/{marvok_sim.address}"
    full = path if path.startswith("/api") else at + path
    before = marvok_sim.instrument(), marvok_sim.holding()
    got, headers, answer = call(marvok_sim, method, full, body)
    assert got == status, answer
    assert headers["Content-Type"] == "application/json"
    assert isinstance(answer["error"], str) and answer["error"]
    assert answer.get("key") == key
    assert (marvok_sim.instrument(), marvok_sim.holding()) == before


def test_handle_raises_api_errors(marvok_sim):
    # The handle turns a refusal into ApiError with the status and key.
    with pytest.raises(ApiError) as caught:
        marvok_sim.set(fault_rate=2)
    assert caught.value.status == 400 and caught.value.key == "fault-rate"
    # An empty filter, a variable never set, changes nothing.
    with pytest.raises(ApiError) as caught:
        marvok_sim.set_all("", fpm=5)
    assert caught.value.status == 400 and caught.value.key == "filter"
    assert marvok_sim.instrument()["settings"]["fpm"] == 350


# The OpenAPI description against what the server does -----------------------


def test_openapi_describes_what_is_served(marvok_sim):
    # Every documented operation is answered (not 404 or 405) with a status
    # it documents, and every other method on a documented path is 405.
    document = marvok_sim.request("GET", "/api/openapi.json")
    assert document["openapi"].startswith("3.")
    filled = {"{address}": marvok_sim.address, "{file}": "nothing.js"}
    bodies = {"patch": {"fpm": 2}, "put": None}
    methods = {"get", "put", "patch", "post", "delete"}
    for path, item in document["paths"].items():
        concrete = path
        for name, value in filled.items():
            concrete = concrete.replace(name, value)
        for method in methods:
            if method == "get" and path == "/api/events":
                continue  # a stream: checked by the event tests
            body = bodies.get(method)
            if path.endswith("/script"):
                body = []
            if path.endswith("/holding") and method == "put":
                body = {"first": 0, "values": [1]}
            query = "?filter=all" if path == "/api/instruments" and method == "patch" else ""
            status, _, answer = call(marvok_sim, method.upper(), concrete + query, body)
            if method in item:
                assert status in {int(code) for code in item[method]["responses"]}, (method, path, status)
                assert status != 405, (method, path)
            else:
                assert status == 405, (method, path, status, answer)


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
