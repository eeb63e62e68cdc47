#!/bin/sh
# A station namespace shared by users: a service account serves the units, two members of the
# station's group share them, and a user outside the group is refused by the library and, past
# every file permission, by the driver (as is root, no member either). Needs root to make users.
#   station_test.sh BIN_DIR LIB_DIR
set -eu
[ "$(id -u)" -eq 0 ] || { echo "station test: needs root to create users; skipped"; exit 77; }
bin=$1
lib=$2
tag=$$
group=brvxst$tag service=brvxsvc$tag member=brvxmem$tag second=brvxsec$tag outsider=brvxout$tag
work=$(mktemp -d /tmp/brevonix-station.XXXXXX)
pids=""
. "$(dirname "$0")/station_lib.sh"
cleanup() {
  stop_started
  pkill -u "$service" 2>/dev/null || true
  for user in "$service" "$member" "$second" "$outsider"; do userdel "$user" 2>/dev/null || true; done
  groupdel "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

groupadd "$group"
useradd -M -N -g "$group" -s /usr/sbin/nologin "$service"
useradd -M -N -G "$group" -s /usr/sbin/nologin "$member"
useradd -M -N -G "$group" -s /usr/sbin/nologin "$second"
useradd -M -N -s /usr/sbin/nologin "$outsider"

install_programs "$bin" "$lib" brevonix brevonix-unitsim
make_station "$service" "$group"
# Runs a command as a user of the station, in the station's namespace.
in_station() {
  user=$1; shift
  as "$user" env BREVONIX_NAMESPACE="$station" "$@"
}

start_as "$service" "$work/driver.log" BREVONIX_NAMESPACE="$station" "$work/bin/brevonix-unitsim" serve --units 0
wait_for '[ -S "$station/brevonix-unitsim.control" ]'

# Two members share the unit (and the driver's control channel): what one writes, the other reads.
in_station "$member" "$work/bin/brevonix" set 0 PB=0x5A
[ "$(in_station "$second" "$work/bin/brevonix" get 0 PB)" = "PB=0x5A" ]
in_station "$second" "$work/bin/brevonix-unitsim" input 0 PA 0x11
# Every object of the station belongs to its group and is closed to others.
for file in "$station"/*; do
  [ "$(stat -c '%G' "$file")" = "$group" ] || { echo "$file is not the group's"; exit 1; }
  case "$(stat -c '%a' "$file")" in 660|2660) ;; *) echo "$file: mode $(stat -c '%a' "$file")"; exit 1 ;; esac
done

# Outside the group: the library refuses the namespace, nothing is reached.
if in_station "$outsider" "$work/bin/brevonix" get 0 PB >"$work/outsider.log" 2>&1; then
  echo "an outsider was served"; exit 1
fi

# The driver's own check, past the file permissions: root (no member), and the outsider through a
# directory and socket opened to everybody for this step, are closed unserved.
cat >"$work/probe.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.settimeout(30)
try:
    s.send(b"BRVC" + bytes(10) + b"\x20" + bytes(9))
    print("answered" if s.recv(64) else "closed")
except (BrokenPipeError, ConnectionResetError):
    print("closed")
PY
chmod 644 "$work/probe.py"
[ "$(/usr/bin/python3 "$work/probe.py" "$station/BrevonixDevice0")" = "closed" ] ||
  { echo "the driver served root, no member"; exit 1; }
chmod 2777 "$station"
chmod 0666 "$station/BrevonixDevice0"
reply=$(setpriv --reuid="$outsider" --regid="$(id -g "$outsider")" --init-groups \
  /usr/bin/python3 "$work/probe.py" "$station/BrevonixDevice0")
chmod 2770 "$station"
[ "$reply" = "closed" ] || { echo "the driver served an outsider: $reply"; exit 1; }
echo "station test: two members share the unit; an outsider is refused by the library and the driver"
