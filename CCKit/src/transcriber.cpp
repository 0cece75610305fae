/*
 * Turns one audio file into a transcript with whisper.cpp. The language code is cut to its base,
 * and the model is ensured on disk and checked intact. The audio is then recognised on the CPU,
 * with the cancel token wired into whisper's abort callback. Segments are trimmed and clamped to
 * the length of the audio. When diarization is asked for, speaker turns are matched to segments
 * and rendered as labelled paragraphs. Errors come back as the downloadFailed or transcribeFailed
 * text the reply carries.
 */
#include "transcriber.h"

#include "audio_loader.h"
#include "model_store.h"
#include "processors.h"
#include "text.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <mutex>

namespace cck {

namespace {

std::string quoted(const std::string &message) {
  // Serialising through JSON quotes and escapes the message, and replaces invalid UTF-8 rather
  // than throwing.
  return cc::json(message).dump(-1, ' ', false, cc::json::error_handler_t::replace);
}

std::string trim(const std::string &text) { return cc::trim_space(text); }

void quiet_whisper() {
  static std::once_flag once;
  // Installs an empty log callback once per process, however many transcriptions run, so whisper's
  // log lines go nowhere.
  std::call_once(once, [] { whisper_log_set([](enum ggml_log_level, const char *, void *) {}, nullptr); });
}

whisper_context *load(const std::string &file) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  return whisper_init_from_file_with_params(file.c_str(), params);
}

}  // namespace

std::string download_failed(const std::string &message) { return "downloadFailed(" + quoted(message) + ")"; }
std::string transcribe_failed(const std::string &message) { return "transcribeFailed(" + quoted(message) + ")"; }

