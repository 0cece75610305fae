#!/usr/bin/env bash
# Sets up the machine, builds, and starts CorvoCast.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
exec "$ROOT/build/src/corvocast" "$@"
