#!/bin/sh
# The manual pages: every call the two libraries export and the headers declare has a C API
# page (and no page names a call that is not there), and every page of the build renders
# without a warning from man (as the packages' checks read them).
#   man_pages_test.sh SOURCE_DIR MAN_DIR LIBRARY...
set -eu
source=$1
mandir=$2
shift 2
/usr/bin/python3 "$source/docs/man3/generate.py" --pages "$source/docs/man3/pages.txt" \
  --header "$source/library/include/brevonix.h" --header "$source/platform/include/brevonix_events.h" \
  --version check --libraries "$@"
cd "$mandir"
pages=$(ls man1/*.1 man3/*.3 man8/*.8)
[ "$(ls man3 | wc -l)" -gt 30 ] || { echo "too few C API pages: $(ls man3)"; exit 1; }
failed=0
for page in $pages; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    failed=1
  fi
  # The NAME line that whatis and apropos read: "name[, name...] \- summary".
  sed -n '/^\.SH NAME/{n;p;}' "$page" | grep -q ' \\- ' || [ "$(head -c 4 "$page")" = ".so " ] ||
    { echo "$page: no whatis line"; failed=1; }
done
exit $failed
