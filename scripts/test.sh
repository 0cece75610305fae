#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the whole suite in the normal build; the native library's
# boundary and speech tests and the export writers again under AddressSanitizer; its recorders and the export writers
# under ThreadSanitizer; and the end-to-end install, which makes Release builds of its own.
#
# The sanitizer builds and the install run beside the normal suite, their compilers at a lower priority: the suite's
# tests spend much of their time waiting on pages, windows and the sound server, and the builds fill that time
# instead of following the suite. What they print is kept in build/test-logs/ and shown at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${CORVOCAST_JOBS:-$(nproc)}"
LOGS="$ROOT/build/test-logs"

bash "$ROOT/scripts/setup.sh"
mkdir -p "$LOGS"

ASAN_TARGETS="cckit_contract_test cckit_bridge_test cckit_client_test core_fields_test shell_registry_test http_head_test app_update_test corvohub_unit_test
  cckit_model_store_test cckit_diarize_test cckit_transcribe_test transcribe_export_test common_json_test common_cancel_test common_processors_test common_app_folders_test common_side_by_side_test audio_export_test"
TSAN_TARGETS="cckit_wav_writer_test cckit_echo_canceller_test cckit_tap_test cckit_vpmic_test recio_test common_cancel_test
  common_side_by_side_test audio_export_test"

# sanitized NAME SANITIZER LABEL TARGETS: a Debug build of TARGETS under SANITIZER in build-NAME, then its tests
# labelled LABEL. Its debug information is the lines and functions a sanitizer's report names (-g1), which compiles
# quicker than the full kind.
sanitized() {
  local name="$1" sanitizer="$2" label="$3" targets="$4"
  echo "[test] $sanitizer build"
  CORVOCAST_BUILD_DIR="$ROOT/build-$name" CORVOCAST_BUILD_TYPE=Debug CORVOCAST_BUILD_TARGETS="$targets" \
    nice -n 5 bash "$ROOT/scripts/setup.sh" "-DCORVOCAST_SANITIZE=$sanitizer" -DCMAKE_C_FLAGS_DEBUG=-g1 \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 >"$LOGS/$name-build.log" 2>&1 || { tail -50 "$LOGS/$name-build.log"; return 1; }
  (cd "$ROOT/build-$name" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$JOBS" -L "$label")
}

# The install a user gets, updating itself end to end: its Release builds compile at the lower priority too.
install_e2e() {
  (cd "$ROOT/build" && CORVOCAST_JOBS="$JOBS" nice -n 5 ctest --output-on-failure -L install)
}

sanitized asan address asan "$ASAN_TARGETS" >"$LOGS/asan.log" 2>&1 &
asan_pid=$!
sanitized tsan thread tsan "$TSAN_TARGETS" >"$LOGS/tsan.log" 2>&1 &
tsan_pid=$!
install_e2e >"$LOGS/install.log" 2>&1 &
install_pid=$!

echo "[test] the whole suite in the normal build (the sanitizer builds and the install run beside it)"
suite=0
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS" -LE install) || suite=$?
asan_rc=0
wait "$asan_pid" || asan_rc=$?
tsan_rc=0
wait "$tsan_pid" || tsan_rc=$?
install_rc=0
wait "$install_pid" || install_rc=$?

echo "[test] The AddressSanitizer build and its tests"
cat "$LOGS/asan.log"
echo "[test] The ThreadSanitizer build and its tests"
cat "$LOGS/tsan.log"
echo "[test] The install a user gets, updating itself end to end"
cat "$LOGS/install.log"

failed=()
[ "$suite" -eq 0 ] || failed+=("the normal suite")
[ "$asan_rc" -eq 0 ] || failed+=("the AddressSanitizer build or its tests")
[ "$tsan_rc" -eq 0 ] || failed+=("the ThreadSanitizer build or its tests")
[ "$install_rc" -eq 0 ] || failed+=("the install")
if [ ${#failed[@]} -gt 0 ]; then
  for part in "${failed[@]}"; do echo "[test] FAILED: $part" >&2; done
  exit 1
fi
echo "[test] every part passed"
