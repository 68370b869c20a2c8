#!/usr/bin/env bash
# Installs a build tree into a fresh prefix and uses the installed tool as an
# author would: no --stub, run from elsewhere, the stub found beside it.
#   install_test.sh BUILD_TREE CMAKE
set -euo pipefail
tree=$1
cmake=${2:-cmake}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$tree" --prefix "$prefix" >/dev/null
tool=$prefix/bin/vemo-pack
[ -x "$tool" ] || fail "no $tool"
for f in uninstall.exe vemo-pack.exe; do [ -s "$prefix/share/vemo/$f" ] || fail "no share/vemo/$f"; done

"$tool" --version | tee "$prefix/version.txt"
grep -q '^vemo-pack [0-9]' "$prefix/version.txt" || fail "--version does not name the tool's version"
grep -q 'package' "$prefix/version.txt" || fail "--version does not name the package format"

cat >"$prefix/m.json" <<'JSON'
{"product": "Installed Tool", "files": ["C:\\Program Files\\Installed\\app.exe"]}
JSON
(cd / && "$tool" build "$prefix/m.json" -o "$prefix/out.exe") 2>"$prefix/err.txt" || { cat "$prefix/err.txt"; fail "build without --stub failed"; }
cat "$prefix/err.txt"
grep -q "using the stub .*share/vemo/uninstall.exe" "$prefix/err.txt" || fail "build did not say which stub it took"
"$tool" verify "$prefix/out.exe"
size=$(stat -c %s "$prefix/share/vemo/uninstall.exe")
# Past the headers: build writes the new file's checksum there.
cmp -i 1024 -n "$((size - 1024))" "$prefix/out.exe" "$prefix/share/vemo/uninstall.exe" ||
  fail "the uninstaller does not begin with the installed stub"

# Away from its share/ the tool says what it looked for.
mkdir -p "$prefix/elsewhere/lonely"
cp "$tool" "$prefix/elsewhere/lonely/vemo-pack"
set +e
"$prefix/elsewhere/lonely/vemo-pack" build "$prefix/m.json" -o "$prefix/lonely.exe" 2>"$prefix/err.txt"
code=$?
set -e
[ "$code" -eq 1 ] || fail "a tool without an installed stub exited with $code"
grep -q "no installed uninstall.exe was found" "$prefix/err.txt" || { cat "$prefix/err.txt"; fail "no clear message"; }
[ ! -e "$prefix/lonely.exe" ] || fail "something was written"
# A build of 100,001 items (100,000 files and their folder) shows its progress on a terminal, and only there.
python3 - "$prefix/big.json" <<'PY'
import json, sys
files = ["C:\\app\\f%06d.txt" % i for i in range(100000)]
json.dump({"product": "Big", "files": files, "directories": ["C:\\app"]}, open(sys.argv[1], "w"))
PY
script -qec "'$tool' build '$prefix/big.json' -o '$prefix/big-tty.exe'" /dev/null >"$prefix/tty.txt"
grep -q "vemo-pack: encoding 100001 items" "$prefix/tty.txt" || { cat -v "$prefix/tty.txt"; fail "no progress on a terminal"; }
"$tool" build "$prefix/big.json" -o "$prefix/big-pipe.exe" >"$prefix/pipe.txt" 2>&1
if grep -q "encoding" "$prefix/pipe.txt"; then fail "progress went into a pipe"; fi
cmp "$prefix/big-tty.exe" "$prefix/big-pipe.exe" || fail "the terminal changed what was written"
script -qec "'$tool' build --quiet '$prefix/big.json' -o '$prefix/big-quiet.exe'" /dev/null >"$prefix/quiet.txt"
[ ! -s "$prefix/quiet.txt" ] || { cat -v "$prefix/quiet.txt"; fail "--quiet printed something"; }
echo "install_test: ok"

# Out of memory (here: an address space of 60 MB and a snapshot line of
# 48 MB, which the reader must hold whole) ends with the tool's own words
# and exit code 6, not with an exception nobody catches.
python3 - "$prefix/long-line.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("vemo-snapshot 1\nroot-key\tHKLM\\Software\nvalue\tHKLM\\Software\tbig\tREG_BINARY\tx")
    f.write("0" * (48 << 20) + "\n")
PY
set +e
(ulimit -v 60000; "$tool" diff "$prefix/long-line.txt" "$prefix/long-line.txt" --product x) >/dev/null 2>"$prefix/err.txt"
code=$?
set -e
[ "$code" -eq 6 ] || { cat "$prefix/err.txt"; fail "out of memory ended with exit code $code, not 6"; }
[ "$(cat "$prefix/err.txt")" = "vemo-pack: out of memory" ] || { cat "$prefix/err.txt"; fail "out of memory said something else"; }
