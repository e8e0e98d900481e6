"""A handle on a running marvok-sim through its HTTP control API, for host
developers' own tests: start one on a free loopback address (or attach to one
by its URL), change what its instruments do, script their next requests, and
watch what they were sent.

    from marvok.simulator import Simulator

    with Simulator.start() as sim:          # marvok-sim on 127.x.y.z:502
        sim.set(fpm=12.5)                   # its first instrument
        sim.set(fault="silent")
        sim.script(["exception", "serve"])
        with sim.events() as events:
            ...                             # the host reads sim.address
            request = events.next("request", timeout=5)

Only the standard library is used.
"""

import http.client
import json
import os
import queue
import random
import selectors
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

__all__ = ["Simulator", "ApiError", "EventStream"]

READY_SECONDS = 10
STOP_SECONDS = 5
ADDRESS_TRIES = 50
REQUEST_SECONDS = 10


class ApiError(Exception):
    """The API refused a request: ``status`` is the HTTP status, ``key`` the
    setting at fault (or None), ``reason`` the API's message."""

    def __init__(self, status, reason, key=None):
        super().__init__(f"{status}: {reason}" + (f" (key {key})" if key else ""))
        self.status = status
        self.reason = reason
        self.key = key


def _random_loopback():
    return f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


def _program(program):
    found = program or os.environ.get("MARVOK_SIM") or shutil.which("marvok-sim")
    if not found:
        raise FileNotFoundError("marvok-sim not found: pass program=, set MARVOK_SIM, or put it on PATH")
    return found


def _setting_name(name):
    """fpm_wave -> fpm-wave, so settings read as Python keywords."""
    return name.replace("_", "-")


def _step(step):
    """A script step from "exception", ("late", 500), ("raw", "00 01") or a
    dict as the API takes it."""
    if isinstance(step, dict):
        return step
    if isinstance(step, str):
        return {"step": step}
    name, argument = step
    return {"step": name, "bytes" if name == "raw" else "ms": argument}


