/*
 * libCCKit: the native platform library of CorvoCast.
 *
 * The whole boundary is these 25 functions. Most take a request as a NUL-terminated UTF-8 JSON object and answer a
 * freshly allocated, compact JSON object; the caller owns every reply and releases it exactly once with cck_free.
 * A null, non-JSON or non-object request reads as {}; a key of the wrong type reads as absent. Nothing is thrown:
 * failures are replies carrying an "error" member. Times are Unix epoch milliseconds (0 = not set), durations seconds.
 *
 * Every function may be called from any thread. The three speech jobs (cck_stt_download, cck_transcribe, cck_podtext)
 * block their caller while the work runs on a library thread, in the library's single job slot that
 * cck_cancel_job reaches. Callbacks are plain function pointers, may be NULL, and run on library threads.
 */
#ifndef CCKIT_H
#define CCKIT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CCK_API __attribute__((visibility("default")))
#else
#define CCK_API
#endif

/* Recorder meters: called on the audio threads; must not block. */
typedef void (*CCTapMeter)(float peak);
typedef void (*CCMicMeter)(float secs, float peak);
/* Model download progress, fraction 0..1: called on a library thread. */
typedef void (*CCProgress)(float fraction);

/* Releases a reply of any cck_ function. NULL is allowed; no other pointer may be passed. */
CCK_API void cck_free(char *s);

/* Save folder. {"path"} in; {"ok":true}, {"ok":true,"plain":true} or {"error":"no path"} out. Caller frees. */
CCK_API char *cck_savedir_set(const char *json);
/* {"path": folder} or {}. Caller frees. */
CCK_API char *cck_savedir_get(void);
CCK_API void cck_savedir_clear(void);
/* {"home": the user's home folder from the user database}. Caller frees. */
CCK_API char *cck_real_home(void);

/* System-audio recorder (the default output's monitor). */
CCK_API bool cck_tap_supported(void);
/* {"path"} in; {"ok":true,"startEpochMs"} or {"error", "detail"?} out. meter runs on an audio thread. Caller frees. */
CCK_API char *cck_tap_start(const char *json, CCTapMeter meter);
CCK_API void cck_tap_pause(bool paused);
/* {"ok":true,"durationSecs","startEpochMs"}. Caller frees. */
CCK_API char *cck_tap_stop(void);
CCK_API double cck_tap_start_ms(void);
/* Fault bits: 1 the voice-processed microphone file, 2 the system-audio file (a write failed); 4 the system-audio
   stream, 8 the microphone's echo reference stream (the stream ended mid-take: its output device went away). */
CCK_API int32_t cck_rec_fault(void);
CCK_API void cck_rec_fault_reset(void);

/* Echo-cancelled microphone. {"path","device"?} in; {"ok":true} or {"error","detail"?} out. Caller frees. */
CCK_API char *cck_vpmic_start(const char *json, CCMicMeter meter);
CCK_API void cck_vpmic_pause(bool paused);
/* {"ok":true,"durationSecs","startEpochMs"}. Caller frees. */
CCK_API char *cck_vpmic_stop(void);
CCK_API double cck_vpmic_start_ms(void);
/* Microphone authorisation: 0 not determined, 1 restricted, 2 denied, 3 authorised. */
CCK_API int32_t cck_mic_auth(void);

/* Episode text from an on-device language model; blocks as the running speech job. Caller frees. */
CCK_API char *cck_podtext(const char *json);
/* Speech models. Caller frees every reply. cck_stt_download blocks as the running speech job. */
CCK_API char *cck_stt_status(const char *json);
CCK_API char *cck_stt_download(const char *json, CCProgress progress);
CCK_API char *cck_models_bytes(void);
CCK_API char *cck_models_remove(void);
CCK_API char *cck_shared_group_dir(void);
/* {"path","lang"?,"diarize"?,"speakerLabel"?} in; blocks as the running speech job. Caller frees. */
CCK_API char *cck_transcribe(const char *json);

/* Asks the running speech job, if any, to stop. Returns at once. */
CCK_API void cck_cancel_job(void);

#ifdef __cplusplus
}
#endif

#endif /* CCKIT_H */
