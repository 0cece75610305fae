// System-audio and echo-cancelled microphone recorders. Capture is not wired to the sound server yet: starts
// answer their recorder's failure reply, stops answer an empty take, and no fault is ever raised.
#include "cckit.h"
#include "request.h"

extern "C" {

bool cck_tap_supported(void) { return false; }

char *cck_tap_start(const char *json_text, CCTapMeter) {
  (void)json_text;
  return cck::make_reply_text("{\"error\":\"err.tapFailed\"}");
}

void cck_tap_pause(bool) {}

char *cck_tap_stop(void) { return cck::make_reply({{"ok", true}, {"durationSecs", 0.0}, {"startEpochMs", 0.0}}); }

double cck_tap_start_ms(void) { return 0; }

int32_t cck_rec_fault(void) { return 0; }

void cck_rec_fault_reset(void) {}

char *cck_vpmic_start(const char *json_text, CCMicMeter) {
  (void)json_text;
  return cck::make_reply_text("{\"error\":\"err.vpFailed\"}");
}

void cck_vpmic_pause(bool) {}

char *cck_vpmic_stop(void) { return cck::make_reply({{"ok", true}, {"durationSecs", 0.0}, {"startEpochMs", 0.0}}); }

double cck_vpmic_start_ms(void) { return 0; }

// Linux has no per-application microphone permission: always authorised.
int32_t cck_mic_auth(void) { return 3; }

}  // extern "C"
