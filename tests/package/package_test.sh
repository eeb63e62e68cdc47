#!/bin/sh
# The Debian packages as a station gets them: built from the tree, checked by lintian (no error,
# no warning, no override without the comment that gives its reason), installed with apt-get, used
# as a new member of the station would use them and refused to an outsider, and purged, leaving
# the machine as it was (packages, the station's account and group, the station directory and what
# the programs made in it: the purge takes them all). Slow and changes the machine while it runs:
# only with BREVONIX_PACKAGE_TEST=1, as root, on a machine without the packages. .ci/run runs it.
#   package_test.sh SOURCE_DIR OUT_DIR
set -eu
source=$1
out=$2
skip() { echo "package test: $1; skipped"; exit 77; }
[ "${BREVONIX_PACKAGE_TEST:-}" = "1" ] || skip "set BREVONIX_PACKAGE_TEST=1 to run it"
[ "$(id -u)" -eq 0 ] || skip "needs root to install packages"
for tool in dpkg-buildpackage lintian apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs it)"
done
packages="libbrevonix1 libbrevonix-platform1 libbrevonix-dev brevonix brevonix-modbusd brevonix-mqtt
  brevonix-console python3-brevonix brevonix-web"
for package in $packages; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    skip "$package is installed here already"
  fi
done