std::string recogniser_language(const std::string &lang) {
  std::string out;
  for (char c : lang) {
    // Everything from the first - or _ onward is dropped. An empty code, or one that starts with a
    // separator, gives an empty string, and transcribe refuses that.
    if (c == '-' || c == '_') break;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

cc::Result<std::string> ensure_model(const std::string &lang, const cc::CancelToken &token,
                                     const std::function<void(double)> &progress) {
  const ModelRow &row = model_row(lang);
  if (!is_cached(row)) {
    if (auto fetched = download_model(row, token, progress); !fetched) return cc::fail(download_failed(fetched.error()));
  }
  auto file = model_file(row);
  if (!file) return cc::fail(download_failed("no data folder"));
  // The caller sees completion at 1.0 even when nothing was fetched.
  if (progress) progress(1.0);
  return *file;
}

cc::json transcript_reply(const Transcript &transcript) {
  cc::json segments = cc::json::array();
  for (const auto &segment : transcript.segments) {
    // Each segment becomes a positional array [start, end, text], with the speaker number appended
    // only when one was assigned.
    cc::json item = {segment.start, segment.end, segment.text};
    if (segment.speaker) item.push_back(*segment.speaker);
    segments.push_back(std::move(item));
  }
  cc::json reply = {{"plain", transcript.plain}, {"segments", std::move(segments)}};
  if (transcript.labeled) reply["labeled"] = *transcript.labeled;
  return reply;
}

// For example, 6 spare processors give 4 threads, and 0 gives 1.
unsigned recogniser_threads() { return std::clamp(cc::spare_processors(), 1u, 4u); }

cc::Result<Transcript> transcribe(const std::string &path, const std::string &lang, bool diarize_on,
                                  const std::string &speaker_label, const cc::CancelToken &token, StageTimes *times) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
  quiet_whisper();
  const std::string language = recogniser_language(lang);
  // whisper_lang_id is negative for a code the model does not know, so the run stops before any
  // download.
  if (language.empty() || whisper_lang_id(language.c_str()) < 0)
    return cc::fail(transcribe_failed("unknown language: " + lang));

  const auto model = ensure_model(lang, token, {});
  if (!model) return model.failure();
  const std::string &file = *model;

  const auto load_start = Clock::now();
  auto audio = load_speech_audio(path);
  if (times) times->load_secs = since(load_start);
  if (!audio) return audio.failure();
  const std::vector<float> samples = std::move(*audio);

  // The file must still be the one verified when it arrived; a copy changed on disk is fetched again, and any
  // other load failure is reported as it is.
  if (auto intact = ensure_intact(model_row(lang), token); !intact)
    return cc::fail(download_failed(intact.error()));
  whisper_context *ctx = load(file);
  if (!ctx) return cc::fail("the speech model could not be loaded");
  // From here on, whisper_free runs on every return path.
  std::unique_ptr<whisper_context, void (*)(whisper_context *)> owned(ctx, whisper_free);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = int(recogniser_threads());
  if (times) times->recogniser_threads = unsigned(params.n_threads);
  params.translate = false;
  params.detect_language = false;
  params.language = language.c_str();
  // Decoding starts at temperature 0. Under whisper's fallback it rises by 0.2 when a window's
  // output fails the entropy or log-probability threshold set next.
  params.temperature = 0.0f;
  params.temperature_inc = 0.2f;
  params.entropy_thold = 2.4f;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.6f;
  params.greedy.best_of = 5;
  params.no_timestamps = false;
  params.token_timestamps = true;
  params.suppress_blank = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_special = false;
  params.print_timestamps = false;
  // Whisper polls this callback while it works, and a cancelled token makes it stop. The cancel
  // check after whisper_full turns that stop into transcribeFailed("cancelled") before the status
  // is read.
  params.abort_callback = [](void *user) { return static_cast<const cc::CancelToken *>(user)->cancelled(); };
  params.abort_callback_user_data = const_cast<cc::CancelToken *>(&token);
  const auto recognise_start = Clock::now();
  const int status = whisper_full(ctx, params, samples.data(), int(samples.size()));
  if (times) times->recognise_secs = since(recognise_start);
  if (token.cancelled()) return cc::fail(transcribe_failed("cancelled"));
  if (status != 0) return cc::fail(transcribe_failed("recognition failed (" + std::to_string(status) + ")"));

  Transcript out;
  // The recogniser works in 30-second windows padded with silence, and a timestamp it predicts can fall into
  // that padding: no segment reaches past the end of the audio.
  const double duration = double(samples.size()) / kSpeechRate;
  // Timestamps arrive in hundredths of a second. A t1 of 3150 in 12 s of audio gives 31.5 s, which
  // is clamped to 12.0.
  auto seconds = [duration](int64_t centis) { return std::clamp(double(centis) / 100.0, 0.0, duration); };
  const int n = whisper_full_n_segments(ctx);
  for (int i = 0; i < n; ++i) {
    const char *text = whisper_full_get_segment_text(ctx, i);
    std::string trimmed = trim(text ? text : "");
    if (trimmed.empty()) continue;
    out.segments.push_back({std::move(trimmed), seconds(whisper_full_get_segment_t0(ctx, i)),
                            seconds(whisper_full_get_segment_t1(ctx, i)), std::nullopt});
  }
  // The context is freed before diarization, which needs only the samples.
  owned.reset();
  for (const auto &segment : out.segments) out.plain += (out.plain.empty() ? "" : " ") + segment.text;
  out.plain = trim(out.plain);
  // Without text there is nothing to label, so diarization is skipped and labeled stays absent.
  if (!diarize_on || out.plain.empty()) return out;

  const auto diarize_start = Clock::now();
  const auto turns = diarize(samples.data(), samples.size(), kSpeechRate, {}, [&] { return token.cancelled(); });
  if (times) times->diarize_secs = since(diarize_start);
  const auto speakers = assign_speakers(out.segments, turns);
  // Fewer than two speakers leave the transcript unlabelled rather than failing it.
  if (!speakers) return out;
  for (size_t i = 0; i < out.segments.size(); ++i) out.segments[i].speaker = (*speakers)[i];
  out.labeled = render_speakers(out.segments, speaker_label);
  return out;
}

std::optional<std::vector<int>> assign_speakers(const std::vector<Segment> &segments,
                                                const std::vector<SpeakerTurn> &turns) {
  if (segments.empty() || turns.empty()) return std::nullopt;
  std::vector<int> ids;
  for (const auto &turn : turns)
    if (std::find(ids.begin(), ids.end(), turn.speaker) == ids.end()) ids.push_back(turn.speaker);
  if (ids.size() < 2) return std::nullopt;
  std::vector<int> raw;
  for (const auto &segment : segments) {
    size_t choice = 0;
    // best starts below zero, so the first turn is taken even when nothing overlaps. The strict >
    // keeps the earlier turn on ties.
    double best = -1;
    for (size_t t = 0; t < turns.size(); ++t) {
      const double overlap =
          std::max(0.0, std::min(turns[t].end, segment.end) - std::max(turns[t].start, segment.start));
      if (overlap > best) {
        best = overlap;
        choice = t;
      }
    }
    // When no turn overlaps the segment, the nearest midpoint wins. A segment of 10–12 s (mid 11)
    // with turns 0–5 and 14–20 (mids 2.5 and 17) takes the second turn, since 6 is less than 8.5.
    if (!(best > 0)) {
      const double mid = (segment.start + segment.end) * 0.5;
      choice = 0;
      for (size_t t = 1; t < turns.size(); ++t)
        if (std::abs((turns[t].start + turns[t].end) * 0.5 - mid) <
            std::abs((turns[choice].start + turns[choice].end) * 0.5 - mid))
          choice = t;
    }
    raw.push_back(turns[choice].speaker);
  }
  // Diarizer ids are renumbered by first appearance among the chosen ones. Raw 7, 3, 7, 5 becomes
  // 0, 1, 0, 2, so the first segment's speaker is always 0.
  std::vector<int> seen, numbers;
  for (int id : raw) {
    auto it = std::find(seen.begin(), seen.end(), id);
    if (it == seen.end()) {
      seen.push_back(id);
      it = seen.end() - 1;
    }
    numbers.push_back(int(it - seen.begin()));
  }
  return numbers;
}

std::optional<std::string> render_speakers(const std::vector<Segment> &segments, const std::string &label) {
  std::optional<int> current;
  std::vector<std::string> pending, paragraphs;
  // flush writes the pending texts as one paragraph, numbered from 1, then empties the list.
  auto flush = [&] {
    if (current && !pending.empty()) {
      std::string paragraph = label + " " + std::to_string(*current + 1) + ":";
      for (const auto &text : pending) paragraph += " " + text;
      paragraphs.push_back(std::move(paragraph));
    }
    pending.clear();
  };
  for (const auto &segment : segments) {
    // Segments without a speaker are skipped and do not break the current run.
    if (!segment.speaker) continue;
    if (!current) current = segment.speaker;
    else if (*segment.speaker != *current) {
      flush();
      current = segment.speaker;
    }
    pending.push_back(segment.text);
  }
  flush();
  if (paragraphs.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < paragraphs.size(); ++i) out += (i ? "\n\n" : "") + paragraphs[i];
  return out;
}

}  // namespace cck