class EventStream:
    """The simulator's event stream, read on a thread of its own into a
    queue: ``next()`` waits (bounded) for the next event, ``drain()`` takes
    what has come. Each event is (kind, data): kind "request", "connection"
    or "dropped", data the decoded JSON."""

    def __init__(self, host, port, path, headers):
        self._queue = queue.Queue()
        # A socket of our own rather than http.client's, which lets go of it
        # for a response that lasts until the connection closes.
        self._sock = socket.create_connection((host, port), timeout=REQUEST_SECONDS)
        try:
            netloc = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
            lines = [f"GET {path} HTTP/1.1", f"Host: {netloc}", "Accept: text/event-stream"]
            lines += [f"{name}: {value}" for name, value in headers.items() if name != "Accept"]
            self._sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            self._file = self._sock.makefile("rb")
            status_line = self._file.readline().decode("latin-1")
            status = int(status_line.split()[1]) if len(status_line.split()) > 1 else 0
            length = 0
            while (line := self._file.readline().decode("latin-1").strip()):
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            if status != 200:
                raise _error(status, self._file.read(length))
        except BaseException:
            self._sock.close()
            raise
        # Events come at any time: reads wait for them without a time-out,
        # and close() ends the wait by shutting the socket.
        self._sock.settimeout(None)
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        if not self._ready.wait(REQUEST_SECONDS):
            self.close()
            raise TimeoutError("the event stream did not start")

    def _read(self):
        kind, data = None, []
        try:
            for raw in self._file:
                line = raw.decode("utf-8").rstrip("\r\n")
                if line.startswith(":"):
                    self._ready.set()
                elif line.startswith("event:"):
                    kind = line[6:].strip()
                elif line.startswith("data:"):
                    data.append(line[5:].strip())
                elif not line:
                    if kind and data:
                        self._queue.put((kind, json.loads("\n".join(data))))
                    kind, data = None, []
        except (OSError, ValueError):
            pass
        finally:
            self._ready.set()
            self._queue.put(None)

    def next(self, kind=None, timeout=5.0):
        """The next event (of ``kind`` when given, skipping others); raises
        TimeoutError after ``timeout`` seconds, EOFError once the stream
        has ended."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no {kind or ''} event within {timeout} s".replace("  ", " "))
            try:
                item = self._queue.get(timeout=remaining)
            except queue.Empty:
                continue
            if item is None:
                self._queue.put(None)
                raise EOFError("the event stream has ended")
            if kind is None or item[0] == kind:
                return item

    def drain(self):
        """Every event that has come so far, without waiting."""
        items = []
        while True:
            try:
                item = self._queue.get_nowait()
            except queue.Empty:
                return items
            if item is None:
                self._queue.put(None)
                return items
            items.append(item)

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._thread.join(STOP_SECONDS)
        self._file.close()
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _error(status, body):
    try:
        document = json.loads(body)
        return ApiError(status, document.get("error", ""), document.get("key"))
    except ValueError:
        return ApiError(status, body.decode("utf-8", "replace").strip())


def _low_port_advice(program, port, output):
    """Why the simulator could not listen on a privileged port, and the ways
    that work for a test of a host: the library always reads port 502, so
    another port is no way out."""
    said = output.strip().splitlines()[-1].split(" (port ")[0]
    return (f"{said}. Port {port} needs root, and the library always connects to port 502, "
            "so a test of a host cannot use another port. Run the tests as root; or, as "
            "any user, in a private user and network namespace: unshare --user "
            "--map-root-user --net sh -c 'ip link set lo up && exec python3 -m pytest ...'; "
            "or let the simulator bind low ports (once, as root): setcap "
            f"cap_net_bind_service=+ep {program}")


class Simulator:
    """A running marvok-sim, reached through its control API at ``url``.
    ``address`` is its first instrument's address (where a host connects,
    port 502 unless the simulator was started otherwise); methods that take
    an ``address`` default to it. Make one with ``start()`` or
    ``attach()``; as a context manager it stops what it started."""

    def __init__(self, url, token=None, process=None, addresses=()):
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme != "http" or not parsed.hostname:
            raise ValueError(f"not an http:// URL: {url!r}")
        query = urllib.parse.parse_qs(parsed.query)
        self.url = f"http://{parsed.netloc}/"
        self.token = token or (query.get("token") or [None])[0]
        self._host = parsed.hostname
        self._port = parsed.port or 80
        self._process = process
        self.addresses = list(addresses)
        if not self.addresses:
            page = self.instruments(limit=1)
            self.addresses = [item["address"] for item in page["items"]]
        self.address = self.addresses[0] if self.addresses else None

    @classmethod
    def attach(cls, url, token=None):
        """The simulator whose API is at ``url`` (a token in its query, as
        marvok-sim prints it, is used); not stopped by this handle."""
        return cls(url, token)

    @classmethod
    def start(cls, *args, program=None, listen=None, port=502, ready_seconds=READY_SECONDS):
        """Starts marvok-sim with ``args`` (more flags, e.g. "--fpm", "12")
        and the API on port 0 of its first address; waits until it is ready.
        ``listen`` is an address or range; by default a random free loopback
        address, another one tried while one is taken. Raises
        PermissionError, with the ways out, when the port needs root."""
        program = _program(program)
        tries = 1 if listen else ADDRESS_TRIES
        for _ in range(tries):
            chosen = listen or _random_loopback()
            first = chosen.split("-")[0]
            http_at = f"[{first}]:0" if ":" in first else f"{first}:0"
            process = subprocess.Popen(
                [program, "--listen", chosen, "--port", str(port), "--http", http_at, *args],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            output = _read_until(process, "console on ", time.monotonic() + ready_seconds)
            if output is not None and "console on " in output:
                url = output.split("console on ", 1)[1].split()[0]
                addresses = [line.split("listening on ", 1)[1].rsplit(":", 1)[0].strip("[]")
                             for line in output.splitlines() if line.startswith("listening on ")]
                return cls(url, process=process, addresses=addresses)
            _stop(process)
            if output is None:
                raise TimeoutError(f"marvok-sim was not ready within {ready_seconds} s")
            if "Permission denied" in output and 0 < port < 1024:
                raise PermissionError(_low_port_advice(program, port, output))
            if "in use" not in output or listen:
                raise RuntimeError(f"marvok-sim failed to start: {output.strip()}")
        raise RuntimeError(f"no free loopback address for marvok-sim in {ADDRESS_TRIES} tries")

    # The API ---------------------------------------------------------------

    def _headers(self):
        headers = {"Accept": "application/json"}
        if self.token:
            headers["Authorization"] = f"Bearer {self.token}"
        return headers

    def request(self, method, path, body=None):
        """One API call: the decoded JSON reply, or ApiError. ``body`` is
        sent as JSON, or as it is when it is bytes."""
        connection = http.client.HTTPConnection(self._host, self._port, timeout=REQUEST_SECONDS)
        try:
            headers = self._headers()
            data = None
            if body is not None:
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            payload = response.read()
        finally:
            connection.close()
        if response.status >= 400:
            raise _error(response.status, payload)
        if response.getheader("Content-Type", "").startswith("application/json"):
            return json.loads(payload)
        return payload.decode("utf-8")

    def _at(self, address):
        return urllib.parse.quote(address or self.address, safe="")

    def plant(self):
        """Seed, port, instrument count, totals, and the run (see run())."""
        return self.request("GET", "/api/plant")

    def run(self):
        """This run of the simulator: (run, started), a text of 16 hex digits
        drawn afresh each time marvok-sim starts, and when it started (unix
        ms). Another run means the simulator restarted, whatever its seed."""
        plant = self.plant()
        return plant["run"], plant["started"]

    def load_plant(self, plant_file):
        """Loads a plant file (as marvok-sim --dump writes it) into the
        running plant: every instrument it names takes the file's settings
        and script. ``plant_file`` is the file's text (str or bytes) or a
        path (os.PathLike). All or nothing: an address the plant does not
        serve, or any bad value, raises ApiError naming where, and nothing
        changed. Returns {"changed": N, "not_applied": [keys]}, the keys a
        running plant cannot take (port, seed, timeouts, limits, http)."""
        if isinstance(plant_file, os.PathLike):
            with open(plant_file, "rb") as file:
                plant_file = file.read()
        if isinstance(plant_file, str):
            plant_file = plant_file.encode()
        return self.request("PATCH", "/api/plant", plant_file)

    def instruments(self, filter=None, offset=0, limit=100, sort=None, faulted=None, polled_within=None):
        """A page of instruments: {"total", "offset", "limit", "items"}.
        ``filter`` an address, prefix or range; ``sort`` "plant",
        "activity" (the latest request first), "requests", "faults", "fpm"
        or "f" (the largest first), "fault" (the faulted first) or
        "client" (by the last client); ``faulted`` True for only
        those with a fault or script steps waiting, False for the others;
        ``polled_within`` milliseconds: only those whose latest request
        came at most that long ago (the simulator's clock). ``total``
        counts every instrument the filters leave."""
        query = {"offset": offset, "limit": limit}
        if filter:
            query["filter"] = filter
        if sort:
            query["sort"] = sort
        if faulted is not None:
            query["faulted"] = "true" if faulted else "false"
        if polled_within is not None:
            query["polled_within"] = polled_within
        return self.request("GET", "/api/instruments?" + urllib.parse.urlencode(query))

    def instrument(self, address=None):
        return self.request("GET", f"/api/instruments/{self._at(address)}")

    def set(self, address=None, **settings):
        """Changes settings of one instrument, from its next request on:
        set(fpm=12.5, fault="silent", fpm_wave="sine:20:60s"). Returns the
        instrument; ApiError when refused (then nothing changed)."""
        body = {_setting_name(name): value for name, value in settings.items()}
        return self.request("PATCH", f"/api/instruments/{self._at(address)}", body)

    def set_all(self, filter="all", **settings):
        """As set(), for every instrument the filter names; returns how many."""
        body = {_setting_name(name): value for name, value in settings.items()}
        query = urllib.parse.urlencode({"filter": filter})
        return self.request("PATCH", f"/api/instruments?{query}", body)["changed"]

    def script(self, steps, address=None):
        """What the instrument does with its next requests, one step each:
        "serve", "silent", "close", "reset", "exception", ("late", MS),
        ("split", MS), ("raw", "HEX PAIRS"); then its fault setting again.
        An empty list clears the script."""
        return self.request("PUT", f"/api/instruments/{self._at(address)}/script", [_step(s) for s in steps])

    def input(self, address=None):
        """Its input registers 0-9 as they stand: the words the latest read
        was served (FPM in 0-1 and F in 4-5, low word first)."""
        return self.request("GET", f"/api/instruments/{self._at(address)}/input")["registers"]

    def holding(self, address=None):
        return self.request("GET", f"/api/instruments/{self._at(address)}/holding")["registers"]

    def set_holding(self, values, first=0, address=None):
        body = {"first": first, "values": list(values)}
        return self.request("PUT", f"/api/instruments/{self._at(address)}/holding", body)["registers"]

    def metrics(self):
        return self.request("GET", "/metrics")

    def events(self, filter=None):
        """An EventStream of what happens from now on (at the instruments the
        filter names, all by default); close it, or use it in a with."""
        query = {"filter": filter} if filter else {}
        path = "/api/events" + ("?" + urllib.parse.urlencode(query) if query else "")
        return EventStream(self._host, self._port, path, self._headers())

    # Life ------------------------------------------------------------------

    def stop(self):
        """Stops the simulator if this handle started it."""
        if self._process is not None:
            _stop(self._process)
            self._process = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _read_until(process, marker, deadline):
    """The program's output up to and including the line with ``marker``, or
    all it printed before exiting; None when the deadline passed first."""
    output = b""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while marker.encode() not in output or not output.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not selector.select(remaining):
                return None
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            output += chunk
    return output.decode(errors="replace")


def _stop(process):
    process.terminate()
    try:
        process.wait(STOP_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(STOP_SECONDS)
    process.stdout.close()
