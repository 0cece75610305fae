#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring holding only test secrets.
# HOME and XDG_RUNTIME_DIR point at fresh folders so the user's own keyring is never touched.
# The bus and the keyring are started here, hold none of our output, and are stopped by pid however the command
# ends; a terminate signal is passed on to the command. A daemon left running with the caller's output pipes would
# keep its reader waiting for their end forever.
set -euo pipefail
work=$(mktemp -d)
bus= keyring= command=
stop_daemons() {
  if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; fi
  if [ -n "$bus" ]; then kill "$bus" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop_daemons EXIT
trap 'if [ -n "$command" ]; then kill -TERM "$command" 2>/dev/null || true; else exit 143; fi' TERM INT HUP
mkdir -m 700 "$work/runtime"
export HOME="$work" XDG_RUNTIME_DIR="$work/runtime"

dbus-daemon --session --fork --nosyslog --address="unix:path=$work/runtime/bus" --print-pid=3 3>"$work/bus.pid" \
  </dev/null >/dev/null 2>&1
bus=$(cat "$work/bus.pid")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/bus"

printf "test" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
# The keyring's bus name appears once it serves; the time-out is a guard against a hang only.
gdbus wait --session --timeout 300 org.freedesktop.secrets >/dev/null 2>&1 || {
  echo "with-keyring: the keyring did not come up on the private bus" >&2
  exit 1
}

# The command keeps our standard input (a command started with & would otherwise read /dev/null).
"$@" <&0 &
command=$!
status=0
wait "$command" || status=$?
# A signal passed on ends the wait early: wait again for the command itself.
while kill -0 "$command" 2>/dev/null; do
  status=0
  wait "$command" || status=$?
done
exit "$status"
