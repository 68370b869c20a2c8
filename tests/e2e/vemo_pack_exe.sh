#!/usr/bin/env bash
# vemo-pack.exe under Wine, with the host's tools beside it.
# A signed uninstaller, for real: the bare stub signed once with a throw-away
# certificate (openssl, osslsigncode), the package built into it with
# vemo-pack.exe, the signature checked again by osslsigncode, and the result
# run under Wine until it has removed its installation. Then the other order,
# signing after the build, which verify must catch. Last, the Windows build's
# own checks of its output: never a directory, a device or the stub.
#   vemo_pack_exe.sh WIN32_BUILD_TREE
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${VEMO_WINE_READY:-}" ]; then exec "$here/scripts/with-wine" "$0" "$@"; fi
tree=$(cd "$1" && pwd)
work=$(mktemp -d "$tree/signing.XXXXXX")
drive=$WINEPREFIX/drive_c/vemo-signed
key='HKCU\Software\VemoSignedUninstaller'
cleanup() {
  rm -rf "$work" "$drive"
  timeout 60 wine reg delete "$key" /f >/dev/null 2>&1 </dev/null || true
}
trap cleanup EXIT
fail() { echo "vemo_pack_exe: $*" >&2; exit 1; }
win() { echo "Z:$1" | tr / '\\'; }
# A Windows program with its output in a file, never more than two minutes.
run() {
  local out=$work/run.out code=0
  timeout 120 wine "$@" >"$out" 2>&1 </dev/null || code=$?
  [ "$code" -ne 124 ] || fail "still running after two minutes: $*"
  cat "$out"
  return "$code"
}
tool=$tree/vemo-pack.exe

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vemo-pack throw-away signer" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
sign() { osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n "Signed Demo" -in "$1" -out "$2" >/dev/null; }
# The signature itself, not the trust in a self-signed root: the root is given.
check_signature() {
  echo "--- osslsigncode verify $(basename "$1")"
  osslsigncode verify -CAfile "$work/cert.pem" -in "$1" 2>&1 | tee "$work/verify.out" | grep -E 'verification|Succeeded|Failed' || true
  grep -q "Signature verification: ok" "$work/verify.out" || { cat "$work/verify.out"; fail "osslsigncode refuses $1"; }
}
install() {
  rm -rf "$drive"
  mkdir -p "$drive/app/data"
  echo readme >"$drive/app/readme.txt"
  echo data >"$drive/app/data/a.bin"
  timeout 60 wine reg add "$key\\Settings" /v Size /t REG_DWORD /d 1 /f >/dev/null 2>&1 </dev/null
}
installed() { [ -e "$drive/app/readme.txt" ] && [ -e "$drive/app/data/a.bin" ] && [ -d "$drive/app" ]; }
key_there() { timeout 60 wine reg query "$key" >/dev/null 2>&1 </dev/null; }

cat >"$work/manifest.json" <<'JSON'
{
  "product": "Signed Demo",
  "files": ["C:\\vemo-signed\\app\\readme.txt", "C:\\vemo-signed\\app\\data\\a.bin"],
  "directories": ["C:\\vemo-signed\\app", "C:\\vemo-signed\\app\\data"],
  "registry": {"HKCU": {"keys": [{"name": "Software", "delete": false, "keys": [
    {"name": "VemoSignedUninstaller", "delete": true, "keys": [
      {"name": "Settings", "delete": true, "values": [{"name": "Size", "delete": true}]}]}]}]}}
}
JSON

# Sign the bare stub once, then build.
sign "$tree/uninstall.exe" "$work/signed-stub.exe"
check_signature "$work/signed-stub.exe"
install
mkdir -p "$drive"
run "$tool" build "$(win "$work/manifest.json")" --stub "$(win "$work/signed-stub.exe")" \
  -o 'C:\vemo-signed\uninstall.exe' || fail "build from the signed stub failed"
check_signature "$drive/uninstall.exe"
run "$tool" verify 'C:\vemo-signed\uninstall.exe' | tee "$work/tool.out" || fail "verify refuses the signed uninstaller"
grep -q "signed: the package lies inside the signature area" "$work/tool.out" || fail "verify does not see the signature"
code=0
run 'C:\vemo-signed\uninstall.exe' /SILENT /NOREMOVE >/dev/null || code=$?
[ "$code" -eq 1 ] || fail "the signed uninstaller ended with $code, not 1 (a completed run)"
if [ -e "$drive/app" ]; then find "$drive/app" >&2; fail "the signed uninstaller left its installation"; fi
if key_there; then fail "the signed uninstaller left $key"; fi
echo "the signed uninstaller removed its installation"

# The other order: build, then sign. The signature lands behind the trailer.
install
run "$tool" build "$(win "$work/manifest.json")" --stub "$(win "$tree/uninstall.exe")" \
  -o 'C:\vemo-signed\plain.exe' >/dev/null || fail "build from the bare stub failed"
sign "$drive/plain.exe" "$drive/after.exe"
code=0
run "$tool" verify 'C:\vemo-signed\after.exe' >"$work/tool.out" 2>&1 || code=$?
cat "$work/tool.out"
[ "$code" -ne 0 ] || fail "verify accepts a file signed after the build"
grep -q "signed after the build" "$work/tool.out" || fail "verify does not say the file was signed after the build"
code=0
run 'C:\vemo-signed\after.exe' /SILENT /NOREMOVE >/dev/null || code=$?
[ "$code" -eq 0 ] || fail "a file signed after the build ran to the end ($code)"
installed || fail "a file signed after the build removed something"
echo "signing: ok"

run "$tool" --version | tee "$work/tool.out"
grep -q "^vemo-pack [0-9]" "$work/tool.out" || fail "vemo-pack.exe --version does not name its version"
# Without --stub, vemo-pack.exe takes the uninstall.exe beside it.
run "$tool" build "$(win "$work/manifest.json")" -o 'C:\vemo-signed\default.exe' >"$work/tool.out" 2>&1 ||
  { cat "$work/tool.out"; fail "build without --stub failed"; }
grep -q 'using the stub .*uninstall.exe' "$work/tool.out" || { cat "$work/tool.out"; fail "no word of the stub taken"; }
cmp -n "$(stat -c %s "$tree/uninstall.exe")" "$drive/default.exe" "$tree/uninstall.exe" || fail "not the stub beside the tool"
cp "$tree/uninstall.exe" "$drive/stub.exe"
for target in 'C:\vemo-signed' 'NUL' 'C:\vemo-signed\stub.exe'; do
  code=0
  run "$tool" build "$(win "$work/manifest.json")" --stub 'C:\vemo-signed\stub.exe' -o "$target" >"$work/tool.out" 2>&1 ||
    code=$?
  cat "$work/tool.out"
  [ "$code" -eq 6 ] || fail "-o $target: exit $code, not 6"
  grep -q "nothing written" "$work/tool.out" || fail "-o $target: no reason given"
done
[ -d "$drive" ] || fail "the directory was replaced"
cmp "$drive/stub.exe" "$tree/uninstall.exe" || fail "the stub was changed"
# Large-address aware (IMAGE_FILE_LARGE_ADDRESS_AWARE in the file header's
# characteristics): a whole machine's snapshot may need more than 2 GB.
pe=$(od -An -tu4 -j60 -N4 "$tree/vemo-pack.exe" | tr -d ' ')
characteristics=$(od -An -tu2 -j$((pe + 22)) -N2 "$tree/vemo-pack.exe" | tr -d ' ')
(( characteristics & 0x20 )) || fail "vemo-pack.exe is not large-address aware (characteristics $characteristics)"
echo "vemo_pack_exe: ok"
