#!/bin/sh
# Runs the examples against simulated units: the C program end to end, and the event example
# while trigger hits are driven from the driver's command line. Then programs that exit without
# brvx_done (and without closing their unit): they must exit with their own status, never crash
# while the library's threads are stopped at exit.
#   examples_test.sh BIN_DIR [LIBRARY_FILE]    (without the library file, no ctypes hosts)
set -eu
bin=$1
library=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/brevonix-examples.XXXXXX")
. "$(dirname "$0")/../scripts/lib/driver.sh"
trap 'stop_driver; rm -rf "$work"' EXIT
start_driver "$bin/brevonix-unitsim" 0
"$bin/first_unit" | tee "$work/first.log"
grep -q "PB=0x5A" "$work/first.log"

# Runs an event example that waits for three hits on PA, and drives them.
run_with_three_hits() {
  log=$1; shift
  "$@" 3 20 >"$log" &
  example=$!
  until grep -q waiting "$log" 2>/dev/null; do sleep 0.05; done
  for value in 0x11 0x22 0x33; do
    "$bin/brevonix-unitsim" input 0 PA $value
    wait_fetched "$bin/brevonix-unitsim" 0
  done
  wait $example
  cat "$log"
}

run_with_three_hits "$work/events.log" "$bin/trigger_events"
[ "$(grep -c '^hit: port 0' "$work/events.log")" -eq 3 ]

run_with_three_hits "$work/watch.log" "$bin/watch_events"
[ "$(grep -c 'hit: port 0 data 0x' "$work/watch.log")" -eq 3 ]
# sequence numbers from 1, without gaps
[ "$(grep -o '^#[0-9]*' "$work/watch.log" | tr -d '#' | tr '\n' ' ')" = "1 2 3 " ]

# A ctypes host that starts the service threads, opens unit 0 with an event queue (an event
# thread) and exits without closing anything.
[ -z "$library" ] || /usr/bin/python3 - "$library" <<'EOF'
import ctypes, os, sys
lib = ctypes.CDLL(sys.argv[1])
platform = ctypes.CDLL(os.path.join(os.path.dirname(sys.argv[1]), "libbrevonix-platform.so.1"))
platform.brvx_event_queue_new.restype = ctypes.c_void_p
platform.brvx_event_queue_window.restype = ctypes.c_void_p
platform.brvx_event_queue_window.argtypes = [ctypes.c_void_p]
window = ctypes.c_void_p(platform.brvx_event_queue_window(platform.brvx_event_queue_new(16)))
device = ctypes.c_uint16(0)
assert lib.brvx_init() == 1
assert lib.BrvxCreate(ctypes.byref(device), window, 0x2000) == 1
EOF
[ -z "$library" ] || echo "a ctypes host with a unit open and the service threads running exits 0"

# No unit at all: the example's own failure status (1), from the program and from a ctypes host
# that only starts the service threads.
stop_driver
status=0
"$bin/first_unit" 2>"$work/no-unit.log" || status=$?
cat "$work/no-unit.log"
[ "$status" -eq 1 ] || { echo "first_unit without a unit exited $status, not 1" >&2; exit 1; }
grep -q "BrvxCreate failed: error 2" "$work/no-unit.log"
[ -z "$library" ] && exit 0
/usr/bin/python3 -c 'import ctypes, sys; assert ctypes.CDLL(sys.argv[1]).brvx_init() == 1' "$library"
echo "a ctypes host that only calls brvx_init exits 0"
