"""What the library makes of each fault the simulator can play: the table in
docs/simulator.md, checked against the built library. Each case runs in a
process of its own against an instrument of its own, all at once, so the
whole table costs about the longest case (some 8 s), not their sum; every
wait is bounded."""

import concurrent.futures
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import loopback
import marvok

FPM = 42.5
VALUE = "value"

CASES = [
    # (fault, result, least seconds the call takes): what each row proves
    ("none", VALUE, 0.1),              # a plain read, with the 100 ms pause
    ("silent", "no reply", 7.5),       # nothing answered: two full 4 s waits
    ("close", "no reply", 0),          # a closed connection fails both exchanges
    ("reset", "no reply", 0),          # so does a reset one
    ("exception", "no reply", 0),      # an exception reply, twice, is no value
    ("late:1000", VALUE, 1.0),         # a reply within the first 4 s wait
    ("late:5000", VALUE, 5.0),         # the first request's reply, caught in the retry's wait
    ("late:20000", "no reply", 7.5),   # past both waits (about 8 s), far enough to survive a stall
    ("split:1000", VALUE, 1.0),        # the two pieces of one reply, 1 s apart, make the value
    ("first-silent", VALUE, 4.0),      # the retry is answered after the first wait ran out
    ("first-close", "no reply", 0),    # the retry runs on the same, closed connection
    ("first-reset", "no reply", 0),    # likewise after a reset
    ("first-exception", VALUE, 0.1),   # the retry is answered
    ("first-late:1000", VALUE, 1.0),   # a late first reply within the first wait
    ("first-late:20000", "no reply", 7.5),  # past both waits: the retry's answer waits behind it
    ("first-split:1000", VALUE, 1.0),  # a split first reply, reassembled
]

PROBE = """
import json, sys, time, marvok
m = marvok.Marvok(sys.argv[1])
start = time.monotonic()
value = m.raw.MARVOK_MODBUS_READ_FPM(*map(int, sys.argv[2].split(".")), 0)
print(json.dumps({"value": value, "seconds": time.monotonic() - start}))
"""
CALL_SECONDS = 30


def _one(sim_program, library_path, fault):
    with loopback.simulator(sim_program, "--fpm", str(FPM), "--fault", fault) as address:
        env = dict(os.environ, PYTHONPATH=str(Path(marvok.__file__).parent.parent),
                   PYTHONDONTWRITEBYTECODE="1")
        run = subprocess.run([sys.executable, "-c", PROBE, library_path, address],
                             env=env, capture_output=True, text=True, timeout=CALL_SECONDS)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module")
def outcomes(sim_program, library_path):
    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        futures = {fault: pool.submit(_one, sim_program, library_path, fault)
                   for fault, _, _ in CASES}
        return {fault: future for fault, future in futures.items()}


def _named(value):
    return {marvok.NO_CONNECTION: "no connection", marvok.NO_REPLY: "no reply",
            FPM: VALUE}.get(value, f"wrong value {value!r}")


@pytest.mark.parametrize("fault, result, least_seconds", CASES)
def test_fault_table(outcomes, fault, result, least_seconds):
    outcome = outcomes[fault].result()
    assert _named(outcome["value"]) == result
    assert outcome["seconds"] >= least_seconds
