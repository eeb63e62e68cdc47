#!/bin/sh
# Local users the station does not admit, through brevonix-web (makes users: root only, else
# skipped). The driver and the web server run as the station's service account on loopback, as
# the unit file has it. A member of the station's group, root and a user named with --admit-user
# read the units; a local user outside the group gets 403 and nothing of the units, on IPv4 and
# IPv6 loopback, and cannot write.
#   web_admission_test.sh BIN_DIR LIB_DIR SOURCE_DIR
set -eu
[ "$(id -u)" -eq 0 ] || { echo "web admission test: needs root to create users; skipped"; exit 77; }
bin=$1
lib=$2
source=$3
tag=$$
group=brvxwa$tag service=brvxws$tag member=brvxwm$tag outsider=brvxwo$tag named=brvxwn$tag
work=$(mktemp -d /tmp/brevonix-web-admission.XXXXXX)
pids=""
. "$(dirname "$0")/station_lib.sh"
cleanup() {
  stop_started
  remove_users "$group" "$service" "$member" "$outsider" "$named"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "web admission test: $*"; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }

add_users "$group" "$service" "$member" "$outsider" "$named"

install_programs "$bin" "$lib" brevonix brevonix-unitsim
cp -r "$source/web/brevonix_web" "$source/python/brevonix" "$work/"
chmod -R a+rX "$work/brevonix_web" "$work/brevonix"
make_station "$service" "$group"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A client that reads the state and, with a page's token, asks for PC0 to be set; prints the HTTP
# status of the page and "units" when the state names the simulated unit.
cat >"$work/client.py" <<'PY'
import asyncio, json, re, sys
import aiohttp
url = sys.argv[1]
async def main():
    async with aiohttp.ClientSession() as client:
        async with client.get(url + "/") as page:
            token = re.search(r'name="brevonix-token" content="([^"]+)"', await page.text())
        async with client.get(url + "/state") as state:
            text = await state.text()
        words = [str(page.status), "units" if "SIM-DIO6X8" in text else "nothing"]
        try:
            async with client.ws_connect(url + "/ws") as ws:
                await ws.send_str(json.dumps({"op": "bit", "unit": 0, "port": 2, "bit": 0,
                                              "value": True, "token": token and token[1]}))
                async for message in ws:
                    if '"t":"result"' in message.data:
                        words.append("wrote" if '"ok":true' in message.data else "refused")
                        break
        except aiohttp.WSServerHandshakeError as error:
            words.append(f"socket {error.status}")
    print(" ".join(words))
asyncio.run(main())
PY
chmod 644 "$work/client.py"

start_as "$service" "$work/driver.log" BREVONIX_NAMESPACE="$station" "$work/bin/brevonix-unitsim" serve --units 0
wait_for '[ -S "$station/brevonix-unitsim.control" ]'
port=$(free_port)
port6=$(free_port)
web() {
  log=$1; shift
  start_as "$service" "$work/$log.log" BREVONIX_NAMESPACE="$station" PYTHONPATH="$work" \
    BREVONIX_LIBRARY="$work/lib/libbrevonix.so.1" /usr/bin/python3 -m brevonix_web --allow-writes "$@"
}
web web --listen "127.0.0.1:$port" --admit-user "$named"
web web6 --listen "[::1]:$port6"
wait_for 'grep -q serving "$work/web.log" && grep -q serving "$work/web6.log"'
client() { as "$1" /usr/bin/python3 "$work/client.py" "$2"; }
pc() { as "$member" env BREVONIX_NAMESPACE="$station" "$work/bin/brevonix" get 0 PC; }

got=$(client "$member" "http://127.0.0.1:$port" 2>&1) || true
[ "$got" = "200 units wrote" ] || fail "a member of the station was not served: $got"
[ "$(pc)" = "PC=0x01" ] || fail "the member's write did not arrive: $(pc)"
as "$member" env BREVONIX_NAMESPACE="$station" "$work/bin/brevonix" set 0 PC=0x00 >/dev/null
[ "$(client "$named" "http://127.0.0.1:$port")" = "200 units wrote" ] || fail "a user named with --admit-user was not served"
[ "$(client root "http://127.0.0.1:$port")" = "200 units wrote" ] || fail "root was not served"
as "$member" env BREVONIX_NAMESPACE="$station" "$work/bin/brevonix" set 0 PC=0x00 >/dev/null
[ "$(client "$outsider" "http://127.0.0.1:$port")" = "403 nothing socket 403" ] || fail "an outsider was served on 127.0.0.1"
[ "$(client "$outsider" "http://[::1]:$port6")" = "403 nothing socket 403" ] || fail "an outsider was served on ::1"
[ "$(client "$named" "http://[::1]:$port6")" = "403 nothing socket 403" ] ||
  fail "a user outside the station was served on ::1 without --admit-user"
[ "$(pc)" = "PC=0x00" ] || fail "an outsider's write arrived: $(pc)"
uid=$(id -u "$outsider")
grep -q "refused 127.0.0.1 (user $outsider ($uid)): not the server's user, root, a member of the station's group" \
  "$work/web.log" || fail "no refusal logged for the outsider"
echo "web admission test: members, root and named users served; an outsider refused on IPv4 and IPv6"
