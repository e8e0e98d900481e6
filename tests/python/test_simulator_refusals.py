"""The simulator's HTTP control API refuses what it must, and a refused
request changes nothing; its OpenAPI description matches what it serves."""

import pytest

from marvok.simulator import ApiError
from sim_api import call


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
