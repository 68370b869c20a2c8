#!/usr/bin/env bash
# The include check holds the tree to docs/architecture.md, and fails on an
# include that goes up: one planted in a copy of the layout is named with
# its file and line.
set -euo pipefail
source_dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

"$source_dir/scripts/check-includes" "$source_dir" || fail "the tree breaks its own include table"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/docs" "$work/src/os" "$work/src/phases" "$work/tools/vemo-pack/platform"
cp "$source_dir/docs/architecture.md" "$work/docs/"
printf '#include "os/os.h"\n#include "text/byte_string.h"\n' >"$work/src/phases/fine.cpp"
printf '#include <windows.h>\n#include "os/os.h"\n' >"$work/src/os/fine.cpp"
"$source_dir/scripts/check-includes" "$work" >"$work/out.txt" || { cat "$work/out.txt"; fail "a clean tree refused"; }

printf '// a note\n#include "phases/phases.h"\n' >"$work/src/os/upward.cpp"
printf '#include "manifest/lint.h"\n' >"$work/tools/vemo-pack/platform/upward.cpp"
if "$source_dir/scripts/check-includes" "$work" >"$work/out.txt"; then fail "upward includes pass"; fi
grep -q '^src/os/upward.cpp:2: includes phases/phases.h' "$work/out.txt" || { cat "$work/out.txt"; fail "not named"; }
grep -q '^tools/vemo-pack/platform/upward.cpp:1: includes manifest/lint.h' "$work/out.txt" ||
  { cat "$work/out.txt"; fail "the tool's rooms are not checked"; }
[ "$(wc -l <"$work/out.txt")" -eq 2 ] || { cat "$work/out.txt"; fail "more than the two planted"; }
echo "ok"
