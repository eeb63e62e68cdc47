#!/bin/sh
# Installs into a temporary prefix and builds applications against the installed files, with
# pkg-config and with CMake, then runs one against the installed simulated driver.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/brevonix-install.XXXXXX")
. "$source/tests/support/driver.sh"
trap 'stop_driver; rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
lib="$prefix/lib"
[ -d "$prefix/lib/x86_64-linux-gnu" ] && lib="$prefix/lib/x86_64-linux-gnu"
for file in "$prefix/include/brevonix.h" "$lib/libbrevonix.so.1" "$lib/brevonix/drivers/brevonix.sys" \
            "$lib/pkgconfig/brevonix.pc" "$lib/cmake/Brevonix/BrevonixConfig.cmake" \
            "$prefix/bin/brevonix-console" "$prefix/share/man/man1/brevonix-unitsim.1"; do
  [ -e "$file" ] || { echo "not installed: $file"; exit 1; }
done
soname=$(objdump -p "$lib/libbrevonix.so" | awk '/SONAME/ { print $2 }')
[ "$soname" = "libbrevonix.so.1" ] || { echo "soname is $soname"; exit 1; }

export PKG_CONFIG_PATH="$lib/pkgconfig"
cc -o "$work/first_unit_pc" "$source/examples/first_unit.c" $(pkg-config --cflags --libs brevonix)
mkdir "$work/appsrc"
cp "$source/tests/install/app/CMakeLists.txt" "$source/examples/first_unit.c" \
   "$source/examples/trigger_events.cpp" "$work/appsrc/"
cmake -S "$work/appsrc" -B "$work/app" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/app" >/dev/null

start_driver "$prefix/bin/brevonix-unitsim" 2
"$work/first_unit_pc"
"$work/app/first_unit_cmake"
echo "install test: installed files build with pkg-config and CMake and run"
