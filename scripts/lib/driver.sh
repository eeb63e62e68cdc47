# Sourced by the scripts and the shell tests: a simulated driver in a private namespace, stopped
# and removed on exit. Needs $work (a scratch folder the caller owns).
#   start_driver PROGRAM UNITS    serve UNITS (for example 0,1) and wait until it answers
#   wait_fetched PROGRAM UNIT     wait until every program with the unit open has fetched the
#                                 trigger hits of the inputs driven so far (one event a change)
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
  deadline=$(($(date +%s) + 60))  # only a hang takes that long, however busy the machine
  # The driver answers its control channel once every unit is served.
  until "$1" show >/dev/null 2>&1; do
    if [ "$(date +%s)" -ge $deadline ] || ! kill -0 "$driver" 2>/dev/null; then
      cat "$work/driver.log" >&2
      echo "the simulated driver did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
}
wait_fetched() {
  deadline=$(($(date +%s) + 60))
  # An input port whose pins the filter has not accepted yet, or a connection with a hit flagged.
  until "$1" show "$2" | awk '
      $2 == "in" && $1 ~ /^P[A-F]$/ && $4 != $5 { busy = 1 }
      /trigger status by connection:/ { for (i = 6; i <= NF; i += 2) if ($(i - 1) ~ /^#/ && $i != "0x00") busy = 1 }
      END { exit busy }'; do
    if [ "$(date +%s)" -ge $deadline ]; then
      "$1" show "$2" >&2
      echo "unit $2: trigger hits not fetched" >&2
      exit 1
    fi
    sleep 0.02
  done
}
