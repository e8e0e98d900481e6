#!/usr/bin/env bash
# Installs the Debian 12 packages Marvok needs (run as root). Packages already
# present are left alone, so a second run is quick.
#
#   scripts/deps.sh           everything: building, running and all the tests
#                             (what scripts/test.sh and scripts/bench.sh need)
#   scripts/deps.sh --build   only what building, running and packaging
#                             need (what scripts/run.sh and the README's
#                             commands after it need: the Debian package,
#                             curl, python3): no test or cross tools
#   scripts/deps.sh --check [--build]
#                             installs nothing: exit 0 when the set is
#                             there, 1 with the missing names otherwise
set -euo pipefail

# Building the library, the simulator and the host tool, running them, and
# the Debian package of them (help2man writes the manual pages at build
# time; cpack needs file and dpkg-shlibdeps). curl and python3 are what the
# README's first examples use. The console's chart is drawn with Chart.js,
# which the build embeds into marvok-sim.
BUILD=(
  cmake
  ninja-build
  g++
  pkg-config
  libasio-dev
  libcli11-dev
  nlohmann-json3-dev
  libboost-dev
  iproute2
  util-linux
  procps
  libjs-chart.js
  help2man
  dpkg-dev
  file
  curl
  python3
)
# The tests, the Windows builds, the benchmarks, the packages and their checks.
TEST=(
  python3-pytest
  python3-setuptools
  python3-wheel
  python3-build
  python3-venv
  python3-pip
  lintian
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libmodbus-dev
  mbpoll
  tshark
  valgrind
  clang
  libclang-rt-14-dev
  g++-mingw-w64-x86-64
  g++-mingw-w64-i686
  wine64
  chromium
)
# The i686 DLL runs under the 32-bit Wine loader.
TEST_I386=(wine32:i386)

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

build_only=0 check_only=0
for arg in "$@"; do
  case "$arg" in
    --build) build_only=1 ;;
    --check) check_only=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "deps.sh: unknown argument '$arg' (see --help)" >&2; exit 2 ;;
  esac
done

wanted=("${BUILD[@]}")
if [ "$build_only" -eq 0 ]; then
  wanted+=("${TEST[@]}" "${TEST_I386[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm run the browser tests. A machine may have them from elsewhere
# (/usr/local, or a nodejs package that carries npm itself); Debian's are
# installed only when there is none.
if [ "$build_only" -eq 0 ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$check_only" -eq 1 ]; then
  echo "deps.sh: missing packages: ${missing[*]}" >&2
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
if [ "$build_only" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
