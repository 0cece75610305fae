#!/usr/bin/env bash
# Installs CorvoCast for this user in the layout that updates itself:
#   <root>/versions/<version>/   the program (bin/, lib/, share/), one folder per version
#   <root>/current               link to the version that starts
#   ~/.local/bin/corvocast       launcher of current
#   ~/.local/share/applications/app.corvo.corvocast.desktop   menu entry for current, with the audio types
# Usage: bash scripts/install.sh [--prefix <root>] [--version X] [--build-dir DIR] [-- CMAKE_ARGS...]
# <root> defaults to ~/.local/lib/corvocast; the build to build-release/ of the clone.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/lib/release_build.sh"
. "$ROOT/scripts/lib/launchers.sh"

PREFIX="$HOME/.local/lib/corvocast"
usage() {
  echo "usage: install.sh [--prefix <root>] [--version X] [--build-dir DIR] [-- CMAKE_ARGS...]" >&2
  exit 2
}
own_option() {
  case "$1" in
    --prefix) PREFIX="$2" ;;
    *) return 1 ;;
  esac
}
release_args own_option usage "$@"
VERSION="${VERSION:-$(project_version)}"
BIN_DIR="$HOME/.local/bin"
APPS_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/applications"

mkdir -p "$PREFIX/versions"
PREFIX="$(cd "$PREFIX" && pwd -P)"

# The install's lock is an flock on its folder, the one the program takes while it updates itself.
exec 9<"$PREFIX"
flock 9

incoming="$(mktemp -d "$PREFIX/versions/.incoming-XXXXXX")"
trap 'rm -rf "$incoming"' EXIT
release_build "$VERSION" "$BUILD" "$incoming" "${CMAKE_ARGS[@]}"
chmod 0755 "$incoming"
sync -f "$incoming"

# Into place: a folder of the same version (a reinstall) is moved aside first, under a name that is debris if
# this is interrupted; then current is swapped with one rename.
target="$PREFIX/versions/$VERSION"
if [ -e "$target" ]; then
  old="$(mktemp -d "$PREFIX/versions/.incoming-XXXXXX")"
  mv -T "$target" "$old/v"
  mv -T "$incoming" "$target"
  rm -rf "$old"
else
  mv -T "$incoming" "$target"
fi
link="$PREFIX/.current-$$"
ln -sfn "versions/$VERSION" "$link"
mv -T "$link" "$PREFIX/current"
sync -f "$PREFIX"
# Debris of earlier interrupted installs or updates (nobody else holds the lock).
rm -rf "$PREFIX"/versions/.incoming-* "$PREFIX"/.current-*

write_launchers "$PREFIX/current" "$BIN_DIR" "$APPS_DIR" "$ROOT/resources/app.corvo.corvocast.desktop"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$APPS_DIR" || true

echo "CorvoCast $VERSION installed in $PREFIX/versions/$VERSION; start it with $BIN_DIR/corvocast"
