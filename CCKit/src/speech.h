// The speech replies of the boundary: model status, download and removal, transcription and episode text. The
// download and the transcription run as the library's speech job (bridge.h) and block their caller.
#pragma once

#include "cckit.h"
#include "json.h"

namespace cck::speech {

// {"lang"?} in ("sv" when absent); {"cached","sizeMb","aiAvailable":false}.
cc::json status(const cc::json &request);
// {"lang"?} in; {"ok":true} or {"error": downloadFailed("…")}.
cc::json download(const cc::json &request, CCProgress progress);
// {"bytes": allocated bytes of every stored model}.
cc::json models_bytes();
// {"ok": whether every model folder is gone}.
cc::json models_remove();
// {}: no app-group containers on Linux.
cc::json shared_group_dir();
// {"path","lang"?,"diarize"?,"speakerLabel"?} in; the transcript reply or {"error"}.
cc::json transcribe(const cc::json &request);
// No on-device language model exists on Linux: always {"available":false,"titles":[],"description":""}.
cc::json podtext(const cc::json &request);

}  // namespace cck::speech
