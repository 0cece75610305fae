/* A caller written in C, including the library's one header as its users do: every function is taken by the type
 * the header declares (so a change to any of them breaks this file), and the save folder is set and read back
 * through them. Compiled as strict C99. */
#include "cckit.h"

#include <stddef.h>

static const struct {
  void (*free)(char *);
  char *(*savedir_set)(const char *);
  char *(*savedir_get)(void);
  void (*savedir_clear)(void);
  char *(*real_home)(void);
  bool (*tap_supported)(void);
  char *(*tap_start)(const char *, CCTapMeter);
  void (*tap_pause)(bool);
  char *(*tap_stop)(void);
  double (*tap_start_ms)(void);
  int32_t (*rec_fault)(void);
  void (*rec_fault_reset)(void);
  char *(*vpmic_start)(const char *, CCMicMeter);
  void (*vpmic_pause)(bool);
  char *(*vpmic_stop)(void);
  double (*vpmic_start_ms)(void);
  int32_t (*mic_auth)(void);
  char *(*podtext)(const char *);
  char *(*stt_status)(const char *);
  char *(*stt_download)(const char *, CCProgress);
  char *(*models_bytes)(void);
  char *(*models_remove)(void);
  char *(*shared_group_dir)(void);
  char *(*transcribe)(const char *);
  void (*cancel_job)(void);
} boundary = {
    .free = cck_free,
    .savedir_set = cck_savedir_set,
    .savedir_get = cck_savedir_get,
    .savedir_clear = cck_savedir_clear,
    .real_home = cck_real_home,
    .tap_supported = cck_tap_supported,
    .tap_start = cck_tap_start,
    .tap_pause = cck_tap_pause,
    .tap_stop = cck_tap_stop,
    .tap_start_ms = cck_tap_start_ms,
    .rec_fault = cck_rec_fault,
    .rec_fault_reset = cck_rec_fault_reset,
    .vpmic_start = cck_vpmic_start,
    .vpmic_pause = cck_vpmic_pause,
    .vpmic_stop = cck_vpmic_stop,
    .vpmic_start_ms = cck_vpmic_start_ms,
    .mic_auth = cck_mic_auth,
    .podtext = cck_podtext,
    .stt_status = cck_stt_status,
    .stt_download = cck_stt_download,
    .models_bytes = cck_models_bytes,
    .models_remove = cck_models_remove,
    .shared_group_dir = cck_shared_group_dir,
    .transcribe = cck_transcribe,
    .cancel_job = cck_cancel_job,
};

/* Sets the save folder from `request` and answers the library's reply to reading it back (free it with cck_free). */
char *cckit_c_save_folder_round_trip(const char *request) {
  boundary.free(boundary.savedir_set(request));
  return boundary.savedir_get();
}
