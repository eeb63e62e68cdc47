#!/bin/sh
# An operator session as a person does it: the console on a real X server (Xvfb), driven by
# clicks and key presses at screen positions (xdotool), against simulated units.
#   xdotool_session.sh BIN_DIR [SCREENSHOT]
set -eu
bin=$1
screenshot=${2:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/brevonix-xdotool.XXXXXX")
. "$(dirname "$0")/../../scripts/lib/driver.sh"
xserver="" console=""
cleanup() {
  for pid in $console $xserver; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  stop_driver
  rm -rf "$work"
}
trap cleanup EXIT

start_driver "$bin/brevonix-unitsim" 0,1
: >"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xserver=$!
deadline=$(($(date +%s) + 60))  # only a hang takes that long, however busy the machine
until [ -s "$work/display" ]; do
  [ "$(date +%s)" -lt $deadline ] || { echo "Xvfb did not start"; exit 1; }; sleep 0.05
done
DISPLAY=":$(cat "$work/display")"
export DISPLAY
unset QT_QPA_PLATFORM

"$bin/brevonix-console" --list-controls >"$work/controls"
"$bin/brevonix-console" --wait 60000 --print-log ${screenshot:+--screenshot "$screenshot"} >"$work/log" 2>&1 &
console=$!
window=$(timeout 60 xdotool search --sync --name '^test$' | head -1)

# Clicks the middle of a control, found by its id in the dialog.
click() {
  set -- $(awk -v id="$1" '$1 == id { print int($3 + $5 / 2), int($4 + $6 / 2) }' "$work/controls")
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.15
}
type_into() {
  click "$1"
  xdotool key ctrl+a
  xdotool type --delay 30 "$2"
}
choose_next() {  # opens a combo box and takes the item below the current one
  click "$1"
  xdotool key Down Return
  sleep 0.15
}

# DLL Open by its mnemonic, as a keyboard user would.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key --clearmodifiers alt+o
sleep 0.3
click 2006           # TRG_Event_Enable
click 1005           # Create
click 2000           # PA is an input
click 1012           # SetDirections
choose_next 1063     # filter interval 1(1260uS)
click 1090           # SET_FILTER
choose_next 2810     # PA's trigger mode 1(ALT)
type_into 2820 FF
click 2840           # SET_TRG
type_into 2301 A5
click 2401           # Out on PB
click 2201           # In on PB
"$bin/brevonix-unitsim" input 0 PA 0x5A
wait_fetched "$bin/brevonix-unitsim" 0  # the console has its event before it reads and closes
click 2200           # In on PA
click 1006           # Close
click 1002           # DLL Close
click 1              # Exit
timeout 60 sh -c "while kill -0 $console 2>/dev/null; do sleep 0.1; done"
console=""

status=0
for expected in "DllOpen succeeded." "Create 65535 succeeded." "SetDirections succeeded." \
                "FlSet succeeded." " mode=0x01" " mask=0xFF" " OutDataVal=0xA5." " InDataVal=0xA5" \
                "OnUserEvent wP:00000000 lP:0000005A" " InDataVal=0x5A" "Close 0 succeeded." \
                "DllClose succeeded."; do
  if ! grep -qF -- "$expected" "$work/log"; then
    echo "missing from the log: $expected"
    status=1
  fi
done
[ $status -eq 0 ] || cat "$work/log"
echo "xdotool session: $(grep -c . "$work/log") log lines checked"
exit $status
