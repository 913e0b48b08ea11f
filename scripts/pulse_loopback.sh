#!/bin/bash
# A private PulseAudio server whose microphone hears its loudspeaker: a null
# sink "qloop" (the default sink) and its monitor (the default source), on a
# socket in a directory of its own. For the demo on machines without a sound
# card.
#   scripts/pulse_loopback.sh start DIR   starts it; prints "PID SOCKET" once it answers
#   scripts/pulse_loopback.sh stop PID DIR   stops that server (by its process id) and removes DIR
set -euo pipefail
case "${1:-}" in
start)
  dir=$2
  mkdir -p "$dir/config"
  chmod 700 "$dir"
  socket="$dir/native"
  HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
    pulseaudio -n --daemonize=no --system=false --exit-idle-time=-1 --use-pid-file=false \
      --high-priority=no --realtime=no --log-target=stderr \
      -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
      -L "module-null-sink sink_name=qloop sink_properties=device.description=Loopback" \
      -L "module-suspend-on-idle timeout=0" >"$dir/server.log" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 100); do
    if PULSE_SERVER="unix:$socket" pactl list short sinks 2>/dev/null | grep -q qloop; then
      echo "$pid unix:$socket"
      exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  echo "pulse_loopback: the server did not start:" >&2
  cat "$dir/server.log" >&2
  exit 1
  ;;
stop)
  pid=$2
  dir=$3
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start DIR | stop PID DIR" >&2
  exit 2
  ;;
esac
