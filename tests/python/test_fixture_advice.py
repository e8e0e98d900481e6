"""What a user who cannot bind port 502 is told by the fixture's simulator."""

import shutil

import pytest

from marvok.simulator import Simulator


# Without the right to bind port 502 (here: a user namespace of its own, as a
# user who is not root is), the start fails with the ways that work for a
# library test, and not with another port, which the library never reads.
def test_port_502_refused_names_the_ways_that_work(sim_program, tmp_path):
    unshare = shutil.which("unshare")
    assert unshare, "unshare (util-linux) is needed"
    wrapper = tmp_path / "marvok-sim"
    wrapper.write_text(f'#!/bin/sh\nexec {unshare} --user "{sim_program}" "$@"\n')
    wrapper.chmod(0o755)
    with pytest.raises(PermissionError) as refused:
        Simulator.start(program=str(wrapper), listen="127.0.0.1", ready_seconds=10)
    message = str(refused.value)
    assert "cannot listen on 127.0.0.1:502: Permission denied" in message
    assert "unshare --user --map-root-user --net" in message
    assert f"setcap cap_net_bind_service=+ep {wrapper}" in message
    assert "--port" not in message
