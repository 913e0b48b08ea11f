#!/usr/bin/env bash
# assemble_bundle.sh <bundle> <cfg> <launcher|-> <libquavora_audio> <libquavora_video|-> <jar>...
# Puts the application into the bundle beside the runtime that make_runtime.sh
# built: Contents/MacOS/Launcher and Contents/app/ with the Launcher's
# configuration (named after the executable), the jars and the native
# libraries. Files are copied under a temporary name and renamed into place so a
# running bundle never sees a half-written file.
set -euo pipefail
bundle=$1 cfg=$2 launcher=$3 audio=$4 video=$5
shift 5
app="$bundle/Contents/app"
macos="$bundle/Contents/MacOS"
mkdir -p "$app" "$macos"

put() { # put <source> <destination>
  cp -f "$1" "$2.part"
  mv -f "$2.part" "$2"
}

for jar in "$@"; do put "$jar" "$app/$(basename "$jar")"; done
put "$audio" "$app/libquavora_audio.so"
if [[ "$video" != "-" ]]; then
  put "$video" "$app/libquavora_video.so"
else
  rm -f "$app/libquavora_video.so"
fi
if [[ "$launcher" != "-" ]]; then
  name=$(basename "$launcher")
  put "$launcher" "$macos/$name"
  chmod 755 "$macos/$name"
  put "$cfg" "$app/$name.cfg"
else
  echo "assemble_bundle: no Launcher built; the bundle has no Contents/MacOS/Launcher yet" >&2
  put "$cfg" "$app/Launcher.cfg"
fi
