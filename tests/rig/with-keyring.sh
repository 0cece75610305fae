#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring holding only test secrets.
# HOME and XDG_RUNTIME_DIR point at fresh folders so the user's own keyring is never touched.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export HOME="$work" XDG_RUNTIME_DIR="$work/runtime"
exec dbus-run-session -- bash -c '
  printf "test" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  keyring=$!
  # Wait for the keyring to own its bus name: up to 30 s of wall time, so a loaded machine only waits longer.
  deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  "$@"; status=$?
  kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null
  exit $status' keyring-session "$@" 2> >(grep -v "Failed to set fd limit" >&2)
