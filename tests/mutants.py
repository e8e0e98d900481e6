#!/usr/bin/env python3
"""Plants each fault of tests/mutants.md in a scratch copy of the committed
sources, one at a time, builds what its tests need, runs them and takes the
fault out again: every one of them must fail with its fault in. Run by hand
(not in CI), as root, where scripts/deps.sh has installed the packages; the
whole list takes a quarter of an hour or so.

    tests/mutants.py                  every fault
    tests/mutants.py waits-200 ...    only those named

MARVOK_MUTANTS_WORK names the scratch folder (default /tmp/marvok-mutants).
"""
import os
import pathlib
import shutil
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parent.parent
WORK = pathlib.Path(os.environ.get("MARVOK_MUTANTS_WORK", "/tmp/marvok-mutants"))
BUILD = WORK / "build" / "linux"

WAITS_200 = [("modbus/transactions.cpp", "static_cast<std::uint64_t>(timeout_s) * 1000;",
              "static_cast<std::uint64_t>(timeout_s) * 1000 + 200;")]
SWEEP = "interval = std::min<Clock::duration>(interval, shortest_ / 4);"

# name: (edits as (file, text that occurs once, replacement), build targets,
#        ctest -R pattern or None, pytest -k expression or None)
MUTANTS = {
    "waits-200": (WAITS_200, ["marvok_pieces_tests"], r"RepliesInPieces.*/FirstInTwo$", None),
    "waits-200-timing": (WAITS_200, ["marvok_timing_tests"],
                         r"library[.](Connected[.]SilentInstrumentFailsAfterTheFourSecondWait|"
                         r"RetryPathsTimed[.]SilentInstrument.*)$", None),
    "sweep-2x": ([("sim/serving/connection_watch.cpp", SWEEP, SWEEP.replace("/ 4", "/ 2"))], ["marvok_sim_tests"],
                 r"^SimLimits[.]UnfinishedRequestsAndIdleConnectionsAreClosedInTime$", None),
    "sweep-8x": ([("sim/serving/connection_watch.cpp", SWEEP, SWEEP.replace("/ 4", "* 2"))], ["marvok_sim_tests"],
                 r"^SimLimits[.]UnfinishedRequestsAndIdleConnectionsAreClosedInTime$", None),
    "requeue-uncapped": ([("sim/serving/connection_watch.cpp", "requeue_after_ = std::chrono::milliseconds(100);",
                           "requeue_after_ = Clock::duration::max();")], ["marvok_sim_tests"],
                         r"^ConnectionWatchOrder[.]SweepsExactlyAndEvictsTheLongestQuiet$", None),
    "per-thread-context": ([
        ("platform/call_lock_posix.cpp", "void call_lock() { pthread_mutex_lock(&lock); }", "void call_lock() {}"),
        ("platform/call_lock_posix.cpp", "void call_unlock() { pthread_mutex_unlock(&lock); }",
         "void call_unlock() {}"),
        ("modbus/modbus.h", "extern modbus_context_t MODBUS_CONTEXT;", "extern thread_local modbus_context_t MODBUS_CONTEXT;"),
        ("modbus/context.cpp", "\nmodbus_context_t MODBUS_CONTEXT;", "\nthread_local modbus_context_t MODBUS_CONTEXT;"),
    ], ["marvok_library_tests"], r"library[.]Host[.]CallsFromFourThreadsAtOnceRunOneAfterAnother$", None),
    "script-everywhere": ([("sim/plant/plant.cpp",
                            "    Lock lock(in.mutex);\n    in.script = std::move(steps);\n    in.next_step = 0;\n",
                            "    Lock lock(in.mutex);\n    in.next_step = 0;\n    for (auto& each : instruments_)\n"
                            "        if (each.get() != &in) {\n            Lock other(each->mutex);\n"
                            "            each->script = steps;\n            each->next_step = 0;\n        }\n"
                            "    in.script = std::move(steps);\n")],
                          ["marvok_http_tests"], r"^SharedPlant[.]AnInstrumentsScriptGoesBeforeItsFaultAndIsItsOwn$",
                          None),
    "filter-drops-all": ([("sim/plant/events.h", "return wants_.empty() || wants_[instrument];", "return wants_.empty();")],
                         ["marvok-sim", "marvok"], None, "test_connection_events_and_filter"),
    "api-request-15s": ([("sim/http/server.h", "std::chrono::milliseconds request_time{5000};",
                          "std::chrono::milliseconds request_time{15000};")],
                        ["marvok-sim", "marvok"], None, "test_slow_client_is_dropped"),
    "plant-file-skips-unserved": ([("sim/config/plant_config.cpp",
                                    "file.fail(where, address + \" is not served by this plant\");",
                                    "continue;")],
                                  ["marvok_http_tests"], r"^HttpRoutes[.]ARefusedPlantFileChangesNothing$", None),
    "faulted-ignores-script": ([("sim/http/resources.cpp",
                                 "view.settings.fault.mode != FaultMode::none || view.script_left > 0",
                                 "view.settings.fault.mode != FaultMode::none")],
                               ["marvok_http_tests"],
                               r"^HttpRoutes[.]QuickFiltersCombineWithTheOthersAndCountAfterFiltering$", None),
    "replace-in-two-steps": ([("sim/plant/plant.cpp",
                               "    check(in, patch);\n    Lock lock(in.mutex);\n    apply_locked(in, patch);\n",
                               "    check(in, patch);\n    {\n        Lock lock(in.mutex);\n"
                               "        apply_locked(in, patch);\n    }\n    Lock lock(in.mutex);\n")],
                             ["marvok_sim_tests"], r"^PlantReplace[.]SettingsAndScriptChangeTogether$", None),
    "docs-refused-patch": ([("README.md", """-X PATCH -d '{"fpm": 12.5}' http://127.0.0.6:8502""",
                             """-X PATCH -d '{"fmp": 12.5}' http://127.0.0.6:8502""")],
                           ["marvok-sim", "marvok-read", "marvok"], r"^docs[.]walk$", None),
    "overlap-advice": ([("packaging/windows/README.txt", "Marvok @PROJECT_VERSION@ for Windows\n",
                         "Marvok @PROJECT_VERSION@ for Windows\nCalls must not overlap: put the node in one "
                         "non-reentrant subVI.\n")], ["marvok"], r"^docs[.]thread_advice$", None),
    "prerm-kept-bytecode": ([("packaging/debian/prerm.in", "rm -rf '@MARVOK_DEB_PYTHON_PACKAGE@/__pycache__'",
                              ": rm -rf '@MARVOK_DEB_PYTHON_PACKAGE@/__pycache__'")],
                            ["marvok-sim", "marvok-read", "marvok", "marvok-docs"], r"^install[.]deb$", None),
    "console-missing-route": ([("sim/web/pane.js", "    const item = await api('GET', instrumentPath(address));\n",
                                "    api('GET', '/api/plant-summary').catch(() => {});\n"
                                "    const item = await api('GET', instrumentPath(address));\n")],
                              ["marvok-sim"], r"^browser[.]console$", None),
    "console-rows-move": ([("sim/web/table.js", "scroller.addEventListener('pointerenter', () => {\n  plant.hold = true;",
                            "scroller.addEventListener('pointerenter', () => {\n  plant.hold = false;")],
                          ["marvok-sim"], r"^browser[.]console$", None),
}


