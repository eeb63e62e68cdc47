#!/bin/sh
# Installs into a temporary prefix and builds applications against the installed files, with
# pkg-config and with CMake, then runs one against the installed simulated driver.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/brevonix-install.XXXXXX")
. "$source/scripts/lib/driver.sh"
trap 'stop_driver; rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib="$prefix/lib"
[ -d "$prefix/lib/x86_64-linux-gnu" ] && lib="$prefix/lib/x86_64-linux-gnu"
for file in "$prefix/include/brevonix.h" "$prefix/include/brevonix_events.h" "$lib/libbrevonix.so.1" "$lib/brevonix/drivers/brevonix.sys" \
            "$lib/pkgconfig/brevonix.pc" "$lib/cmake/Brevonix/BrevonixConfig.cmake" \
            "$prefix/bin/brevonix-console" "$prefix/share/man/man1/brevonix-unitsim.1" \
            "$prefix/bin/brevonix" "$prefix/share/man/man1/brevonix.1" \
            "$prefix/share/bash-completion/completions/brevonix"; do
  [ -e "$file" ] || { echo "not installed: $file"; exit 1; }
done
# The installed edge is the three C headers: no C++ header of the platform is shipped.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./brevonix.h ./brevonix_events.h ./brevonix_facts.h " ] || { echo "installed headers: $headers"; exit 1; }
soname=$(objdump -p "$lib/libbrevonix.so" | awk '/SONAME/ { print $2 }')
[ "$soname" = "libbrevonix.so.1" ] || { echo "soname is $soname"; exit 1; }

export PKG_CONFIG_PATH="$lib/pkgconfig"
cc -o "$work/first_unit_pc" "$source/examples/first_unit.c" $(pkg-config --cflags --libs brevonix)
cc -Wall -Werror -o "$work/watch_events_pc" "$source/examples/watch_events.c" $(pkg-config --cflags --libs brevonix)
# The facts header stands alone, for C that makes no call.
printf '#include <brevonix_facts.h>\nint main(void) { return BRVX_ALL_PORTS == (1 << BRVX_PORT_COUNT) - 1 ? 0 : 1; }\n' >"$work/facts.c"
cc -std=c99 -Wall -Wpedantic -Werror -o "$work/facts" "$work/facts.c" $(pkg-config --cflags brevonix)
"$work/facts"
# The installed examples build on their own, with the CMake package and with pkg-config.
examples="$prefix/share/doc/Brevonix/examples"
cmake -S "$examples" -B "$work/app" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app" >/dev/null
cmake -S "$examples" -B "$work/app-pc" -DBREVONIX_PKG_CONFIG=ON >/dev/null
cmake --build "$work/app-pc" >/dev/null

# The services' units name this prefix's programs, and systemd finds nothing wrong in them.
grep -q "^ExecStart=$prefix/bin/brevonix-unitsim serve" "$prefix/lib/systemd/system/brevonix-unitsim.service"
grep -q "^ExecStart=$prefix/bin/brevonix-modbusd " "$prefix/lib/systemd/system/brevonix-modbusd.service"
grep -q "^ExecStart=$prefix/bin/brevonix-mqtt " "$prefix/lib/systemd/system/brevonix-mqtt.service"
[ -x "$prefix/bin/brevonix-mqtt" ] && [ -f "$prefix/share/man/man8/brevonix-mqtt.8" ]
grep -q "^ExecStart=$prefix/bin/brevonix-web " "$prefix/lib/systemd/system/brevonix-web.service"
[ -x "$prefix/bin/brevonix-web" ] && [ -f "$prefix/share/man/man8/brevonix-web.8" ]
[ -f "$prefix/lib/sysusers.d/brevonix.conf" ] && [ -f "$prefix/lib/tmpfiles.d/brevonix.conf" ]
units="$prefix/lib/systemd/system"
(cd "$units" && MANPATH="$prefix/share/man" SYSTEMD_UNIT_PATH="$units:" \
  systemd-analyze verify brevonix-unitsim.service brevonix-modbusd.service brevonix-mqtt.service \
    brevonix-web.service)
# Exposure scores (0 safest, 10 worst) as docs/gateway.md records them; a unit that loses some of
# its sandboxing goes past the threshold.
for unit in brevonix-unitsim.service brevonix-modbusd.service brevonix-mqtt.service brevonix-web.service; do
  (cd "$units" && systemd-analyze security --offline=true --threshold=2 "$unit" | tail -n 1)
done
# A folder the installation left empty tells of something it forgot.
empty=$(find "$prefix" -type d -empty)
[ -z "$empty" ] || { echo "empty folders installed: $empty"; exit 1; }

start_driver "$prefix/bin/brevonix-unitsim" 2
"$work/first_unit_pc"
"$work/app/first_unit"
"$work/app-pc/first_unit"

# The C program built with nothing but pkg-config receives events from the installed driver.
"$work/watch_events_pc" 2 20 >"$work/events.log" &
watcher=$!
until grep -q waiting "$work/events.log" 2>/dev/null; do sleep 0.05; done
for value in 0x0F 0xF0; do
  "$prefix/bin/brevonix-unitsim" input 2 PA $value
  wait_fetched "$prefix/bin/brevonix-unitsim" 2
done
wait $watcher
cat "$work/events.log"
[ "$(grep -c 'hit: port 0' "$work/events.log")" -eq 2 ]
# A user's own test suite, outside the repository, with the installed Python package and its
# fixture: nothing tells it where the library or the driver are but the installation itself.
pydir=$(find "$prefix/lib" -type d -name dist-packages | head -n 1)
[ -f "$pydir/brevonix/_install.py" ] || { echo "python package not installed"; exit 1; }
mkdir "$work/usertests"
printf 'pytest_plugins = ["brevonix.testing"]\n' >"$work/usertests/conftest.py"
cat >"$work/usertests/test_station.py" <<'EOF_TEST'
import brevonix
import pytest


@pytest.mark.units(3)
def test_an_output_reads_back(simulated_units):
    with brevonix.open(3) as unit:
        unit.write_port("PB", 0x5A)
        assert unit.read_port("PB") == 0x5A
EOF_TEST
(cd "$work/usertests" && env -u BREVONIX_LIBRARY -u BREVONIX_UNITSIM PYTHONPATH="$pydir" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider)
# The web page's program starts from the installed package, and the installation's library.
version=$(env -u BREVONIX_LIBRARY PYTHONPATH="$pydir" PYTHONDONTWRITEBYTECODE=1 "$prefix/bin/brevonix-web" --version)
[ "$version" = "brevonix-web $(PYTHONPATH="$pydir" /usr/bin/python3 -c 'import brevonix; print(brevonix.__version__)')" ] ||
  { echo "installed brevonix-web --version: $version"; exit 1; }
echo "install test: installed files build with pkg-config and CMake and run"
