// Transcription of one audio file with whisper.cpp, and speaker labels from the diarizer.
#pragma once

#include "bridge.h"
#include "diarize.h"
#include "json.h"
#include "result.h"

#include <optional>
#include <string>
#include <vector>

namespace cck {

struct Segment {
  std::string text;  // trimmed, never empty
  double start = 0, end = 0;
  std::optional<int> speaker;
};

struct Transcript {
  std::string plain;
  std::optional<std::string> labeled;
  std::vector<Segment> segments;
};

// An error as a reply renders it: a speech error as its case and the quoted message, `downloadFailed("…")` or
// `transcribeFailed("…")`; anything else as its own description.
std::string download_failed(const std::string &message);
std::string transcribe_failed(const std::string &message);

// "sv-SE" → "sv", "EN_us" → "en": what the recogniser takes as its language.
std::string recogniser_language(const std::string &lang);

// The model for the language, fetched when it is not complete on disk: its file, or the rendered error.
cc::Result<std::string> ensure_model(const std::string &lang, const cc::CancelToken &token,
                                     const std::function<void(double)> &progress);

// Where a run spent its time, for the benchmark.
struct StageTimes {
  double load_secs = 0, recognise_secs = 0, diarize_secs = 0;
  unsigned recogniser_threads = 0;
};

// The recogniser's threads for a run starting now. They wait for each other at every step, so more of them than
// there are processors free for them only spin against each other, or wait for one the scheduler has given to other
// work: the processors this process may use that no other task is waiting for, at least one and at most four.
unsigned recogniser_threads();

// The whole run of cck_transcribe: the transcript, or the error text of the reply.
cc::Result<Transcript> transcribe(const std::string &path, const std::string &lang, bool diarize,
                                  const std::string &speaker_label, const cc::CancelToken &token,
                                  StageTimes *times = nullptr);

// The success reply of cck_transcribe: {"plain","segments":[[start,end,text,speaker?]…],"labeled"?}.
cc::json transcript_reply(const Transcript &transcript);

// One speaker number per segment (0-based, in order of first appearance), or none when the turns name fewer than
// two speakers: the turn that overlaps a segment most (earlier on ties), else the one whose midpoint is nearest.
std::optional<std::vector<int>> assign_speakers(const std::vector<Segment> &segments,
                                                const std::vector<SpeakerTurn> &turns);

// Paragraphs "<label> <n>: text text…" for runs of one speaker, separated by an empty line; none without any.
std::optional<std::string> render_speakers(const std::vector<Segment> &segments, const std::string &label);

}  // namespace cck
