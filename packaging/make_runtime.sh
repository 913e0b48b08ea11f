#!/usr/bin/env bash
# make_runtime.sh <jlink> <jdeps> <home> <stamp> <jar>...
# Builds the bundle's Java runtime at <home> with jlink from exactly the modules
# the application's jars use (as jdeps reports them). The module list is kept in
# <stamp>; the runtime is rebuilt only when that list changes or it is missing.
set -euo pipefail
jlink=$1 jdeps=$2 home=$3 stamp=$4
shift 4
modules=$("$jdeps" --print-module-deps --ignore-missing-deps "$@")
[[ -n "$modules" ]] || { echo "make_runtime: jdeps reported no modules" >&2; exit 1; }
if [[ -f "$stamp" && "$(cat "$stamp")" == "$modules" && -x "$home/bin/java" ]]; then
  touch "$stamp"
  exit 0
fi
echo "make_runtime: jlink --add-modules $modules"
rm -rf "$home" "$home.part"
mkdir -p "$(dirname "$home")"
"$jlink" --add-modules "$modules" --output "$home.part" \
  --strip-debug --no-header-files --no-man-pages
mv "$home.part" "$home"
printf '%s' "$modules" > "$stamp"
