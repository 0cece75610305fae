// Listening excerpts: small 48 kHz WAV files of one excerpt as recorded and at each strength stop, written by the
// analyses into a private folder of this process and read back by the page's compare player.
//
// The folder is "corvo_listen_<pid>" in $XDG_RUNTIME_DIR, or a folder made once with mkdtemp in the temporary
// folder when that is unset or unusable. It must be a real folder (not a link) owned by the user with mode 0700;
// files in it are created and opened without following links.
//
// Process-wide state: GENERATION (atomic, 0 at start; each write takes the next value, so the first is 1).
#pragma once

#include "json.h"
#include "result.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace listen {

using Samples = std::vector<float>;

extern std::atomic<uint64_t> GENERATION;

struct Take {
  std::string path;
  std::optional<float> gain_db;   // loudness minus the unprocessed excerpt's, LU
  std::optional<float> noise_db;  // noise floor minus that of the unprocessed excerpt levelled to −16 LUFS, dB
};

struct Listen {
  float start = 0;  // seconds into the take
  std::string before;
  std::vector<Take> stops;
  std::optional<Take> extra;  // the "auto" take
};

cc::json to_json(const Take &take);
cc::json to_json(const Listen &listen);

// The excerpt folder's path (not created here).
std::string folder();

// The unprocessed excerpt for listening: at 48 kHz, padded with zeros or cut to exactly `length` samples, with
// linear fades over min(length, 720) samples at both ends.
Samples as_recorded(const Samples &samples, uint32_t rate, size_t length);
// The same from the excerpt's 48 kHz conversion (the resampler's whole answer), when the analysis already made it.
Samples as_recorded_48k(Samples resampled, size_t length);

// Writes one generation: "<gen>_before.wav", "<gen>_stop0/25/50/100.wav" by position (at most 4 stops) and
// "<gen>_auto.wav" for the extra take, after deleting the files of generations older than the previous one.
// Errors: "err.saveFailed".
cc::Result<Listen> write(const Samples &before, const std::vector<Samples> &stops, const std::optional<Samples> &extra,
                         float start);

// The bytes of an excerpt file: the extension must be exactly "wav" and the file, with every link resolved, must
// lie directly in the excerpt folder. Anything else, or a failed read: "err.readFailed".
cc::Result<std::string> read(const std::string &path);

}  // namespace listen
