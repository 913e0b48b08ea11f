#!/usr/bin/env bash
# The Launcher's dynamic symbol table must define exactly the four launch
# functions and nothing else of its own; a sanitizer build may add the
# sanitizer runtime's own flags.
# usage: check_launcher_exports.sh <Launcher>
set -euo pipefail
exe=$1
table=$(nm -D --defined-only "$exe")
functions=$(awk '$2 ~ /^[TtWi]$/ {print $3}' <<<"$table" | sed 's/@.*//' | grep -v -x -E '_init|_fini' | sort -u)
expected=$(printf '%s\n' jvmLauncherCreateJvmlLauncherData jvmLauncherGetAPI jvmLauncherLog jvmLauncherStartJvm)
if [[ "$functions" != "$expected" ]]; then
  echo "exported functions differ from the four launch functions:"
  diff <(echo "$expected") <(echo "$functions") || true
  exit 1
fi
others=$(awk '$2 !~ /^[TtWi]$/ {print $3}' <<<"$table" | grep -v -E '^__(asan|ubsan|tsan|lsan|sanitizer)_|^(_edata|_end|__bss_start|_IO_stdin_used)$' || true)
if [[ -n "$others" ]]; then
  echo "unexpected exported objects:"; echo "$others"; exit 1
fi
echo "exports: $(tr '\n' ' ' <<<"$functions")"
