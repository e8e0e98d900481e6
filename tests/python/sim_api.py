"""What the tests of the simulator's HTTP control API share: one raw Modbus
exchange, one HTTP request whose refusal is an answer like any other, and a
child's output read a line at a time without hanging."""

import http.client
import json
import os
import selectors
import socket
import time


def modbus(address, frame, timeout=5):
    """One exchange with the instrument at address:502, the reply's bytes."""
    with socket.create_connection((address, 502), timeout=timeout) as sock:
        sock.sendall(frame)
        return sock.recv(300)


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
