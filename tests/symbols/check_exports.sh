#!/usr/bin/env bash
# Checks the dynamic symbols a library defines: only qx_* and Java_* may be
# exported, and every native method declared by the Java binding classes
# under <java-root> that this library serves must be there.
# usage: check_exports.sh <library.so> <java-root> [class-name-filter]
set -euo pipefail
lib=$1 javaroot=$2
exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}' | sed 's/@.*//' | sort -u)
bad=$(grep -v -E '^(qx_|Java_)' <<<"$exports" || true)
if [[ -n "$bad" ]]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
count=$(wc -l <<<"$exports")
echo "$count exported symbols, all qx_* or Java_*"

missing=0
while IFS= read -r file; do
  rel=${file#"$javaroot"/}; cls=${rel%.java}
  grep -q 'loadLibrary("'"$(basename "$lib" .so | sed 's/^lib//')"'")' "$file" || continue
  prefix="Java_$(tr '/' '_' <<<"$cls")_"
  for m in $(grep -oE 'native [A-Za-z0-9_.<>\[\]]+ [A-Za-z0-9_]+\(' "$file" | awk '{print $3}' | tr -d '('); do
    if ! grep -qx "$prefix$m" <<<"$exports"; then echo "missing: $prefix$m"; missing=1; fi
  done
done < <(find "$javaroot" -name '*.java' -not -path '*/demo/*')
[[ $missing -eq 0 ]] || exit 1
echo "every native method of the binding classes is exported"
