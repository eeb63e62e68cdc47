#!/bin/sh
# Runs inside the machine that station_test.sh boots, as /payload/run, at each boot: the first
# installs and uses the station and asks for a reboot (exit 3), the second checks what the boot
# made of it and purges it. Prints "CHECK ok: ..." or "CHECK FAIL: ..." per check, the services'
# sandbox scores, and at the end "RESULT: PASS" or "RESULT: FAIL".
set -u
services="brevonix-unitsim brevonix-modbusd brevonix-mqtt brevonix-web"
packages="libbrevonix1 libbrevonix-platform1 brevonix brevonix-modbusd brevonix-mqtt python3-brevonix brevonix-web"
station=/run/brevonix-station
prefix=brevonix/station
member=alice outsider=mallory
client_password=station-client-secret
failed=0
uptime() { cut -d' ' -f1 /proc/uptime; }
ok() { echo "CHECK ok: $* [$(uptime) s]"; }
bad() { echo "CHECK FAIL: $* [$(uptime) s]"; failed=1; }
not() { ! "$@"; }
check() {  # DESCRIPTION COMMAND...: ok when the command succeeds
  what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# Polls a shell condition for up to 120 s: only a fault takes that long, however slow the machine.
wait_for() {
  deadline=$(($(date +%s) + 120))
  until eval "$1"; do
    [ "$(date +%s)" -lt $deadline ] || return 1
    sleep 0.2
  done
}
as() { who=$1; shift; runuser -u "$who" -- env BREVONIX_NAMESPACE=$station "$@"; }
prop() { systemctl show -P "$2" "$1.service"; }
finish() {
  [ "$failed" -eq 0 ] && echo "RESULT: PASS" || echo "RESULT: FAIL"
  exit 0
}

# ------------------------------------------------------------------------- what a client sees
modbus_pb() {  # USER: holding register 1 (PB) of unit identifier 1, or nothing when refused
  as "$1" mbpoll -m tcp -p 1502 -a 1 -t 4 -r 2 -c 1 -1 -o 10 127.0.0.1 2>/dev/null |
    sed -n 's/^\[2\]:[[:space:]]*//p'
}
mqtt_retained() {  # TOPIC [PASSWORD-OPTIONS...]: the topic's retained payload
  topic=$1; shift
  timeout 20 mosquitto_sub -h 127.0.0.1 -C 1 -W 10 -t "$prefix/$topic" "$@" 2>&1
}
web_state() {  # USER: what the page's state request gives that user
  as "$1" /usr/bin/python3 -c 'import urllib.request as r
try: print(r.urlopen("http://127.0.0.1:8480/state", timeout=30).read().decode())
except Exception as e: print("no page:", e)'
}
# Each service serves the moment systemd calls it started (no waiting: Type=notify promises it),
# but for the bridge, which says it serves once its units are open and then connects to the
# broker (as it connects again whenever the broker is lost): its "online" is waited for.
bridge_online() { [ "$(mqtt_retained status -u station -P "$client_password")" = online ]; }
serves() {
  case $1 in
    brevonix-unitsim) as "$member" brevonix list | grep -q '^unit 0:' ;;
    brevonix-modbusd) [ -n "$(modbus_pb "$member")" ] ;;
    brevonix-mqtt) wait_for bridge_online ;;
    brevonix-web) web_state "$member" | grep -q '"device": "SIM-DIO6X8"' ;;
  esac
}
serves_after_start() {  # SERVICE
  systemctl start "$1.service" || return 1
  serves "$1"
}
main_pid() { prop "$1" MainPID; }
account_of() {  # PID: "user:group" of the process
  pid=$1
  echo "$(stat -c %U /proc/$pid):$(getent group "$(awk '/^Gid:/ { print $2 }' /proc/$pid/status)" | cut -d: -f1)"
}
restarted() {  # SERVICE OLD-PID: running again under another process
  [ "$(prop "$1" ActiveState)/$(prop "$1" SubState)" = active/running ] &&
    [ "$(main_pid "$1")" != 0 ] && [ "$(main_pid "$1")" != "$2" ]
}
has() { text=$1; shift; printf '%s\n' "$text" | grep -q "$@"; }
journal_of() { journalctl -b -u "$1.service" -o cat --no-pager; }  # the service's and systemd's
# What the service's own processes wrote (SINCE: from that time on, else this boot's)
program_lines() { journalctl -b "_SYSTEMD_UNIT=$1.service" ${2:+--since "$2"} -o cat --no-pager; }

