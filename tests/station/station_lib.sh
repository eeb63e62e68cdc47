# Sourced by the station tests (they make users: root only). Needs $work, a scratch folder made
# by the caller, and $pids, the background programs stopped on exit.
#   install_programs BIN_DIR LIB_DIR PROGRAM...   copies where every user can run them
#   make_station SERVICE GROUP                    $station: the service's, setgid, closed to others
#   as USER COMMAND...                            with that user's groups, none of root's namespace
#   start_as USER LOG COMMAND...                  in the background; its pid joins $pids
#   wait_for CONDITION                            polls a shell condition for up to 60 s
#   stop_started                                  stops what start_as started
#   add_users GROUP SERVICE MEMBER OTHER...       the group, its account and a member; others outside
#   remove_users GROUP USER...                    their programs ended, the users and group deleted
install_programs() {
  from=$1 libs=$2; shift 2
  chmod 755 "$work"
  mkdir "$work/bin" "$work/lib"
  for program in "$@"; do cp "$from/$program" "$work/bin/"; done
  cp -P "$libs"/libbrevonix.so* "$libs"/libbrevonix-platform.so* "$work/lib/"
  chmod -R a+rX "$work/bin" "$work/lib"
}
make_station() {
  station="$work/station"
  mkdir "$station"
  chown "$1:$2" "$station"
  chmod 2770 "$station"
}
as() {
  user=$1; shift
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env -u BREVONIX_NAMESPACE -u XDG_RUNTIME_DIR LD_LIBRARY_PATH="$work/lib" "$@"
}
# A simple command in the background (not the function above, which would run in a subshell of
# its own): setpriv and env exec the program, so $! is the program itself.
start_as() {
  user=$1 log=$2; shift 2
  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
    env -u BREVONIX_NAMESPACE -u XDG_RUNTIME_DIR LD_LIBRARY_PATH="$work/lib" "$@" >"$log" 2>&1 &
  pids="$pids $!"
}
wait_for() {
  deadline=$(($(date +%s) + 60))  # only a hang takes that long, however busy the machine
  until eval "$1"; do
    if [ "$(date +%s)" -ge $deadline ]; then
      echo "timed out: $1"
      for f in "$work"/*.log; do echo "== $f"; cat "$f"; done
      exit 1
    fi
    sleep 0.05
  done
}
stop_started() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  pids=""
}
add_users() {
  users_group=$1 users_service=$2 users_member=$3; shift 3
  groupadd "$users_group"
  useradd -M -N -g "$users_group" -s /usr/sbin/nologin "$users_service"
  useradd -M -N -G "$users_group" -s /usr/sbin/nologin "$users_member"
  for user in "$@"; do useradd -M -N -s /usr/sbin/nologin "$user"; done
}
remove_users() {
  users_group=$1; shift
  for user in "$@"; do
    pkill -u "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  done
  groupdel "$users_group" 2>/dev/null || true
}
