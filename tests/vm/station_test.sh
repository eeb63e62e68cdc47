#!/bin/sh
# A station as it really runs: the packages that scripts/package built, installed with apt in a
# Debian 12 machine booted with systemd in QEMU, their services enabled, started at boot, used by
# a member of the station and refused to an outsider, restarted by the watchdog and after a kill,
# failed on a bad configuration, held by their sandbox, kept over a reboot and purged
# (station_guest.sh runs the checks inside). Slow, as root: only with BREVONIX_VM_TEST=1 (.ci/run
# sets it). Once asked, it fails (never skips) where QEMU, mmdebstrap or the image cannot be had.
#   station_test.sh SOURCE_DIR DEB_DIR     (DEB_DIR without packages: scripts/package builds them)
set -eu
source=$(cd "$1" && pwd)
debs=$2
[ "${BREVONIX_VM_TEST:-}" = "1" ] || { echo "station VM test: set BREVONIX_VM_TEST=1 to run it; skipped"; exit 77; }
. "$(dirname "$0")/vm_lib.sh"
vm_require_tools
started=$(date +%s)

# The station's packages (not the console, the development files nor debug symbols).
station="libbrevonix1 libbrevonix-platform1 brevonix brevonix-modbusd brevonix-mqtt python3-brevonix brevonix-web"
if ! ls "$debs"/brevonix_*.deb >/dev/null 2>&1; then
  DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-nocheck} "$source/scripts/package" "$debs"
fi
work=$(mktemp -d /tmp/brevonix-vm.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/payload" "$work/payload/debs"
for package in $station; do
  deb=$(ls "$debs/${package}_"*.deb 2>/dev/null | grep -v -- '-dbgsym_' | head -n 1)
  [ -n "$deb" ] || { echo "station VM test: no $package in $debs"; exit 1; }
  cp "$deb" "$work/payload/debs/"
done

# The machine has no network: what the packages depend on (their first choice of each) is in
# the image, with the broker, its clients and a Modbus client a station's operator would use.
depends=$(for deb in "$work"/payload/debs/*.deb; do dpkg-deb -f "$deb" Pre-Depends Depends; done |
  sed 's/^[A-Za-z-]*: //' | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' |
  grep -v -x -F "$(echo $station | tr ' ' '\n')" | grep . | sort -u)
vm_image cloud-amd64 $depends mosquitto mosquitto-clients mbpoll
image_ready=$(date +%s)

install -m 755 "$(dirname "$0")/station_guest.sh" "$work/payload/run"
cp "$source/scripts/lib/mqtt_broker.sh" "$work/payload/"
vm_payload "$work/payload" "$work/payload.img"
vm_say "booting (software emulation)"
boot_status=0
vm_boot "$vm_image" "$work/payload.img" "$work" 1200 || boot_status=$?
finished=$(date +%s)
vm_say "image in $((image_ready - started)) s, the machine's run (boot, checks, reboot, power-off) in $((finished - image_ready)) s"
if [ "$boot_status" -ne 0 ] || ! vm_passed "$work/results.log"; then
  echo "station VM test: failed; the console's last lines:"
  tail -n 40 "$work/console.log" | tr -d '\r'
  exit 1
fi
