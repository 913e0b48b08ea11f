#!/usr/bin/env bash
# make_corpus.sh <dir>: seed inputs for the video fuzzers, tiny files made by
# ffmpeg (once): <dir>/video for the frame reader, <dir>/legacy for the legacy reader.
set -euo pipefail
dir=$1
mkdir -p "$dir/video" "$dir/legacy"
src=(-f lavfi -i "testsrc=s=32x18:r=10:d=0.3")
make() { # make <file> <ffmpeg output arguments...>
  local out=$1; shift
  [[ -s "$out" ]] && return 0
  ffmpeg -nostdin -v error -y "${src[@]}" "$@" "$out.part.${out##*.}"
  mv -f "$out.part.${out##*.}" "$out"
}
make "$dir/video/h264.mp4" -c:v libx264 -preset ultrafast -pix_fmt yuv420p
make "$dir/video/h264.mov" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart
make "$dir/video/mjpeg.avi" -c:v mjpeg -pix_fmt yuvj420p
make "$dir/video/vp8.webm" -c:v libvpx -b:v 100k
[[ -s "$dir/video/turned.mp4" ]] || {
  ffmpeg -nostdin -v error -y -i "$dir/video/h264.mp4" -c copy -metadata:s:v:0 rotate=90 "$dir/video/turned.part.mp4"
  mv -f "$dir/video/turned.part.mp4" "$dir/video/turned.mp4"
}
make "$dir/legacy/mpeg4.avi" -c:v mpeg4
make "$dir/legacy/msmpeg4v2.avi" -c:v msmpeg4v2
make "$dir/legacy/msmpeg4v3.avi" -c:v msmpeg4
make "$dir/legacy/raw.m4v" -c:v mpeg4 -f m4v
make "$dir/legacy/mpeg4.mp4" -c:v mpeg4
