#!/bin/sh
# Runs a test program in a private, empty BREVONIX namespace that is removed afterwards, so that
# tests run in parallel and never touch a user's units.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/brevonix-test.XXXXXX") || exit 1
chmod 700 "$dir"
BREVONIX_NAMESPACE="$dir/ns"
export BREVONIX_NAMESPACE
"$@"
status=$?
rm -rf "$dir"
exit $status