# ------------------------------------------------------------------------- first boot
first_boot() {
  echo "PID 1: $(cat /proc/1/comm); $(systemctl --version | head -n 1); kernel $(uname -r)"
  check "PID 1 is systemd" [ "$(cat /proc/1/comm)" = systemd ]
  # The broker as docs/mqtt.md sets it up for a station: loopback, no anonymous client.
  mkdir -p /etc/mosquitto/brevonix
  : >/etc/mosquitto/brevonix/passwords
  : >/etc/mosquitto/brevonix/acl
  . /payload/mqtt_broker.sh
  broker_station /etc/mosquitto/brevonix station "$prefix" station-bridge-secret "$client_password" >/dev/null
  chown mosquitto /etc/mosquitto/brevonix/passwords
  chmod 600 /etc/mosquitto/brevonix/passwords
  cat >/etc/mosquitto/conf.d/brevonix.conf <<'CONF'
listener 1883 127.0.0.1
allow_anonymous false
password_file /etc/mosquitto/brevonix/passwords
acl_file /etc/mosquitto/brevonix/acl
CONF
  systemctl restart mosquitto.service
  # The bridge's options and password, readable by root alone.
  printf 'BREVONIX_MQTT_OPTIONS=-h 127.0.0.1 -u station-bridge --prefix %s\nBREVONIX_MQTT_PASSWORD=station-bridge-secret\n' \
    "$prefix" >/etc/default/brevonix-mqtt
  chmod 600 /etc/default/brevonix-mqtt

  started=$(date +%s)
  if apt-get install -y -q /payload/debs/*.deb >/tmp/apt.log 2>&1; then
    ok "apt-get install of the station's packages ($(($(date +%s) - started)) s)"
  else
    bad "apt-get install"; tail -n 30 /tmp/apt.log; finish
  fi
  for service in $services; do
    check "$service is installed neither enabled nor started" \
      [ "$(systemctl is-enabled $service.service)/$(systemctl is-active $service.service)" = disabled/inactive ]
  done
  check "the station directory: brevonix:brevonix 2770" [ "$(stat -c '%U:%G %a' $station)" = "brevonix:brevonix 2770" ]
  useradd -m -G brevonix -s /bin/sh "$member"
  useradd -m -s /bin/sh "$outsider"

  # Enabled together (one reload of systemd), started one by one in the order of their needs.
  systemctl enable $(printf '%s.service ' $services) 2>/dev/null
  for service in $services; do
    check "$service serves as soon as it is started" serves_after_start "$service"
    pid=$(main_pid "$service")
    check "$service runs as brevonix:brevonix ($(account_of "$pid"))" [ "$(account_of "$pid")" = brevonix:brevonix ]
    check "$service said READY: $(prop "$service" StatusText)" [ -n "$(prop "$service" StatusText)" ]
  done

  # A member of the station, and an outsider.
  check "the member drives the station" as "$member" brevonix set 0 PB=0x5A
  check "an outsider is kept out of the station" not as "$outsider" brevonix list
  check "the member's Modbus read of PB gives 90" [ "$(modbus_pb "$member")" = 90 ]
  check "the outsider's Modbus read is refused" [ -z "$(modbus_pb "$outsider")" ]
  as "$member" mosquitto_pub -h 127.0.0.1 -u station -P "$client_password" -t "$prefix/unit/0/port/PC/set" -m 165
  check "the member's MQTT command arrives and its state is published" \
    wait_for '[ "$(mqtt_retained unit/0/port/PC -u station -P $client_password)" = 165 ]'
  check "the unit took the MQTT command" [ "$(as "$member" brevonix get 0 PC)" = PC=0xA5 ]
  check "an outsider's MQTT client is refused by the broker" \
    not as "$outsider" timeout 20 mosquitto_sub -h 127.0.0.1 -C 1 -W 10 -t "$prefix/#"
  check "the member reads the web page" serves brevonix-web
  state=$(web_state "$outsider" | head -c 200)
  check "the outsider gets no page content ($state)" not has "$state" -e SIM-DIO6X8 -e '"units"'


  sandbox
  restarts
  bad_configuration
  logs

  # For docs/station.md: each unit's rating and what it still leaves open.
  for service in $services; do
    systemd-analyze security --no-pager "$service.service" 2>/dev/null |
      grep -E '^✗|Overall exposure' | sed "s/^/security: $service: /"
  done
  echo first >/payload/phase
  exit 3
}

# What each service may not read or write, looked at from inside its own mount namespace as its
# own account.
inside() { nsenter -t "$pid" -m -S "$(id -u brevonix)" -G "$(id -g brevonix)" sh -c "$1" >/dev/null 2>&1; }
sandbox() {
  mkdir -p /srv/open && chmod 1777 /srv/open
  chmod 755 /home/$member && echo private >/home/$member/notes && chmod 644 /home/$member/notes
  # The probes themselves pass where nothing confines the account (PID 1's mount namespace).
  pid=1
  check "unconfined, the station's account writes /srv/open, reads a home, sees disks and processes" \
    inside "echo x >/srv/open/unconfined && cat /home/$member/notes && test -e /dev/vda && test -e /proc/1/comm"
  for service in $services; do
    pid=$(main_pid "$service")
    check "$service cannot write a world-writable directory (ProtectSystem=strict)" \
      not inside "echo x >/srv/open/$service"
    check "$service writes the station directory" inside "echo x >$station/sandbox-probe && rm $station/sandbox-probe"
    check "$service cannot read a readable file in a home directory" not inside "cat /home/$member/notes"
    check "$service sees no disks" not inside "test -e /dev/vda"
    inside "echo x >/tmp/$service-probe"
    check "$service's /tmp is its own" [ ! -e "/tmp/$service-probe" ]
    check "$service sees no other user's processes" not inside "test -e /proc/1/comm"
  done
}

restarts() {
  # A watchdog of a few seconds rather than the units' 30, so that the test waits less.
  for service in $services; do
    mkdir -p "/run/systemd/system/$service.service.d"
    printf '[Service]\nWatchdogSec=5s\n' >"/run/systemd/system/$service.service.d/watchdog.conf"
  done
  systemctl daemon-reload
  for service in $services; do
    systemctl restart "$service.service"
    pid=$(main_pid "$service")
    kill -STOP "$pid"
    check "$service stopped answering (SIGSTOP) is restarted by the watchdog" wait_for "restarted $service $pid"
    check "$service's watchdog timeout is in the journal" has "$(journal_of "$service")" -i 'watchdog timeout'
    pid=$(main_pid "$service")
    kill -KILL "$pid"
    check "$service killed is started again (Restart=on-failure)" wait_for "restarted $service $pid"
    check "$service serves again" wait_for "serves $service"
  done
  for service in $services; do rm -r "/run/systemd/system/$service.service.d"; done
  systemctl daemon-reload
}

# A wrong --listen: the unit fails once, with the program's own words in the journal.
listening="brevonix-modbusd brevonix-web"
bad_configuration() {
  for service in $listening; do
    mkdir -p "/run/systemd/system/$service.service.d"
    command=$(prop "$service" ExecStart | sed -n 's/.*argv\[\]=\([^;]*\) ;.*/\1/p' | sed 's/--listen [^ ]*/--listen 127.0.0.1:port/')
    printf '[Service]\nExecStart=\nExecStart=%s\n' "$command" >"/run/systemd/system/$service.service.d/listen.conf"
  done
  systemctl daemon-reload
  for service in $listening; do
    since=$(date '+%Y-%m-%d %H:%M:%S')
    systemctl restart "$service.service" 2>/dev/null
    check "$service with --listen 127.0.0.1:port fails ($(prop "$service" ActiveState), $(prop "$service" Result))" \
      wait_for "[ \"\$(prop $service ActiveState)\" = failed ]"
    check "$service is not restarted on a bad configuration (restarts: $(prop "$service" NRestarts))" \
      [ "$(prop "$service" NRestarts)/$(prop "$service" Result)" = 0/exit-code ]
    message=$(program_lines "$service" "$since" | grep -m 1 -- '--listen')
    check "$service's journal says why: $message" [ -n "$message" ]
  done
  for service in $listening; do rm -r "/run/systemd/system/$service.service.d"; done
  systemctl daemon-reload
  for service in $listening; do
    systemctl reset-failed "$service.service"
    systemctl start "$service.service"
  done
}

