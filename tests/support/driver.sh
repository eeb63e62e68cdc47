# Sourced by the test scripts: a simulated driver in a private namespace, stopped and removed on
# exit. Needs $work (a scratch folder the caller owns).
#   start_driver PROGRAM UNITS
driver=""
stop_driver() {
  if [ -n "$driver" ]; then
    kill "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
    driver=""
  fi
}
start_driver() {
  BREVONIX_NAMESPACE="$work/ns"
  export BREVONIX_NAMESPACE
  "$1" serve --units "$2" >"$work/driver.log" 2>&1 &
  driver=$!
  i=0
  until [ -S "$BREVONIX_NAMESPACE/brevonix-unitsim.control" ]; do
    i=$((i + 1))
    if [ $i -ge 200 ] || ! kill -0 "$driver" 2>/dev/null; then
      cat "$work/driver.log" >&2
      echo "the simulated driver did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
}
