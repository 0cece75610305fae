#!/usr/bin/env bash
# Makes a signed release for the update feed: the Release build of VERSION as a gzip tar of one version folder,
# its minisign signature whose trusted comment is "version:VERSION", and the feed's manifest.
# Usage: bash scripts/release.sh --key <minisign secret key> --version X [--out DIR] [--url-base URL]
#                                [--notes TEXT] [--build-dir DIR] [-- CMAKE_ARGS...]
# The secret key lives outside the clone; minisign asks for its password when it has one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/lib/release_build.sh"

KEY=""
OUT="$ROOT/release"
URL_BASE="https://downloads.corvo.app/linux"
NOTES=""
usage() {
  echo "usage: release.sh --key <secret key> --version X [--out DIR] [--url-base URL] [--notes TEXT] [--build-dir DIR] [-- CMAKE_ARGS...]" >&2
  exit 2
}
own_option() {
  case "$1" in
    --key) KEY="$2" ;;
    --out) OUT="$2" ;;
    --url-base) URL_BASE="${2%/}" ;;
    --notes) NOTES="$2" ;;
    *) return 1 ;;
  esac
}
release_args own_option usage "$@"
[ -n "$KEY" ] && [ -n "$VERSION" ] || usage
[ -f "$KEY" ] || { echo "no secret key at $KEY" >&2; exit 1; }
case "$(realpath "$KEY")/" in
  "$(realpath "$ROOT")"/*) echo "the secret key must not live inside the clone" >&2; exit 1 ;;
esac

mkdir -p "$OUT"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
release_build "$VERSION" "$BUILD" "$stage/v" "${CMAKE_ARGS[@]}"

name="corvocast-$VERSION-linux-x86_64.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$stage/v" -czf "$OUT/$name" .
minisign -S -s "$KEY" -m "$OUT/$name" -x "$OUT/$name.minisig" -t "version:$VERSION"
node -e '
  const [version, notes, url, sigFile, out] = process.argv.slice(1);
  const fs = require("fs");
  const signature = fs.readFileSync(sigFile).toString("base64");
  const manifest = {version, pub_date: new Date().toISOString().replace(/\.\d+Z$/, "Z")};
  if (notes) manifest.notes = notes;
  manifest.platforms = {"linux-x86_64": {url, signature}};
  fs.writeFileSync(out, JSON.stringify(manifest, null, 2) + "\n");
' "$VERSION" "$NOTES" "$URL_BASE/$name" "$OUT/$name.minisig" "$OUT/manifest.json"
echo "release $VERSION: $OUT/$name, $OUT/$name.minisig, $OUT/manifest.json"
