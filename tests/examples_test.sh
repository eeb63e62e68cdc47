#!/bin/sh
# Runs the examples against simulated units: the C program end to end, and the event example
# while trigger hits are driven from the driver's command line.
#   examples_test.sh BIN_DIR
set -eu
bin=$1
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
