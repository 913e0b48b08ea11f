#!/usr/bin/env bash
# run_bundle.sh <bundle> <work> <check groups>
# Copies the bundle into a fresh folder whose path holds a blank, starts the
# copy's Launcher from another directory with a short demo session that checks
# its own results (--check=<groups>), and verifies that the runtime, the native
# library and the Launcher path all came from the copy and that the outputs are
# whole.
set -euo pipefail
bundle=$1 work=$2 groups=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ -x "$bundle/Contents/MacOS/Launcher" ]] || fail "no Launcher in $bundle"
rm -rf "$work"
copy="$work/copied bundle"
mkdir -p "$copy" "$work/elsewhere"
cp -a "$bundle" "$copy/"
app="$copy/$(basename "$bundle")"
out="$work/out"

cd "$work/elsewhere"
set +e
"$app/Contents/MacOS/Launcher" --out "$out" --short "--check=$groups" > "$work/stdout.txt" 2> "$work/stderr.txt"
status=$?
set -e
cat "$work/stdout.txt"
[[ -s "$work/stderr.txt" ]] && { echo "--- stderr"; cat "$work/stderr.txt"; }
(( status == 0 )) || fail "the demo exited with status $status"

grep -qxF "  started by:     $app/Contents/MacOS/Launcher" "$work/stdout.txt" \
  || fail "the application was not started by the copy's Launcher"
grep -qxF "  native library: $app/Contents/app/libquavora_audio.so" "$work/stdout.txt" \
  || fail "libquavora_audio was not loaded from the copy's Contents/app"
grep -qF "  Java runtime:   $app/Contents/runtime/Contents/Home (" "$work/stdout.txt" \
  || fail "the Java runtime is not the copy's Contents/runtime/Contents/Home"
grep -qxF "check ($groups): every result is as expected" "$work/stdout.txt" || fail "the demo's own checks did not pass"

# Outputs: a stereo 48 kHz 16-bit WAV of the expected length, a PNG of the
# expected size, the summary.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
le16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
be32() { od -An -tu1 -j "$2" -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}'; }
wav="$out/practice-mix.wav"
[[ "$(head -c4 "$wav")" == RIFF ]] || fail "practice-mix.wav is not a RIFF file"
[[ "$(le16 "$wav" 22)" == 2 && "$(le32 "$wav" 24)" == 48000 && "$(le16 "$wav" 34)" == 16 ]] \
  || fail "practice-mix.wav is not stereo 48 kHz 16 bit"
frames=$(( $(le32 "$wav" 40) / 4 ))
# A 10 s song at tempo 0.85 lasts 11.76 s.
(( frames > 48000 * 1150 / 100 && frames < 48000 * 1200 / 100 )) || fail "practice-mix.wav holds $frames frames"
png="$out/pitch.png"
[[ "$(od -An -tx1 -N8 "$png" | tr -d ' ')" == 89504e470d0a1a0a ]] || fail "pitch.png is not a PNG"
[[ "$(be32 "$png" 16)" == 1600 && "$(be32 "$png" 20)" == 760 ]] || fail "pitch.png is not 1600 x 760"
grep -qxF "launcher.app_path: $app/Contents/MacOS/Launcher" "$out/summary.txt" || fail "summary.txt is incomplete"
[[ -s "$app/Contents/app/libquavora_video.so" ]] || fail "the bundle does not carry libquavora_video.so"
for f in practice-mix-voice.wav sung-take.wav sung-take.mp3 signed-summary.txt signed-summary.sig song/chart.csv cache/chords.qpcm cache/bass.qpcm \
         cache/drums.qpcm piano/C4.mp3 practice-video.mp4 video-frame-0.png camera-take.mov camera-preview.png; do
  [[ -s "$out/$f" ]] || fail "missing output $f"
done
echo "PASS: the copied bundle ran the demo through its Launcher"
