"""pytest fixtures on marvok.simulator, for tests of a host against
simulated instruments. Enable with ``-p marvok.pytest_plugin`` or, in a
conftest.py, ``pytest_plugins = ["marvok.pytest_plugin"]``.

    def test_host_reports_a_silent_instrument(marvok_sim):
        marvok_sim.set(fault="silent")
        with pytest.raises(marvok.NoReply):
            marvok.Marvok().read_fpm(marvok_sim.address)

``marvok_sim`` is a fresh simulator for each test, on a free loopback
address, port 502, where the library reads; flags for it come from
``@pytest.mark.marvok_sim_args("--fpm", "12")``. The program is found as
MARVOK_SIM, or marvok-sim on PATH.

Port 502 needs root. As another user, run pytest in a private user and
network namespace:

    unshare --user --map-root-user --net sh -c 'ip link set lo up && exec python3 -m pytest'

or let the simulator bind low ports, once, as root:
``setcap cap_net_bind_service=+ep $(command -v marvok-sim)``. Where it
cannot, the fixture fails with a PermissionError that says so.
"""

import pytest

from marvok.simulator import Simulator


def pytest_configure(config):
    config.addinivalue_line("markers", "marvok_sim_args(*flags): flags for the marvok_sim fixture's simulator")


@pytest.fixture
def marvok_sim(request):
    marker = request.node.get_closest_marker("marvok_sim_args")
    args = marker.args if marker else ()
    with Simulator.start(*args) as simulator:
        yield simulator
