#!/bin/bash
# PipeWire with its PulseAudio server, private and without a desktop session:
# pipewire, wireplumber (on a private session bus) and pipewire-pulse on a
# runtime directory of their own,
# a null sink "qsink" as the default sink and its monitor as the default
# source (the microphone hears the loudspeaker). For measuring the timing road
# on PipeWire (bench/latency_bench --server ...).
#   scripts/pipewire_loopback.sh start DIR   prints "unix:DIR/pulse/native" once it answers
#   scripts/pipewire_loopback.sh stop DIR    stops its processes by their ids and removes DIR
set -euo pipefail
case "${1:-}" in
start)
  dir=$2
  mkdir -p "$dir/config"
  chmod 700 "$dir"
  export XDG_RUNTIME_DIR="$dir" HOME="$dir" XDG_CONFIG_HOME="$dir/config"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY PULSE_SERVER
  # WirePlumber (the session manager that links streams and keeps the
  # defaults) needs a session bus: a private one.
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus" | sed -n 1p)
  echo "$bus" | sed -n 2p >"$dir/dbus-daemon.pid"
  pipewire >"$dir/pipewire.log" 2>&1 </dev/null & echo $! >"$dir/pipewire.pid"
  sleep 0.5
  wireplumber >"$dir/wireplumber.log" 2>&1 </dev/null & echo $! >"$dir/wireplumber.pid"
  pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 </dev/null & echo $! >"$dir/pipewire-pulse.pid"
  server="unix:$dir/pulse/native"
  last=""
  for _ in $(seq 100); do
    if PULSE_SERVER="$server" pactl info >/dev/null 2>&1; then
      # The null sink, then the defaults. Each may be refused while the
      # session manager is still coming up ("Not supported" on a busy
      # machine): tried again.
      if ! PULSE_SERVER="$server" pactl list short sinks 2>/dev/null | grep -q qsink; then
        if ! last=$(PULSE_SERVER="$server" pactl load-module module-null-sink sink_name=qsink 2>&1); then
          sleep 0.1
          continue
        fi
      fi
      if last=$(PULSE_SERVER="$server" pactl set-default-sink qsink 2>&1) &&
        last=$(PULSE_SERVER="$server" pactl set-default-source qsink.monitor 2>&1); then
        echo "$server"
        exit 0
      fi
    fi
    sleep 0.1
  done
  echo "pipewire_loopback: the PulseAudio server of PipeWire did not answer or set up its loopback${last:+: $last}" >&2
  exit 1
  ;;
stop)
  dir=$2
  for name in pipewire-pulse wireplumber pipewire dbus-daemon; do
    [[ -f "$dir/$name.pid" ]] && kill "$(cat "$dir/$name.pid")" 2>/dev/null || true
  done
  sleep 0.5
  for name in pipewire-pulse wireplumber pipewire dbus-daemon; do
    [[ -f "$dir/$name.pid" ]] && kill -9 "$(cat "$dir/$name.pid")" 2>/dev/null || true
  done
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 2
  ;;
esac
