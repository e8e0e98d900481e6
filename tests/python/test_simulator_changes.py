"""The simulator's HTTP control API, driven through marvok.simulator and its
pytest fixture: each change it makes (settings, faults, scripts, holding
registers, ranges, a plant file's "http", metrics, events) is observed
through the library or a raw Modbus exchange, as a host would see it."""

import json
import socket
import struct
import subprocess
import time

import pytest

import marvok
from marvok.simulator import Simulator
from loopback import random_loopback
from sim_api import Lines, modbus


@pytest.fixture
def library(library_path):
    return marvok.Marvok(library_path)


def single(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# Changes seen through the library ---------------------------------------------


def test_set_fpm_then_read(marvok_sim, library):
    # A change applies from the next request on, without a restart.
    before = library.read(marvok_sim.address)
    assert before == (350.0, 50.0)
    shown = marvok_sim.set(fpm=12.5, f=0.1)
    assert shown["settings"]["fpm"] == 12.5 and shown["settings"]["f"] == 0.1
    assert shown["now"] == {"fpm": 12.5, "f": single(0.1)}
    assert library.read(marvok_sim.address) == (12.5, single(0.1))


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
