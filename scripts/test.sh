#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the whole suite in the normal build, then the native
# library's boundary and speech tests and the export writers again under AddressSanitizer, its recorders and the
# export writers under ThreadSanitizer, and last the end-to-end install (its own Release builds).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${CORVOCAST_JOBS:-$(nproc)}"

bash "$ROOT/scripts/setup.sh"
# The end-to-end install test (label "install") makes Release builds of its own: it runs last, alone.
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS" -LE install)

echo "[test] AddressSanitizer build of the native boundary and the export writers"
ASAN_TARGETS="cckit_contract_test cckit_bridge_test cckit_client_test core_fields_test shell_registry_test http_head_test app_update_test corvohub_unit_test
  cckit_model_store_test cckit_diarize_test cckit_transcribe_test transcribe_export_test common_json_test common_cancel_test common_processors_test common_app_folders_test common_side_by_side_test audio_export_test"
CORVOCAST_BUILD_DIR="$ROOT/build-asan" CORVOCAST_BUILD_TYPE=Debug CORVOCAST_BUILD_TARGETS="$ASAN_TARGETS" \
  bash "$ROOT/scripts/setup.sh" -DCORVOCAST_SANITIZE=address >/dev/null
(cd "$ROOT/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$JOBS" -L asan)

echo "[test] ThreadSanitizer build of the native recorders and the export writers"
TSAN_TARGETS="cckit_wav_writer_test cckit_echo_canceller_test cckit_tap_test cckit_vpmic_test recio_test common_cancel_test
  common_side_by_side_test audio_export_test"
CORVOCAST_BUILD_DIR="$ROOT/build-tsan" CORVOCAST_BUILD_TYPE=Debug CORVOCAST_BUILD_TARGETS="$TSAN_TARGETS" \
  bash "$ROOT/scripts/setup.sh" -DCORVOCAST_SANITIZE=thread >/dev/null
(cd "$ROOT/build-tsan" && ctest --output-on-failure -j"$JOBS" -L tsan)

echo "[test] The install a user gets, updating itself end to end"
(cd "$ROOT/build" && CORVOCAST_JOBS="$JOBS" ctest --output-on-failure -L install)