def in_namespace(command, log):
    """Runs `command` (a shell line) in a private network namespace."""
    return subprocess.run(["unshare", "--net", "bash", "-c", "ip link set lo up && " + command],
                          stdout=log, stderr=subprocess.STDOUT).returncode


def plant(edits):
    for file, text, replacement in edits:
        path = WORK / file
        content = path.read_text()
        if content.count(text) != 1:
            raise RuntimeError(f"{file}: the text occurs {content.count(text)} times")
        path.write_text(content.replace(text, replacement))


def main(names):
    unknown = [n for n in names if n not in MUTANTS]
    if unknown:
        sys.exit(f"no such fault: {' '.join(unknown)}; known: {' '.join(MUTANTS)}")
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", SOURCE, "archive", "HEAD"], stdout=subprocess.PIPE, check=True).stdout
    subprocess.run(["tar", "-x", "-C", WORK], input=archive, check=True)
    env = dict(os.environ)
    if shutil.which("ccache"):  # the scratch copy rebuilds everything: ccache makes the second run quick
        env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CMAKE_C_COMPILER_LAUNCHER="ccache")
    subprocess.run(["cmake", "--preset", "linux", "-DMARVOK_BUILD_BENCH=OFF"], cwd=WORK, env=env,
                   stdout=subprocess.DEVNULL, check=True)
    results = {}
    for name in names or MUTANTS:
        edits, targets, tests, pytests = MUTANTS[name]
        print(f"== {name}", flush=True)
        originals = {file: (WORK / file).read_text() for file, _, _ in edits}
        log_path = WORK / f"{name}.log"
        try:
            plant(edits)
            with open(log_path, "w") as log:
                if subprocess.run(["cmake", "--build", BUILD, "--target", *targets, "-j2"], env=env,
                                  stdout=log, stderr=subprocess.STDOUT).returncode != 0:
                    results[name] = f"does not build ({log_path})"
                    continue
                failed = False
                if tests:
                    failed |= in_namespace(f"cd {BUILD} && ctest -R '{tests}' --output-on-failure", log) != 0
                if pytests:
                    failed |= in_namespace(
                        f"cd {BUILD} && MARVOK_LIBRARY={BUILD}/bin/libmarvok.so MARVOK_SIM={BUILD}/bin/marvok-sim "
                        f"MARVOK_SOURCE={WORK} PYTHONPATH={WORK}/python PYTHONDONTWRITEBYTECODE=1 "
                        f"/usr/bin/python3 -m pytest -p no:cacheprovider -q -k '{pytests}' {WORK}/tests/python",
                        log) != 0
                results[name] = "caught" if failed else f"SURVIVED ({log_path})"
        except RuntimeError as e:
            results[name] = f"not planted: {e}"
        finally:
            for file, text in originals.items():
                (WORK / file).write_text(text)
        print(f"   {results[name]}", flush=True)
    print("== " + ", ".join(f"{n}: {r}" for n, r in results.items()))
    return 0 if all(r == "caught" for r in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
