#!/usr/bin/env bash
# Checks libquavora_video: it exports exactly the three native methods of
# LegacyVideoFrames (and check_exports.sh's rules hold), and it links FFmpeg
# and the system only.
# usage: check_video_exports.sh <libquavora_video.so> <java-root>
set -euo pipefail
lib=$1 javaroot=$2
here=$(dirname "$0")
"$here/check_exports.sh" "$lib" "$javaroot"

exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | sed 's/@.*//' | sort -u)
expected=$(printf '%s\n' Java_com_quavora_app_ui_media_LegacyVideoFrames_close \
  Java_com_quavora_app_ui_media_LegacyVideoFrames_open Java_com_quavora_app_ui_media_LegacyVideoFrames_read)
if [[ "$exports" != "$expected" ]]; then
  echo "libquavora_video exports:"; echo "$exports"; echo "expected exactly:"; echo "$expected"; exit 1
fi
echo "exactly the three LegacyVideoFrames methods are exported"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
bad=$(grep -v -E '^(libav(format|codec|util)|libswscale|libc|libm|libstdc\+\+|libgcc_s|ld-linux.*|libpthread|libdl|libasan|libubsan|libtsan)\.so' <<<"$needed" || true)
if [[ -n "$bad" ]]; then
  echo "libquavora_video links more than FFmpeg and the system:"; echo "$bad"; exit 1
fi
echo "links: $(tr '\n' ' ' <<<"$needed")"
