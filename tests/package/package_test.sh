#!/bin/sh
# The Debian packages as a station gets them: built from the tree, checked by lintian (no error,
# no warning), installed with apt-get, used as a new user of the station would use them, and
# purged, leaving the machine as it was (packages, users, groups, the station directory).
# Slow and changes the machine while it runs: only with BREVONIX_PACKAGE_TEST=1, as root, on a
# machine without the packages.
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
packages="libbrevonix1 libbrevonix-platform1 libbrevonix-dev brevonix brevonix-modbusd brevonix-console python3-brevonix"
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
driver=""

cleanup() {
  status=$?
  if [ -n "$driver" ]; then kill "$driver" 2>/dev/null || true; wait "$driver" 2>/dev/null || true; fi
  userdel -r "$user" >/dev/null 2>&1 || true
  # The packages, and whatever apt-get brought in for them.
  installed >"$work/after"
  added=$(comm -13 "$work/before" "$work/after" | cut -d' ' -f1)
  if [ -n "$added" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $added >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log"; status=1; }
  fi
  # A purge leaves the service account (as Debian does with every system account); this test
  # made it, so it takes it away again.
  if [ ! -s "$work/accounts-before" ]; then
    userdel brevonix 2>/dev/null || true
    groupdel brevonix 2>/dev/null || true
  fi
  [ "$had_station" = yes ] || rm -rf "$station"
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

# Build and check.
started=$(date +%s)
"$source/scripts/package" "$out" >/dev/null
echo "package test: built the packages in $(( $(date +%s) - started )) s"
lintian --fail-on error,warning --display-info "$out"/*.deb

# Install as a station would (the debug symbols' packages are not needed for that).
debs=$(ls "$out"/*.deb | grep -v -- '-dbgsym_')
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $debs >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
for program in brevonix-unitsim brevonix-modbusd brevonix-console; do
  [ "$(QT_QPA_PLATFORM=offscreen "$program" --version)" = "$program $version" ]
done
# The account, the group and the station directory, as the boot would make them.
getent passwd brevonix >/dev/null && getent group brevonix >/dev/null
[ "$(stat -c '%U:%G %a' "$station")" = "brevonix:brevonix 2770" ]
# The installed units pass systemd's checks.
systemd-analyze verify brevonix-unitsim.service brevonix-modbusd.service
for unit in brevonix-unitsim.service brevonix-modbusd.service; do
  systemd-analyze security --offline=true --threshold=2 "$unit" | tail -n 1
done
[ "$(pkg-config --modversion brevonix)" = "$version" ]
man -w 3 brevonix BrvxCreate brvx_event_queue_read >/dev/null

# The simulated driver as its service runs it: the service account, the station namespace.
setpriv --reuid=brevonix --regid=brevonix --init-groups env BREVONIX_NAMESPACE="$station" \
  brevonix-unitsim serve --units 0,1 >"$work/driver.log" 2>&1 &
driver=$!

# A new user of the station: a member of the group, with nothing set but the namespace.
useradd -m -G brevonix -s /bin/sh "$user"
as_user() {
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env -i HOME="/home/$user" PATH=/usr/bin:/bin BREVONIX_NAMESPACE="$station" sh -c "cd && $1"
}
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
echo "package test: built, checked, installed, used and purged"
