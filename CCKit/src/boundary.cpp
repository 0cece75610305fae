// The C boundary, all 25 functions in one place. Each reads its request, forwards to the part of the library that
// does the work and writes that part's answer as the reply; nothing else happens here.
#include "cckit.h"

#include "bridge.h"
#include "home.h"
#include "rec_fault.h"
#include "request.h"
#include "savedir.h"
#include "speech.h"
#include "tap.h"
#include "vpmic.h"

using cck::make_reply;
using cck::read_request;

extern "C" {

void cck_free(char *s) { cck::release_reply(s); }

// Save folder and home.
char *cck_savedir_set(const char *json) { return make_reply(cck::savedir::set(read_request(json))); }
char *cck_savedir_get(void) { return make_reply(cck::savedir::get()); }
void cck_savedir_clear(void) { cck::savedir::clear(); }
char *cck_real_home(void) { return make_reply({{"home", cck::real_home()}}); }

// System-audio recorder.
bool cck_tap_supported(void) { return cck::tap::supported(); }
char *cck_tap_start(const char *json, CCTapMeter meter) {
  return make_reply(cck::tap::start(read_request(json), meter));
}
void cck_tap_pause(bool paused) { cck::tap::pause(paused); }
char *cck_tap_stop(void) { return make_reply(cck::tap::stop()); }
double cck_tap_start_ms(void) { return cck::tap::start_ms(); }
int32_t cck_rec_fault(void) { return cck::rec_fault_bits(); }
void cck_rec_fault_reset(void) { cck::rec_fault_reset(); }

// Echo-cancelled microphone.
char *cck_vpmic_start(const char *json, CCMicMeter meter) {
  return make_reply(cck::vpmic::start(read_request(json), meter));
}
void cck_vpmic_pause(bool paused) { cck::vpmic::pause(paused); }
char *cck_vpmic_stop(void) { return make_reply(cck::vpmic::stop()); }
double cck_vpmic_start_ms(void) { return cck::vpmic::start_ms(); }
int32_t cck_mic_auth(void) { return cck::vpmic::mic_auth(); }

// Speech models, transcription and episode text.
char *cck_podtext(const char *json) { return make_reply(cck::speech::podtext(read_request(json))); }
char *cck_stt_status(const char *json) { return make_reply(cck::speech::status(read_request(json))); }
char *cck_stt_download(const char *json, CCProgress progress) {
  return make_reply(cck::speech::download(read_request(json), progress));
}
char *cck_models_bytes(void) { return make_reply(cck::speech::models_bytes()); }
char *cck_models_remove(void) { return make_reply(cck::speech::models_remove()); }
char *cck_shared_group_dir(void) { return make_reply(cck::speech::shared_group_dir()); }
char *cck_transcribe(const char *json) { return make_reply(cck::speech::transcribe(read_request(json))); }

// Every speech job running.
void cck_cancel_job(void) { cck::speech_jobs().cancel(); }

}  // extern "C"
