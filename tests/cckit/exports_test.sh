#!/usr/bin/env bash
# The shared library exports exactly the 25 functions of its C header and nothing else of its own.
set -euo pipefail
lib="$1"
expected="cck_cancel_job cck_free cck_mic_auth cck_models_bytes cck_models_remove cck_podtext cck_real_home
cck_rec_fault cck_rec_fault_reset cck_savedir_clear cck_savedir_get cck_savedir_set cck_shared_group_dir
cck_stt_download cck_stt_status cck_tap_pause cck_tap_start cck_tap_start_ms cck_tap_stop cck_tap_supported
cck_transcribe cck_vpmic_pause cck_vpmic_start cck_vpmic_start_ms cck_vpmic_stop"
want=$(echo $expected | tr ' ' '\n' | sort)
# Sanitizer builds add their runtime's interceptors; only symbols that are not the toolchain's count.
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^__\(asan\|ubsan\|tsan\|sanitizer\)' | sort)
if [ "$got" != "$want" ]; then
  echo "exported symbols differ:"; diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
[ "$(echo "$got" | wc -l)" -eq 25 ]
echo "25 cck_ functions exported, nothing else"
