#!/usr/bin/env bash
# Installs what the build and the tests need when it is missing: the Debian
# packages listed in deps/debian-packages.txt and the npm-pinned native sources
# under deps/node_modules. Idempotent; fast when everything is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$root/deps/debian-packages.txt"
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if (( ${#missing[@]} )); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing Debian packages and not root; install them: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ci only when the installed tree does not match the committed lock file.
stamp="$root/deps/node_modules/.quavora-lock"
if [[ ! -f "$stamp" ]] || ! cmp -s "$stamp" "$root/deps/package-lock.json"; then
  echo "setup: npm ci in deps/"
  (cd "$root/deps" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$root/deps/package-lock.json" "$stamp"
fi
