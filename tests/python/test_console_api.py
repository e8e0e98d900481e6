"""What marvok.simulator offers beside a console: the input registers as
served, the list's quick filters, the run's identity, and a plant file
loaded into a running simulator; each checked against the simulator itself."""

import os
import random
import socket
import struct
import subprocess

import pytest

import marvok
from marvok.simulator import ApiError, Simulator


def read_input(address, first, count, timeout=5):
    """The words a Modbus read of input registers returns."""
    frame = struct.pack(">HHHBBHH", 1, 0, 6, 1, 4, first, count)
    with socket.create_connection((address, 502), timeout=timeout) as sock:
        sock.sendall(frame)
        reply = b""
        while len(reply) < 9 + 2 * count:
            chunk = sock.recv(300)
            assert chunk, "the instrument closed before its reply"
            reply += chunk
    return list(struct.unpack(f">{count}H", reply[9:9 + 2 * count]))


@pytest.mark.marvok_sim_args("--fpm-wave", "sine:20:3s", "--f", "49.5")
def test_input_registers_are_the_words_a_read_was_served(marvok_sim):
    # A moving FPM is written into the table by each read that covers it:
    # input() shows the words that read got, whichever registers it covered.
    for first, count in [(0, 10), (0, 2), (4, 2), (1, 4)]:
        words = read_input(marvok_sim.address, first, count)
        assert marvok_sim.input()[first:first + count] == words, (first, count)
    assert len(marvok_sim.input()) == 10


@pytest.fixture
def four():
    """A simulator of four instruments 127.a.b.1-4."""
    base = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}"
    with Simulator.start(listen=f"{base}.1-{base}.4") as sim:
        yield sim, [f"{base}.{i}" for i in range(1, 5)]


def test_quick_filters(four):
    # .2 has a fault, .3 script steps waiting; .1 was read by a host just now.
    sim, (a, b, c, d) = four
    sim.set(address=b, fault="silent")
    sim.script(["exception"], address=c)
    assert marvok.Marvok().read_fpm(a) == 350.0
    cases = [
        (dict(faulted=True), [b, c]),                         # a fault or a script
        (dict(faulted=False), [a, d]),                        # neither
        (dict(polled_within=60000), [a]),                     # read within the minute
        (dict(polled_within=60000, faulted=True), []),        # both at once
        (dict(faulted=False, filter=d), [d]),                 # with an address filter
        (dict(faulted=True, offset=1, limit=1), [c]),         # paged; total counts all
    ]
    for query, addresses in cases:
        page = sim.instruments(**query)
        assert [item["address"] for item in page["items"]] == addresses, query
        assert page["total"] == (2 if query.get("offset") else len(addresses)), query
    for query, key in [(dict(polled_within=-5), "polled_within"), (dict(polled_within=86400001), "polled_within")]:
        with pytest.raises(ApiError) as refused:
            sim.instruments(**query)
        assert (refused.value.status, refused.value.key) == (400, key)


def test_the_run_identity_changes_with_a_restart(marvok_sim):
    # The same simulator keeps its run; another start is another run.
    run, started = marvok_sim.run()
    assert len(run) == 16 and int(run, 16) >= 0
    assert marvok_sim.run() == (run, started)
    with Simulator.start() as other:
        assert other.run()[0] != run
        assert other.run()[1] >= started


def dump_of(address, *flags):
    """marvok-sim --dump of a plant at `address` with `flags`."""
    program = os.environ["MARVOK_SIM"]
    return subprocess.run([program, "--listen", address, *flags, "--dump"], check=True,
                          capture_output=True, timeout=30).stdout


def test_a_plant_file_from_dump_loads_into_a_running_simulator(marvok_sim, tmp_path):
    # The dump of a plant with other settings at the same address, loaded,
    # shows as those settings; the keys a running plant cannot take are named.
    text = dump_of(marvok_sim.address, "--fpm", "12.5", "--f-noise", "uniform:0.5", "--fault", "first-exception",
                   "--seed", "7")
    answer = marvok_sim.load_plant(text)
    assert answer["changed"] == 1
    assert "seed" in answer["not_applied"] and "port" in answer["not_applied"]
    settings = marvok_sim.instrument()["settings"]
    assert (settings["fpm"], settings["f-noise"], settings["fault"]) == (12.5, "uniform:0.5", "first-exception")
    # A path loads the same way; the built-in settings come back.
    path = tmp_path / "plant.json"
    path.write_bytes(dump_of(marvok_sim.address))
    assert marvok_sim.load_plant(path)["changed"] == 1
    assert marvok_sim.instrument()["settings"]["fpm"] == 350


def test_a_refused_plant_file_changes_nothing(marvok_sim):
    # An address the simulator does not serve is refused where it is named,
    # and the instrument the file also names keeps what it had.
    before = marvok_sim.instrument()["settings"]
    plant = ('{"instruments": [{"listen": "%s", "fpm": 1}, {"listen": "127.0.0.0", "fpm": 2}]}'
             % marvok_sim.address)
    with pytest.raises(ApiError) as refused:
        marvok_sim.load_plant(plant)
    assert (refused.value.status, refused.value.key) == (400, "instruments[1].listen")
    assert "127.0.0.0" in refused.value.reason
    with pytest.raises(ApiError) as refused:
        marvok_sim.load_plant("")
    assert refused.value.status == 400 and "malformed JSON" in refused.value.reason
    assert marvok_sim.instrument()["settings"] == before
