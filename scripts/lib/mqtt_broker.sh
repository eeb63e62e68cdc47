# Sourced by scripts/run-mqtt and the MQTT bridge's tests: a mosquitto configuration in which the
# broker's access control decides who may use a station. Only loopback clients, no anonymous
# ones, and each station's accounts confined to its own topics:
#   broker_config DIR PORT    DIR/mosquitto.conf: a listener on 127.0.0.1:PORT, the password
#                             file DIR/passwords and the access list DIR/acl
#   broker_station DIR NAME PREFIX BRIDGE_PASSWORD CLIENT_PASSWORD
#                             the accounts NAME-bridge, for the station's bridge (all of PREFIX/),
#                             and NAME, for its clients (read PREFIX/, write only its commands)
broker_config() {
  : >"$1/passwords"
  chmod 600 "$1/passwords"
  : >"$1/acl"
  cat >"$1/mosquitto.conf" <<CONF
listener $2 127.0.0.1
allow_anonymous false
password_file $1/passwords
acl_file $1/acl
user $(id -un)
CONF
}
broker_station() {
  mosquitto_passwd -b "$1/passwords" "$2-bridge" "$4"
  mosquitto_passwd -b "$1/passwords" "$2" "$5"
  cat >>"$1/acl" <<ACL
# Station $2: its bridge publishes events, states and answers and reads commands under $3/.
user $2-bridge
topic readwrite $3/#

# Its clients read all of it and write its command topics, nothing else.
user $2
topic read $3/#
topic write $3/refresh/set
topic write $3/unit/+/+/set
topic write $3/unit/+/port/+/set
topic write $3/unit/+/port/+/+/set
topic write $3/unit/+/port/+/bit/+/set

ACL
}