installed() { dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' | sort; }
accounts() { getent passwd brevonix || true; getent group brevonix || true; }
work=$(mktemp -d /tmp/brevonix-package.XXXXXX)
chmod 755 "$work"
installed >"$work/before"
accounts >"$work/accounts-before"
station=/run/brevonix-station
had_station=no
[ -e "$station" ] && had_station=yes
user=brvxnew$$
outsider=brvxout$$
driver=""
web=""
step_started=$(date +%s)
step() {  # tells how long the step before took
  now=$(date +%s)
  echo "package test: $1 in $((now - step_started)) s"
  step_started=$now
}

cleanup() {
  status=$?
  for pid in $web $driver; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  userdel -r "$user" >/dev/null 2>&1 || true
  userdel -r "$outsider" >/dev/null 2>&1 || true
  # The packages, and whatever apt-get brought in for them.
  installed >"$work/after"
  added=$(comm -13 "$work/before" "$work/after" | cut -d' ' -f1)
  if [ -n "$added" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log"; status=1; }
  fi
  step "purged"
  # The purge takes the station directory away, with the device files and mutexes made in it.
  if [ "$had_station" = no ] && [ -e "$station" ]; then
    echo "the purge left $station:"; ls -la "$station"; rm -rf "$station"; status=1
  fi
  installed >"$work/end"
  if ! cmp -s "$work/before" "$work/end"; then
    echo "packages differ from before the test:"; diff "$work/before" "$work/end" || true; status=1
  fi
  accounts >"$work/accounts-end"
  cmp -s "$work/accounts-before" "$work/accounts-end" || { echo "accounts differ from before"; status=1; }
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# Build and check. The suite has run before this (scripts/test), so the package build does not
# run it again.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-nocheck}"
"$source/scripts/package" "$out"
step "built the packages"
for overrides in "$source"/debian/*lintian-overrides; do
  [ -e "$overrides" ] || continue
  awk -v file="$overrides" '!/^#/ && NF && previous !~ /^#/ {
      print file ": an override without the comment above it that gives its reason: " $0; bad = 1 }
    { previous = $0 } END { exit bad }' "$overrides"
done
lintian --fail-on error,warning --display-info "$out"/*.deb
step "lintian found no error and no warning"

# Install as a station would (the debug symbols' packages are not needed for that).
debs=$(ls "$out"/*.deb | grep -v -- '-dbgsym_')
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $debs >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
for program in brevonix-unitsim brevonix-modbusd brevonix-mqtt brevonix-console brevonix-web; do
  [ "$(QT_QPA_PLATFORM=offscreen "$program" --version)" = "$program $version" ]
done
# The account, the group and the station directory, as the boot would make them.
getent passwd brevonix >/dev/null && getent group brevonix >/dev/null
[ "$(stat -c '%U:%G %a' "$station")" = "brevonix:brevonix 2770" ]
# The installed units pass systemd's checks.
systemd-analyze verify brevonix-unitsim.service brevonix-modbusd.service brevonix-mqtt.service \
  brevonix-web.service
for unit in brevonix-unitsim.service brevonix-modbusd.service brevonix-mqtt.service brevonix-web.service; do
  systemd-analyze security --offline=true --threshold=2 "$unit" | tail -n 1
done
[ "$(pkg-config --modversion brevonix)" = "$version" ]
man -w 3 brevonix BrvxCreate brvx_event_queue_read >/dev/null
man -w 1 brevonix brevonix-unitsim brevonix-console >/dev/null
man -w 8 brevonix-modbusd brevonix-mqtt brevonix-web >/dev/null
step "installed"

# The simulated driver as its service runs it: the service account, the station namespace.
setpriv --reuid=brevonix --regid=brevonix --init-groups env BREVONIX_NAMESPACE="$station" \
  brevonix-unitsim serve --units 0,1 >"$work/driver.log" 2>&1 &
driver=$!

# A new user of the station: a member of the group, with nothing set but the namespace.
useradd -m -G brevonix -s /bin/sh "$user"
useradd -m -s /bin/sh "$outsider"
run_as() {  # USER COMMAND
  setpriv --reuid="$1" --regid="$(id -g "$1")" --init-groups \
    env -i HOME="/home/$1" PATH=/usr/bin:/bin BREVONIX_NAMESPACE="$station" sh -c "cd && $2"
}
as_user() { run_as "$user" "$1"; }
deadline=$(($(date +%s) + 60))  # only a hang takes that long, however busy the machine
until as_user "brevonix-unitsim show" >/dev/null 2>&1; do
  [ "$(date +%s)" -lt $deadline ] || { cat "$work/driver.log"; exit 1; }; sleep 0.05
done
as_user "brevonix list" | tee "$work/list.log"
grep -q "^unit 0:" "$work/list.log" && grep -q "^unit 1:" "$work/list.log"
as_user "python3 -c 'import brevonix
print(brevonix.__version__)
with brevonix.open(1) as unit:
    unit.write_port(\"PB\", 0x5A)
    assert unit.read_port(\"PB\") == 0x5A'" | grep -qx "$version"
# The examples, built against the development package both ways, and one of them run.
as_user "cp -r /usr/share/doc/libbrevonix-dev/examples . &&
  cmake -S examples -B cmake-build >/dev/null && cmake --build cmake-build >/dev/null &&
  cmake -S examples -B pc-build -DBREVONIX_PKG_CONFIG=ON >/dev/null && cmake --build pc-build >/dev/null &&
  ./cmake-build/first_unit && ./pc-build/first_unit"
# Under /usr the loader finds the libraries by itself: pkg-config adds no run path there.
if readelf -d "/home/$user/pc-build/first_unit" | grep -E 'R(UN)?PATH'; then
  echo "pkg-config gave the example a run path"; exit 1
fi
# Someone outside the group is kept out of the station, and told so.
if run_as "$outsider" "brevonix list" >"$work/outsider.log" 2>&1; then
  echo "an outsider used the station:"; cat "$work/outsider.log"; exit 1
fi
grep -q "$station" "$work/outsider.log" || { echo "the outsider's refusal:"; cat "$work/outsider.log"; exit 1; }
# The web page as its service runs it: the member reads the units, the outsider is refused.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setpriv --reuid=brevonix --regid=brevonix --init-groups env BREVONIX_NAMESPACE="$station" \
  brevonix-web --listen "127.0.0.1:$port" >"$work/web.log" 2>&1 &
web=$!
deadline=$(($(date +%s) + 60))
until grep -q serving "$work/web.log"; do
  [ "$(date +%s)" -lt $deadline ] || { cat "$work/web.log"; exit 1; }; sleep 0.05
done
state='python3 -c "import urllib.request as r
try: print(r.urlopen(\"http://127.0.0.1:'"$port"'/state\").read().decode())
except OSError as e: print(e)"'
as_user "$state" | grep -q '"device": "SIM-DIO6X8"' || { echo "the member got no units"; cat "$work/web.log"; exit 1; }
run_as "$outsider" "$state" | grep -q "HTTP Error 403" || { echo "the outsider was not refused"; exit 1; }
step "used as a member of the station and refused to an outsider"
echo "package test: built, checked, installed and used; purging"