# One journal line per event: no program's own time stamp or priority prefix left in the text, no
# line of a traceback, no continuation line.
logs() {
  for service in $services; do
    lines=$(program_lines "$service")
    for fault in 'a traceback:Traceback|^[[:space:]]+File "' \
      'a time stamp or priority of its own:^(<[0-7]>|[0-9]{4}-[0-9]{2}-[0-9]{2} )' \
      'a continuation line:^[[:space:]]'; do
      seen=$(printf '%s\n' "$lines" | grep -m 1 -E "${fault#*:}")
      check "$service's journal has no line with ${fault%%:*}${seen:+ ($seen)}" [ -z "$seen" ]
    done
    # The journal read each line's level: "serving" is information.
    check "$service's journal says it serves, at level info" \
      has "$(journalctl -b "_SYSTEMD_UNIT=$service.service" -p info..info -o cat --no-pager)" serving
  done
}

# ------------------------------------------------------------------------- second boot
second_boot() {
  for service in mosquitto $services; do
    check "$service is active (running) after the reboot" \
      wait_for "[ \"\$(prop $service ActiveState)/\$(prop $service SubState)\" = active/running ]"
  done
  # Each service starts after what it needs said it was ready.
  before() {  # FIRST THEN
    [ "$(prop "$1" ActiveEnterTimestampMonotonic)" -le "$(prop "$2" ExecMainStartTimestampMonotonic)" ]
  }
  for service in brevonix-modbusd brevonix-mqtt brevonix-web; do
    check "brevonix-unitsim was ready before $service started" before brevonix-unitsim "$service"
  done
  check "mosquitto was ready before brevonix-mqtt started" before mosquitto brevonix-mqtt
  check "the station directory is made again" [ "$(stat -c '%U:%G %a' $station)" = "brevonix:brevonix 2770" ]
  check "the member is still of the station" has "$(id -nG "$member")" -w brevonix
  check "the bridge kept its configuration (online with its account)" wait_for bridge_online
  for service in $services; do
    check "$service serves after the reboot" serves "$service"
  done
  logs

  # A purge stops the services and leaves nothing behind.
  uid=$(id -u brevonix)
  if apt-get purge -y -q $packages >/tmp/purge.log 2>&1; then ok "apt-get purge"; else bad "apt-get purge"; fi
  for service in $services; do
    check "$service is stopped by the purge" [ "$(systemctl is-active "$service.service")" = inactive ]
  done
  check "no process of the station's account is left" not has "$(stat -c %u /proc/[0-9]*/ 2>/dev/null)" -x "$uid"
  check "no account brevonix is left" not getent passwd brevonix
  check "no group brevonix is left" not getent group brevonix
  [ "$failed" -eq 0 ] || tail -n 30 /tmp/purge.log
  left=$(ls -d $station /lib/systemd/system/brevonix-* /etc/systemd/system/*/brevonix-* /usr/lib/sysusers.d/brevonix* \
    /usr/lib/tmpfiles.d/brevonix* /var/lib/systemd/deb-systemd-helper-enabled/*brevonix* 2>/dev/null)
  check "nothing of the station is left (${left:-nothing})" [ -z "$left" ]
  for service in $services; do
    check "$service is gone from systemd" not systemctl cat "$service.service"
  done
  echo second >/payload/phase
}

case $(cat /payload/phase 2>/dev/null) in
  "") first_boot ;;
  first) second_boot ;;
  *) echo "runner: ran a third time"; failed=1 ;;
esac
finish
