#!/bin/sh
# The library alone: configured and built with every program left out (BREVONIX_BUILD_CONSOLE,
# _GATEWAY, _MQTT, _CLI and _WEB off), the simulated driver and the tests of what is built included.
# Fails when the configuration looked for a program's own libraries: Qt, libmodbus, libmosquitto
# or ncurses, in what it printed or in what it cached.
#   library_only_test.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1
build=$2
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$source" CCACHE_NOHASHDIR=1
fi
rm -rf "$build"
mkdir -p "$build"
log="$build/configure.log"
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVONIX_WERROR=ON \
  -DBREVONIX_BUILD_CONSOLE=OFF -DBREVONIX_BUILD_GATEWAY=OFF -DBREVONIX_BUILD_MQTT=OFF \
  -DBREVONIX_BUILD_CLI=OFF -DBREVONIX_BUILD_WEB=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
cat "$log"
libraries='qt6|libmodbus|mosquitto|curses'
# The cache's entries, not its comments (which the options' own help texts are).
looked=$( (grep -iE "$libraries" "$log"; grep -v "^//" "$build/CMakeCache.txt" | grep -iE "$libraries") || true)
if [ -n "$looked" ]; then
  echo "$looked"
  echo "library_only: a left-out program's libraries were looked for (above)" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)"
for program in brevonix-console brevonix-modbusd brevonix-mqtt brevonix brevonix-web; do
  if [ -e "$build/bin/$program" ]; then
    echo "library_only: $program was built" >&2
    exit 1
  fi
done
[ -e "$build/lib/libbrevonix.so" ] && [ -e "$build/bin/brevonix-unitsim" ]
echo "library_only: the library and the driver built; no Qt, libmodbus, libmosquitto or ncurses looked for"
