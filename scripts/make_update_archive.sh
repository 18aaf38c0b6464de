#!/usr/bin/env bash
# Makes the update archive of a build and prints what goes into the manifest.
#
#   scripts/make_update_archive.sh [build folder (build/release)] [output folder (the build folder)]
#
# The archive holds bin/ (orvane, basion, primvel and the installer's package
# list, plus bin/VERSION with the build's version) and lib/ (the app library),
# every program with the relative RPATH $ORIGIN/../lib, so the release runs
# wherever the updater puts it. No links: the updater refuses them.
#
# It prints the archive's SHA-256 and the payload to sign,
# "latestVersion|sha256|downloadUrl". Sign it with the update key, e.g.
#   printf %s "$payload" > payload.txt
#   openssl pkeyutl -sign -rawin -inkey key.pem -in payload.txt | base64 -w0
# (from a file: OpenSSL 3.0 cannot sign Ed25519 one-shot from a pipe)
# and put the result in the manifest's "signature".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
out="$(mkdir -p "${2:-$build}" && cd "${2:-$build}" && pwd)"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1; }
for program in orvane basion primvel; do
  [ -x "$build/bin/$program" ] || { echo "Programm fehlt im Build: $build/bin/$program" >&2; exit 1; }
done
command -v patchelf >/dev/null || { echo "patchelf fehlt (apt-get install patchelf)" >&2; exit 1; }
command -v zip >/dev/null || { echo "zip fehlt (apt-get install zip)" >&2; exit 1; }

latest="$(cache_value CMAKE_PROJECT_VERSION)"
host="$(cache_value ORVANE_UPDATE_HOST)"
port="$(cache_value ORVANE_UPDATE_PORT)"
# The manifest's rule: "latestVersion" is "version" followed by ".0".
case "$latest" in
  *.*.0) version="${latest%.0}" ;;
  *) echo "Die Version $latest endet nicht auf .0; der Updateserver nimmt sie nicht an." >&2; exit 1 ;;
esac

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin/models" "$stage/lib"
cp "$build/bin/orvane" "$build/bin/basion" "$build/bin/primvel" "$stage/bin/"
[ -f "$build/bin/models/requirements.txt" ] && cp "$build/bin/models/requirements.txt" "$stage/bin/models/"
cp -L "$build/lib/"liborvane-app.so* "$stage/lib/" 2>/dev/null || cp -L "$build/lib/liborvane-app.so" "$stage/lib/"
for program in "$stage"/bin/orvane "$stage"/bin/basion "$stage"/bin/primvel; do
  patchelf --set-rpath '$ORIGIN/../lib' "$program"
done
for library in "$stage"/lib/*.so*; do
  patchelf --set-rpath '$ORIGIN' "$library"
done
printf '%s\n' "$latest" > "$stage/bin/VERSION"

archive="$out/Orvane-Update-$version.zip"
rm -f "$archive"
(cd "$stage" && zip -q -r -X "$archive" bin lib)

sha256="$(sha256sum "$archive" | cut -d' ' -f1)"
authority="$host"
[ "$port" = 443 ] || authority="$host:$port"
url="https://$authority/orvane/linux/Orvane-Update-$version.zip"
echo "Archiv:   $archive"
echo "SHA-256:  $sha256"
echo "Payload:  $latest|$sha256|$url"
