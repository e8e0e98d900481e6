#!/usr/bin/env bash
# scripts/run.sh's own options: --help explains and exits 0, --listen and
# --port are refused with a reason (the library reads port 502), and a fault
# is announced with the time a failing read takes. Run in a private network
# namespace (the last case serves on 127.0.0.1:502). Usage: check_run.sh ROOT
set -uo pipefail
run=$1/scripts/run.sh
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

out=$(timeout 30 "$run" --help 2>&1); status=$?
[ "$status" -eq 0 ] || fail "--help exited $status"
grep -q -- '--port' <<<"$out" && grep -q 'about 8 s' <<<"$out" || fail "--help does not explain --port and the 8 s:
$out"

for option in --port --listen=127.0.0.9; do
  out=$(timeout 30 "$run" --fpm 1 "$option" 2>&1); status=$?
  [ "$status" -eq 2 ] || fail "$option exited $status, not 2"
  grep -q 'port 502' <<<"$out" || fail "$option refused without the reason: $out"
done

# The retry answers, so the read succeeds; the note comes before it.
out=$(timeout 300 "$run" --fpm 7.5 --fault first-exception 2>&1); status=$?
[ "$status" -eq 0 ] || fail "--fault first-exception exited $status:
$out"
grep -q 'misbehaves (--fault first-exception).*about 8 s' <<<"$out" || fail "no note on the fault:
$out"
grep -qx 'FPM 7.5' <<<"$out" || fail "no FPM 7.5 read:
$out"
exit $failed
