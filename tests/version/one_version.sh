#!/bin/sh
# One version everywhere: the shared objects, their version resources, pkg-config, the CMake
# package, every program's --version, the Python package, the manual pages and the Debian
# packages all say the project's version.
#   one_version.sh VERSION SOURCE_DIR BUILD_DIR
set -eu
version=$1
source=$2
build=$3
failed=0
check() {  # what, found
  if [ "$2" != "$version" ]; then
    echo "$1 says '$2', not $version"
    failed=1
  fi
}
check "pkg-config" "$(PKG_CONFIG_PATH="$build" pkg-config --modversion brevonix)"
check "the CMake package" "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/BrevonixConfigVersion.cmake")"
for library in libbrevonix libbrevonix-platform; do
  real=$(readlink "$build/lib/$library.so.1")
  check "$library's file" "${real#"$library.so."}"
done
# FileVersion "1, 0, 0, 0" in the version resources that the library's version query reads.
for file in "$build/lib/libbrevonix.so.1" "$build/lib/brevonix/drivers/brevonix.sys"; do
  resource=$(readelf -p .brvx_version "$file" 2>/dev/null |
             sed -n 's/.*FileVersion=\([0-9, ]*\).*/\1/p' | head -n 1)
  check "$(basename "$file")'s version resource" "$(echo "$resource" | sed 's/, 0$//; s/, /./g')"
done
for program in brevonix brevonix-unitsim brevonix-console brevonix-modbusd brevonix-mqtt; do
  check "$program --version" "$("$build/bin/$program" --version | sed -n "s/^$program //p")"
done
check "the Python package's __version__" \
  "$(cd "$source/python" && /usr/bin/python3 -c 'import brevonix; print(brevonix.__version__)')"
check "the Python package's metadata (brevonix/_version.py, which pyproject.toml reads)" \
  "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source/python/brevonix/_version.py")"
for page in "$build"/man/man1/*.1 "$build"/man/man3/brevonix.3 "$build"/man/man3/BrvxCreate.3 \
            "$build"/man/man8/*.8; do
  check "$(basename "$page")" "$(sed -n 's/^\.TH [^"]*"[^"]*" "BREVONIX \([^"]*\)".*/\1/p' "$page")"
done
check "debian/changelog" "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)"
exit $failed
