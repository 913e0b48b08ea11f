#!/bin/bash
# Runs a command against a private PipeWire with its PulseAudio server
# (scripts/pipewire_loopback.sh), naming the server in QX_ROAD_SERVER and
# PULSE_SERVER; the server's processes are stopped by their ids afterwards.
#   with_pipewire.sh SOURCE_DIR COMMAND [ARGS...]
set -uo pipefail
source_dir=$1
shift
dir=$(mktemp -d /tmp/qx-pw-XXXXXX)
server=$("$source_dir/scripts/pipewire_loopback.sh" start "$dir") || {
  echo "with_pipewire: PipeWire did not start" >&2
  cat "$dir"/*.log >&2 2>/dev/null
  "$source_dir/scripts/pipewire_loopback.sh" stop "$dir"
  exit 1
}
trap '"$source_dir/scripts/pipewire_loopback.sh" stop "$dir"' EXIT
QX_ROAD_SERVER=$server PULSE_SERVER=$server "$@"
