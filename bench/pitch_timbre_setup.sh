#!/usr/bin/env bash
# Installs what pitch_timbre_bench needs and the project does not: fluidsynth
# and the three General MIDI sound fonts it renders through (aubio-tools is in
# deps/debian-packages.txt already). Needs root for apt-get when any is missing.
set -euo pipefail
packages=(fluidsynth fluid-soundfont-gm musescore-general-soundfont timgm6mb-soundfont aubio-tools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
if [[ $(id -u) -ne 0 ]]; then
  echo "pitch_timbre_bench needs: ${missing[*]} (install them as root)" >&2
  exit 1
fi
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
