#!/usr/bin/env bash
# Runs a command on a private virtual display (a fresh server number each time).
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
