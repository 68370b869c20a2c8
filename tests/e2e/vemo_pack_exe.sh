#!/usr/bin/env bash
# vemo-pack.exe under Wine, with the host's tools beside it.
# A signed uninstaller, for real: built by vemo-pack.exe, then signed with a
# throw-away certificate (openssl, osslsigncode), the signature checked by
# osslsigncode (and by the host's vemo-pack when there is one), signed again,
# and run under Wine, silent and with its windows, until it has removed its
# installation. Last, the Windows build's own checks of its output: never a
# directory, a device or the stub.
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
  rm -rf "$drive/app"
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

# Build, then sign: the signature covers the package.
install
mkdir -p "$drive"
run "$tool" build "$(win "$work/manifest.json")" --stub "$(win "$tree/uninstall.exe")" \
  -o 'C:\vemo-signed\built.exe' || fail "build failed"
# The checksum build redoes is the file's, as osslsigncode computes it.
osslsigncode verify -in "$drive/built.exe" >"$work/checksum.out" 2>&1 || true
# (it names the checksum alone when it agrees, both when it does not)
if grep -q "invalid PE checksum" "$work/checksum.out" || ! grep -q "^PE checksum *: [0-9A-F]\{8\}" "$work/checksum.out"; then
  cat "$work/checksum.out"
  fail "the built file's checksum is not the file's"
fi
sign "$drive/built.exe" "$drive/uninstall.exe"
echo '{"product": "Evil", "files": ["C:\\windows\\win.ini"]}' >"$work/evil.json"
run "$tool" build "$(win "$work/evil.json")" --stub "$(win "$tree/uninstall.exe")" -o "$(win "$work/evil-block")" \
  >/dev/null 2>&1 || fail "build of the attacker's package failed"
check_signature "$drive/uninstall.exe"
# vemo-pack.exe checks it with the Windows crypto API (under Wine too).
run "$tool" verify 'C:\vemo-signed\uninstall.exe' --ca "$(win "$work/cert.pem")" | tee "$work/tool.out" ||
  fail "vemo-pack.exe verify --ca refuses the signed uninstaller"
grep -q "signed by CN=vemo-pack throw-away signer (SHA256): unchanged since signing" "$work/tool.out" ||
  fail "vemo-pack.exe does not name the signer"
grep -q "the signer's chain leads to a certificate of" "$work/tool.out" || fail "vemo-pack.exe did not follow the chain"
# The host's tool checks it too, beside a host tree.
host_tool=$tree/../host/vemo-pack
if [ -x "$host_tool" ]; then
  "$host_tool" verify "$drive/uninstall.exe" --ca "$work/cert.pem" | tee "$work/tool.out" ||
    fail "vemo-pack verify --ca refuses the signed uninstaller"
  grep -q "signed by CN=vemo-pack throw-away signer" "$work/tool.out" || fail "verify does not name the signer"
fi
# Changed after signing, as an attacker would: another package in front of
# the vendor's table (its directory entry moved to match), or a byte of code.
python3 - "$drive/uninstall.exe" "$drive/evil.exe" "$drive/flipped.exe" "$work/evil-block" \
  "$(stat -c %s "$tree/uninstall.exe")" <<'PY'
import struct, sys
signed = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", signed, 0x3C)[0]
entry = pe + 24 + 128
table, size = struct.unpack_from("<II", signed, entry)
program = int(sys.argv[5])  # the stub's size
evil = open(sys.argv[4], "rb").read()  # the same stub with another manifest's package
changed = bytearray(signed[:program] + evil[program:])
struct.pack_into("<I", changed, entry, len(changed))
open(sys.argv[2], "wb").write(bytes(changed) + signed[table:table + size])
flipped = bytearray(signed)
flipped[0x500] ^= 1
open(sys.argv[3], "wb").write(bytes(flipped))
PY
for changed in evil flipped; do
  if osslsigncode verify -CAfile "$work/cert.pem" -in "$drive/$changed.exe" >/dev/null 2>&1; then
    fail "osslsigncode accepts $changed.exe"
  fi
  code=0
  run "$tool" verify "C:\\vemo-signed\\$changed.exe" --ca "$(win "$work/cert.pem")" >"$work/tool.out" 2>&1 || code=$?
  cat "$work/tool.out"
  [ "$code" -eq 8 ] || fail "vemo-pack.exe verify of $changed.exe: exit $code, not 8"
  grep -q "changed since it was signed" "$work/tool.out" || fail "vemo-pack.exe does not say $changed.exe changed"
done
# Signed again, as a pipeline that signs everything would.
sign "$drive/uninstall.exe" "$drive/resigned.exe"
check_signature "$drive/resigned.exe"
cp "$drive/resigned.exe" "$drive/uninstall.exe"
code=0
run 'C:\vemo-signed\uninstall.exe' /SILENT /NOREMOVE >/dev/null || code=$?
[ "$code" -eq 1 ] || fail "the signed uninstaller ended with $code, not 1 (a completed run)"
if [ -e "$drive/app" ]; then find "$drive/app" >&2; fail "the signed uninstaller left its installation"; fi
if key_there; then fail "the signed uninstaller left $key"; fi
echo "the signed uninstaller removed its installation (silent)"
# The same with its windows, answered as a user would.
install
code=0
run "$tree/demo/vemo-demo-driver.exe" 'C:\vemo-signed\uninstall.exe' || code=$?
[ "$code" -eq 1 ] || fail "the signed uninstaller's windows ended with $code, not 1 (a completed run)"
if [ -e "$drive/app" ]; then find "$drive/app" >&2; fail "the signed uninstaller left its installation"; fi
if key_there; then fail "the signed uninstaller left $key"; fi
echo "the signed uninstaller removed its installation (with its windows)"

# A signed file is no stub: its package lies under the signature.
code=0
run "$tool" build "$(win "$work/manifest.json")" --stub 'C:\vemo-signed\uninstall.exe' --replace-package \
  -o 'C:\vemo-signed\again.exe' >"$work/tool.out" 2>&1 || code=$?
cat "$work/tool.out"
[ "$code" -eq 6 ] || fail "--replace-package on a signed file: exit $code, not 6"
grep -q "the file is signed" "$work/tool.out" || fail "no word of the signature"
echo "signing: ok"

run "$tool" --version | tee "$work/tool.out"
grep -q "^vemo-pack [0-9]" "$work/tool.out" || fail "vemo-pack.exe --version does not name its version"
# Without --stub, vemo-pack.exe takes the uninstall.exe beside it.
run "$tool" build "$(win "$work/manifest.json")" -o 'C:\vemo-signed\default.exe' >"$work/tool.out" 2>&1 ||
  { cat "$work/tool.out"; fail "build without --stub failed"; }
grep -q 'using the stub .*uninstall.exe' "$work/tool.out" || { cat "$work/tool.out"; fail "no word of the stub taken"; }
# (past the headers: the checksum is the new file's)
size=$(stat -c %s "$tree/uninstall.exe")
cmp -i 1024 -n "$((size - 1024))" "$drive/default.exe" "$tree/uninstall.exe" || fail "not the stub beside the tool"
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
