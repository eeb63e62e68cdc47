#!/bin/sh
# /init of the GPIO test's boot image (busybox sh; gpio_test.sh makes the image): loads the
# kernel's GPIO simulator, makes two simulated chips with named lines through configfs, checks
# brevonix-gpio and its line requests on them, prints a CHECK line per check and a RESULT line,
# and powers off.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
failed=0
ok() { echo "CHECK ok: $*"; }
bad() { echo "CHECK FAIL: $*"; failed=1; }
finish() {
  echo "guest: up $(cut -d' ' -f1 /proc/uptime) s at the end"
  if [ "$failed" = 0 ]; then echo "RESULT: PASS"; else echo "RESULT: FAIL"; fi
  poweroff -f
}
# expect_in WHAT FILE TEXT: TEXT is a whole line of FILE
expect_in() {
  if grep -q -x -F "$3" "$2"; then ok "$1"; else bad "$1: no line '$3' in: $(cat "$2")"; fi
}
# wait_for FILE TEXT: until TEXT shows in FILE (a probe's readiness), at most 10 s
wait_for() {
  i=0
  while ! grep -q -F "$2" "$1" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  grep -q -F "$2" "$1" 2>/dev/null
}
echo "guest: kernel $(uname -r), up $(cut -d' ' -f1 /proc/uptime) s at init"

insmod /lib/modules/configfs.ko || bad "configfs.ko does not load"
insmod /lib/modules/gpio-sim.ko || bad "gpio-sim.ko does not load"
mount -t configfs configfs /sys/kernel/config || bad "configfs cannot be mounted"
[ -d /sys/kernel/config/gpio-sim ] || { bad "no gpio-sim in configfs"; finish; }

# One simulated device with two banks, each a chip: A (8 lines, some named) and B (4 lines).
sim=/sys/kernel/config/gpio-sim/station
mkdir $sim $sim/bank0 $sim/bank1
echo 8 >$sim/bank0/num_lines
echo brevonix-sim-a >$sim/bank0/label
echo 4 >$sim/bank1/num_lines
echo brevonix-sim-b >$sim/bank1/label
for named in 0:led 3:button 6:relay; do
  mkdir $sim/bank0/line${named%%:*}
  echo "${named#*:}" >$sim/bank0/line${named%%:*}/name
done
echo 1 >$sim/live
chip_a=$(cat $sim/bank0/chip_name)
chip_b=$(cat $sim/bank1/chip_name)
pins=/sys/devices/platform/$(cat $sim/dev_name)/$chip_a
[ -c /dev/$chip_a ] && [ -c /dev/$chip_b ] && ok "simulated chips $chip_a and $chip_b" ||
  { bad "no simulated chips"; finish; }

cat >/tmp/good.map <<MAP
# chip A by its label and lines by name and offset, chip B by its device file
unit 0
chip brevonix-sim-a
PA.0 led
PA.1 button bias=pull-up
PA.2 2
unit 1
chip /dev/$chip_b
PB.0 0
MAP
cat >/tmp/missing.map <<MAP
unit 0
chip brevonix-sim-a
PA.0 led
PA.1 buzzer
MAP

brevonix-gpio --check /tmp/good.map >/tmp/out 2>&1
[ $? = 0 ] && ok "--check: every unit would be served" || bad "--check of good.map: $(cat /tmp/out)"
expect_in "--check: unit 0" /tmp/out "unit 0: would be served"
expect_in "--check: a line by name" /tmp/out "  PA.0  line 0 'led' of $chip_a ('brevonix-sim-a')"
expect_in "--check: a line by name, with bias" /tmp/out \
  "  PA.1  line 3 'button' of $chip_a ('brevonix-sim-a'), bias pull-up"
expect_in "--check: a line by offset" /tmp/out "  PA.2  line 2 of $chip_a ('brevonix-sim-a')"
expect_in "--check: a chip by device file" /tmp/out "  PB.0  line 0 of $chip_b ('brevonix-sim-b')"

# A line that another program holds keeps its unit back, with that program's consumer named.
brevonix-gpio-line-probe /dev/$chip_a door-sensor 0 3 >/tmp/holder 2>&1 &
holder=$!
wait_for /tmp/holder "requested" || bad "the probe could not hold line 3: $(cat /tmp/holder)"
brevonix-gpio --check /tmp/good.map >/tmp/out 2>&1
[ $? = 3 ] && ok "--check with a busy line: exit status 3" || bad "--check with a busy line: $(cat /tmp/out)"
expect_in "--check names the consumer" /tmp/out \
  "unit 0: would not be served: line 3 'button' of $chip_a is held by 'door-sensor'"
expect_in "--check: unit 1 is served still" /tmp/out "unit 1: would be served"
kill $holder

# A mapping naming a line the chip does not have: refused with the file and line.
brevonix-gpio --check /tmp/missing.map >/tmp/out 2>&1
[ $? = 1 ] && ok "--check of a missing line: exit status 1" || bad "--check of missing.map: $(cat /tmp/out)"
expect_in "--check names the file and line" /tmp/out \
  "/tmp/missing.map:4: chip 'brevonix-sim-a' ($chip_a) has no line named 'buzzer'"

# Outputs driven at 1 and at 0 (against the simulator's pull-up) and an input with debounce, in
# one request: the outputs show on the simulated pins, our consumer label in the lines' info.
echo pull-up >$pins/sim_gpio7/pull
brevonix-gpio-line-probe /dev/$chip_a - 0 6=1 7=0 5/1000 >/tmp/driver 2>&1 &
driver=$!
wait_for /tmp/driver "requested" || bad "the probe could not drive lines 6 and 7: $(cat /tmp/driver)"
[ "$(cat $pins/sim_gpio6/value)$(cat $pins/sim_gpio7/value)" = 10 ] && ok "lines 6 and 7 driven at 1 and 0" ||
  bad "lines 6 and 7 read $(cat $pins/sim_gpio6/value) and $(cat $pins/sim_gpio7/value) on the simulator"
printf 'unit 0\nchip brevonix-sim-a\nPA.0 relay\n' >/tmp/relay.map
brevonix-gpio --check /tmp/relay.map >/tmp/out 2>&1
expect_in "our requests carry our consumer label" /tmp/out \
  "unit 0: would not be served: line 6 'relay' of $chip_a is held by 'brevonix-gpio'"
kill $driver

# A pull of a simulated input arrives as an edge event with the line's value: alone, and with the
# kernel's debounce in a request beside an output. The probe prints each event as it reads it
# and ends after two.
for watch in "2:2" "4:1=1 4/1000"; do
  line=${watch%%:*}
  brevonix-gpio-line-probe /dev/$chip_a - 2 ${watch#*:} >/tmp/watcher 2>&1 &
  watcher=$!
  wait_for /tmp/watcher "requested" || bad "the probe could not watch line $line: $(cat /tmp/watcher)"
  echo pull-up >$pins/sim_gpio$line/pull
  wait_for /tmp/watcher "edge $line rising" || bad "no rising edge on line $line"
  echo pull-down >$pins/sim_gpio$line/pull
  i=0
  while kill -0 $watcher 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  kill -0 $watcher 2>/dev/null && { kill $watcher; bad "line $line: the watcher saw fewer than two edges"; }
  expect_in "lines ${watch#*:}: the pull up of line $line" /tmp/watcher \
    "edge $line rising seqno 1 value 1 stamp in order"
  expect_in "lines ${watch#*:}: the pull down of line $line" /tmp/watcher \
    "edge $line falling seqno 2 value 0 stamp in order"
done
finish
