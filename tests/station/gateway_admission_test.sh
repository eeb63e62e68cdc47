#!/bin/sh
# Users the station does not admit, through the gateway and through the default namespace (makes
# users: root only, else skipped).
#  1. The driver and the gateway run as the station's service account on loopback, as the unit
#     files show. A member of the station's group, root and a user named with --admit-user are
#     served; a local user outside the group is refused by the gateway (by the user who owns the
#     client's socket), on IPv4 and IPv6 loopback, and writes nothing.
#  2. Another user makes /tmp/brevonix-<victim's uid> first, as a setgid directory of a group the
#     victim belongs to, and serves a unit in it: the victim's default namespace refuses it, says
#     why, and reaches nothing in it.
#   gateway_admission_test.sh BIN_DIR LIB_DIR
set -eu
[ "$(id -u)" -eq 0 ] || { echo "gateway admission test: needs root to create users; skipped"; exit 77; }
bin=$1
lib=$2
tag=$$
group=brvxga$tag service=brvxgs$tag member=brvxgm$tag outsider=brvxgo$tag named=brvxgn$tag
work=$(mktemp -d /tmp/brevonix-admission.XXXXXX)
pids=""
victim_dir=""
. "$(dirname "$0")/station_lib.sh"
cleanup() {
  stop_started
  remove_users "$group" "$service" "$member" "$outsider" "$named"
  [ -z "$victim_dir" ] || rm -rf "$victim_dir"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "gateway admission test: $*"; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }

add_users "$group" "$service" "$member" "$outsider" "$named"

install_programs "$bin" "$lib" brevonix brevonix-unitsim brevonix-modbusd
make_station "$service" "$group"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A Modbus client that writes PC (holding register 2) of unit identifier 1 with function code 6
# and prints "answered" or "closed".
cat >"$work/write_pc.py" <<'PY'
import socket, struct, sys
host, port, value = sys.argv[1], int(sys.argv[2]), int(sys.argv[3], 0)
s = socket.create_connection((host, port), timeout=30)
s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 6, 2, value))
try:
    reply = s.recv(260)
except ConnectionResetError:
    reply = b""
print("answered" if reply[7:8] == b"\x06" else "closed" if not reply else "exception %d" % reply[8])
PY
chmod 644 "$work/write_pc.py"

# 1. The gateway of the station.
start_as "$service" "$work/driver.log" BREVONIX_NAMESPACE="$station" "$work/bin/brevonix-unitsim" serve --units 0
wait_for '[ -S "$station/brevonix-unitsim.control" ]'
port=$(free_port)
port6=$(free_port)
start_as "$service" "$work/gateway.log" BREVONIX_NAMESPACE="$station" "$work/bin/brevonix-modbusd" \
  --listen "127.0.0.1:$port" --admit-user "$named"
start_as "$service" "$work/gateway6.log" BREVONIX_NAMESPACE="$station" "$work/bin/brevonix-modbusd" \
  --listen "[::1]:$port6"
wait_for 'grep -q serving "$work/gateway.log" && grep -q serving "$work/gateway6.log"'
pc() { as "$member" env BREVONIX_NAMESPACE="$station" "$work/bin/brevonix" get 0 PC; }

[ "$(as "$member" /usr/bin/python3 "$work/write_pc.py" 127.0.0.1 "$port" 0x11)" = answered ] ||
  fail "a member of the station was not served"
[ "$(pc)" = "PC=0x11" ] || fail "the member's write did not arrive: $(pc)"
[ "$(as "$named" /usr/bin/python3 "$work/write_pc.py" 127.0.0.1 "$port" 0x22)" = answered ] ||
  fail "a user named with --admit-user was not served"
[ "$(/usr/bin/python3 "$work/write_pc.py" 127.0.0.1 "$port" 0x33)" = answered ] ||
  fail "root was not served"
[ "$(as "$outsider" /usr/bin/python3 "$work/write_pc.py" 127.0.0.1 "$port" 0x77)" = closed ] ||
  fail "an outsider was served on 127.0.0.1"
[ "$(as "$outsider" /usr/bin/python3 "$work/write_pc.py" ::1 "$port6" 0x77)" = closed ] ||
  fail "an outsider was served on ::1"
[ "$(as "$named" /usr/bin/python3 "$work/write_pc.py" ::1 "$port6" 0x77)" = closed ] ||
  fail "a user outside the station was served on ::1 without --admit-user"
[ "$(pc)" = "PC=0x33" ] || fail "an outsider's write arrived: $(pc)"
uid=$(id -u "$outsider")
grep -q "refused 127.0.0.1 (user $outsider ($uid)): not the gateway's user, root, a member of the station's group" \
  "$work/gateway.log" || fail "no refusal logged for the outsider"

# 2. A default namespace made by somebody else.
victim=$member
victim_dir=/tmp/brevonix-$(id -u "$victim")
rm -rf "$victim_dir"
usermod -aG "$group" "$outsider"  # the taker shares a group with the victim
as "$outsider" sh -c "mkdir '$victim_dir' && chgrp '$group' '$victim_dir' && chmod 2770 '$victim_dir'"
start_as "$outsider" "$work/taker.log" BREVONIX_NAMESPACE="$victim_dir" "$work/bin/brevonix-unitsim" serve --units 0
wait_for '[ -S "$victim_dir/brevonix-unitsim.control" ]'
if as "$victim" "$work/bin/brevonix" list >"$work/victim-list.log" 2>&1; then
  fail "the victim's list used a namespace another user made"
fi
if as "$victim" "$work/bin/brevonix" set 0 PB=0x42 >"$work/victim-set.log" 2>&1; then
  fail "the victim's set used a namespace another user made"
fi
[ "$(as "$outsider" env BREVONIX_NAMESPACE="$victim_dir" "$work/bin/brevonix" get 0 PB)" = "PB=0x00" ] ||
  fail "the victim's write reached the taker's unit"
if as "$victim" "$work/bin/brevonix-modbusd" --listen "127.0.0.1:$(free_port)" >"$work/victim-gateway.log" 2>&1; then
  fail "the victim's gateway started in a namespace another user made"
fi
for log in victim-list victim-gateway; do
  grep -q "$victim_dir belongs to user $(id -u "$outsider"), not to you" "$work/$log.log" ||
    fail "the refusal does not say why"
done
echo "gateway admission test: members, root and named users served, an outsider refused on IPv4 and IPv6; a default namespace made by another user refused"
