#!/bin/sh
# One version everywhere: the shared objects, their version resources and the library's version
# query, pkg-config, the CMake package, every program's --version, record's Value Change Dumps,
# the Python package (in the tree and installed), every manual page as installed (sections 1, 3
# and 8) and the Debian packages all say the project's version.
#   one_version.sh VERSION SOURCE_DIR BUILD_DIR
set -eu
version=$1
source=$2
build=$(cd "$3" && pwd)
failed=0
check() {  # what, found[, expected]
  if [ "$2" != "${3:-$version}" ]; then
    echo "$1 says '$2', not ${3:-$version}"
    failed=1
  fi
}
work=$(mktemp -d)
recorder=""
cleanup() {
  status=$?
  [ -z "$recorder" ] || { kill "$recorder" 2>/dev/null || true; wait "$recorder" 2>/dev/null || true; }
  stop_driver
  rm -rf "$work"
  exit $status
}
. "$source/scripts/lib/driver.sh"
trap cleanup EXIT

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
for program in brevonix brevonix-unitsim brevonix-gpio brevonix-console brevonix-modbusd brevonix-mqtt brevonix-web; do
  check "$program --version" "$("$build/bin/$program" --version | sed -n "s/^$program //p")"
done
check "the Python package's __version__" \
  "$(cd "$source/python" && /usr/bin/python3 -c 'import brevonix; print(brevonix.__version__)')"
check "the Python package's metadata (brevonix/_version.py, which pyproject.toml reads)" \
  "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$source/python/brevonix/_version.py")"
check "debian/changelog" "$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)"

# As installed: every manual page wherever it lands, the pkg-config file and the Python package.
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
pages=$(find "$work/root" -path '*/man/man[1-8]/*' -type f | sort)
for section in 1 3 8; do
  echo "$pages" | grep -q "/man$section/" || { echo "no manual page installed in man$section"; failed=1; }
done
for page in $pages; do
  # A page that only points at another (.so man3/BrvxSetDirections.3) has that page's version.
  target=$(sed -n '1s/^\.so //p' "$page")
  if [ -n "$target" ]; then
    [ -f "$(dirname "$(dirname "$page")")/$target" ] || { echo "$page points at no page"; failed=1; }
    continue
  fi
  check "${page#"$work/root"}" \
    "$(sed -n 's/^\.TH [^"]*"[^"]*" "BREVONIX \([^"]*\)".*/\1/p' "$page")"
done
check "the installed brevonix.pc" \
  "$(PKG_CONFIG_PATH=$(dirname "$(find "$work/root" -name brevonix.pc)") pkg-config --modversion brevonix)"
python_dir=$(dirname "$(dirname "$(find "$work/root" -path '*/brevonix/_version.py')")")
check "the installed Python package" \
  "$(cd / && PYTHONPATH="$python_dir" /usr/bin/python3 -c 'import brevonix; print(brevonix.__version__)')"

# Running: the library's version query (its packed value holds the major and minor version, for
# the library and the driver file alike) and the header of a Value Change Dump.
start_driver "$build/bin/brevonix-unitsim" 0
info=$("$build/bin/brevonix" info 0 --json)
for query in library_version driver_version; do
  check "brevonix info's $query" "$(echo "$info" | sed -n "s/.*\"$query\":\"\([^\"]*\)\".*/\1/p")" \
    "${version%.*}"
done
"$build/bin/brevonix" record 0 PA --vcd "$work/trace.vcd" --banner >"$work/record.log" 2>&1 &
recorder=$!
i=0
until [ -s "$work/record.log" ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "brevonix record did not start"; exit 1; }; sleep 0.05
done
kill -INT "$recorder"
wait "$recorder" || { cat "$work/record.log"; exit 1; }
recorder=""
check "brevonix record's \$version" "$(sed -n 's/^\$version brevonix record \(.*\) \$end$/\1/p' "$work/trace.vcd")"
exit $failed
