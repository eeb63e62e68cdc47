# Sourced by the scripts and the shell tests: a simulated driver in a private namespace, stopped
# and removed on exit. Needs $work (a scratch folder the caller owns).
#   start_driver PROGRAM UNITS    serve UNITS (for example 0,1) and wait until it answers
#   stop_driver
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
  # The driver answers its control channel once every unit is served.
  until "$1" show >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -ge 200 ] || ! kill -0 "$driver" 2>/dev/null; then
      cat "$work/driver.log" >&2
      echo "the simulated driver did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
}
