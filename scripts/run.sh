#!/usr/bin/env bash
# The main job, from a fresh Debian 12 machine: installs what building and
# running need, builds the library, the simulator and the host tool into
# build/linux/bin, starts the simulator on 127.0.0.1 port 502, reads FPM and
# F through the library with the host tool, and stops the simulator.
#
#   scripts/run.sh [SIMULATOR OPTIONS]
#   scripts/run.sh --fpm 12.5 --f 0.25
#   scripts/run.sh --fault first-exception
#
# Every option but --help goes to the simulator (build/linux/bin/marvok-sim
# --help lists them). --listen and --port are refused: the library always
# reads port 502, so the simulator serves 127.0.0.1:502, where the tool
# reads. With --fault, a read may take up to about 8 s per value (two 4 s
# waits) before it is reported as "no reply".
#
# Exit status: that of marvok-read (0 both values read, 3 no connection,
# 4 no reply), or 1 when the build or the simulator failed, 2 for a refused
# option. Run as root (port 502); as another user it runs in a private user
# and network namespace, once the packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

fault=
previous=
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    --listen|--listen=*|--port|--port=*)
      echo "run.sh: ${arg%%=*} is not passed on: the library reads port 502, so run.sh serves 127.0.0.1:502 (start build/linux/bin/marvok-sim yourself for other addresses)" >&2
      exit 2 ;;
    --fault=*) fault=${arg#--fault=} ;;
  esac
  if [ "$previous" = --fault ]; then
    fault=$arg
  fi
  previous=$arg
done

if [ -z "${MARVOK_IN_NAMESPACE:-}" ]; then
  bash scripts/deps.sh --build
  if [ "$(id -u)" -ne 0 ]; then
    # Port 502 needs root: run in a private user and network namespace instead.
    exec unshare --user --map-root-user --net env MARVOK_IN_NAMESPACE=1 \
      bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
  fi
fi

# The tests and benchmarks are configured only when their packages are
# there (scripts/deps.sh without --build installs them).
with_tests=OFF
if bash scripts/deps.sh --check 2>/dev/null; then
  with_tests=ON
fi
cmake --preset linux -DMARVOK_BUILD_TESTS=$with_tests -DMARVOK_BUILD_BENCH=$with_tests >/dev/null
cmake --build --preset linux --target marvok marvok-sim marvok-read

bin=build/linux/bin
log=$(mktemp)
"$bin/marvok-sim" --listen 127.0.0.1 --port 502 "$@" >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$log"' EXIT

for _ in $(seq 200); do
  grep -q '^listening on' "$log" && break
  if ! kill -0 "$sim" 2>/dev/null; then
    cat "$log" >&2
    wait "$sim" && status=0 || status=$?
    trap - EXIT
    rm -f "$log"
    exit $(( status == 0 || status == 2 ? status : 1 ))
  fi
  sleep 0.05
done
cat "$log"

if [ -n "$fault" ] && [ "$fault" != none ]; then
  echo "run.sh: the simulator misbehaves (--fault $fault): each value may take up to about 8 s before it comes back as 'no reply'" >&2
fi
"$bin/marvok-read" 127.0.0.1 --measure both
