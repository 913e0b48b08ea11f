#!/usr/bin/env bash
# make_reader_corpus.sh <dir>: seeds for the platform reader fuzzer: the
# committed lists and FIFO cases, and tiny audio files made by ffmpeg (once).
# Each seed is one control byte (the name it is written under, see
# platform_reader_fuzz.cpp) followed by the file.
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir"
cp "$here"/reader_corpus/* "$dir"/
make() { # make <seed> <control byte, octal> <extension> <ffmpeg output arguments...>
  local seed=$dir/$1 control=$2 ext=$3; shift 3
  [[ -s "$seed" ]] && return 0
  local tmp=$dir/.tmp.$ext
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.05" "$@" "$tmp"
  { printf "\\$control"; cat "$tmp"; } > "$seed.part"
  mv -f "$seed.part" "$seed"
  rm -f "$tmp"
}
make mp3 000 mp3 -c:a libmp3lame -b:a 32k
make m4a 001 m4a -c:a aac -b:a 24k
make wav 002 wav -c:a pcm_s16le
make aiff 003 aiff -c:a pcm_s16be
make caf 004 caf -c:a pcm_s16le
make flac 005 flac
make adts 006 aac -c:a aac -b:a 24k -f adts
make ogg 007 ogg -c:a libvorbis
make m4a-as-txt 013 m4a -c:a aac -b:a 24k
