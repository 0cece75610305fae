// The transcription export: a solo take with the library's speaker labels, or the two tracks of a call merged
// into host and guest paragraphs, written beside the episode as "{stem} – transkript.txt" and, with episode text,
// "{stem} – poddinfo.md".
#include "transcribe/transcribe.h"

#include "exports/exports.h"
#include "text.h"
#include "utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace transcribe {

namespace {

std::string trim(const std::string &text) { return cc::trim_space(text); }

// Anything but an object with a string under key gives an empty string.
std::string string_member(const cc::json &reply, const char *key) {
  if (!reply.is_object()) return {};
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or whitespace-only name falls back.
std::string name_or(const std::optional<std::string> &name, const std::string &fallback) {
  const std::string trimmed = name ? trim(*name) : std::string();
  return trimmed.empty() ? fallback : trimmed;
}

struct Window {
  // The default keeps every segment. The comparisons are strict, so a segment ending exactly at
  // the trim start, or starting exactly at the trim end, is dropped.
  double start = 0, end = std::numeric_limits<double>::max();
  bool keeps(double seg_start, double seg_end) const { return seg_end > start && seg_start < end; }
};

std::string join_texts(const std::vector<const Segment *> &segments) {
  std::string out;
  for (const Segment *segment : segments) {
    const std::string text = trim(segment->text);
    out += (out.empty() ? "" : " ") + text;
  }
  return trim(out);
}

// Writes text into a new file (never through a link, never over an existing file).
bool write_new_file(const std::string &path, const std::string &text) {
  // O_EXCL fails with EEXIST when the name is taken, and write_beside relies on that. O_NOFOLLOW
  // refuses a link as the last path component.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried; a zero-byte write ends the loop as a failure.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    done += size_t(wrote);
  }
  // close is called once on every path: here after a full write, or below after a short one.
  // Either failure removes the partial file.
  const bool ok = done == text.size() && ::close(fd) == 0;
  if (!ok) {
    if (done != text.size()) ::close(fd);
    ::unlink(path.c_str());
  }
  return ok;
}

// Writes through unique_path, taking the next free name if one appears meanwhile.
std::optional<std::string> write_beside(const std::string &wanted, const std::string &text) {
  // Only a name taken between unique_path and the open is retried, at most eight times; any other
  // error gives up.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = exports::unique_path(wanted);
    if (write_new_file(path, text)) return path;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Tag 0 marks host segments and 1 guest segments; both are placed on the shared timeline by their
// offsets.
std::string merge_call_tracks(const std::vector<Segment> &mic, double mic_offset, const std::vector<Segment> &remote,
                              double remote_offset, const std::string &host, const std::string &guest) {
  struct Tagged {
    double start;
    int tag;
    const Segment *segment;
  };
  std::vector<Tagged> all;
  for (const auto &s : mic) all.push_back({s.start + mic_offset, 0, &s});
  for (const auto &s : remote) all.push_back({s.start + remote_offset, 1, &s});
  // The stable sort keeps each side's order and puts the host first on equal starts, since host
  // segments were added first.
  std::stable_sort(all.begin(), all.end(), [](const Tagged &a, const Tagged &b) { return a.start < b.start; });
  std::string out;
  for (size_t i = 0; i < all.size();) {
    std::vector<const Segment *> run;
    size_t j = i;
    // Consecutive segments of one side form one paragraph: host at 0 s, guest at 2 s and host at 3
    // s give three paragraphs.
    for (; j < all.size() && all[j].tag == all[i].tag; ++j) run.push_back(all[j].segment);
    std::string texts;
    for (const Segment *s : run) texts += (texts.empty() ? "" : " ") + s->text;
    out += (out.empty() ? "" : "\n\n") + (all[i].tag == 0 ? host : guest) + ": " + texts;
    i = j;
  }
  return out;
}

std::string podinfo_text(const std::string &episode, const std::string &lang, const std::vector<std::string> &titles,
                         const std::string &description) {
  // Any language code beginning with "sv" gets Swedish headings.
  const bool swedish = lang.size() >= 2 && lang[0] == 's' && lang[1] == 'v';
  std::string out = "# " + episode + "\n\n";
  if (!titles.empty()) {
    out += std::string("## ") + (swedish ? "Rubrikförslag" : "Title ideas") + "\n";
    for (const auto &title : titles) out += "- " + title + "\n";
    out += "\n";
  }
  if (!description.empty())
    out += std::string("## ") + (swedish ? "Poddtext" : "Episode description") + "\n" + description + "\n";
  return out;
}

cc::Result<cc::json> run_export(const ExportRequest &request, const Native &native, const cc::CancelToken &job) {
  emit_progress(cc::json{{"stage", "transcribing"}});
  // Without a trim the plain text comes from the library's replies; with one it is rebuilt from
  // the segments inside the window.
  const bool trimmed = request.trim_start || request.trim_end;
  Window window;
  if (request.trim_start) window.start = *request.trim_start;
  if (request.trim_end) window.end = *request.trim_end;

  std::string plain, transcript;
  bool speakers = false;
  if (request.mic_path && request.remote_path) {
    // The default labels are the speaker label followed by 1 and 2.
    const std::string host = name_or(request.host_label, request.speaker_label + " 1");
    const std::string guest = name_or(request.guest_label, request.speaker_label + " 2");
    auto mic_reply = run_whisper(native, *request.mic_path, request.lang, false, request.speaker_label, job);
    // The mic track is transcribed first; its failure returns before the remote track is started.
    if (!mic_reply) return mic_reply.failure();
    auto remote_reply = run_whisper(native, *request.remote_path, request.lang, false, request.speaker_label, job);
    if (!remote_reply) return remote_reply.failure();
    std::vector<Segment> mic = parse_segments(mic_reply->is_object() ? mic_reply->value("segments", cc::json()) : cc::json());
    std::vector<Segment> remote =
        parse_segments(remote_reply->is_object() ? remote_reply->value("segments", cc::json()) : cc::json());
    const double m = request.mic_start_ms.value_or(0), r = request.remote_start_ms.value_or(0);
    double mic_offset = 0, remote_offset = 0;
    // Offsets shift only the later-starting track: mic 5000 ms and remote 4750 ms give mic 0.25 s
    // and remote 0. With either start unknown, both stay 0.
    if (m > 0 && r > 0) {
      mic_offset = (m - std::min(m, r)) / 1000.0;
      remote_offset = (r - std::min(m, r)) / 1000.0;
    }
    if (!trimmed) {
      // Untrimmed, the two plain texts are concatenated mic first rather than interleaved in time.
      plain = trim(string_member(*mic_reply, "plain") + " " + string_member(*remote_reply, "plain"));
    } else {
      auto keep = [&](std::vector<Segment> &segments, double offset) {
        // The trim window is compared on the shared timeline, after the offset is added.
        std::erase_if(segments, [&](const Segment &s) { return !window.keeps(s.start + offset, s.end + offset); });
      };
      keep(mic, mic_offset);
      keep(remote, remote_offset);
      std::vector<std::pair<double, const Segment *>> ordered;
      for (const auto &s : mic) ordered.push_back({s.start + mic_offset, &s});
      for (const auto &s : remote) ordered.push_back({s.start + remote_offset, &s});
      std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      std::vector<const Segment *> texts;
      for (const auto &[start, s] : ordered) texts.push_back(s);
      plain = join_texts(texts);
    }
    // The paragraphs are built from the same, possibly trimmed, segments. If they are blank, the
    // plain text stands in and no speakers are reported.
    const std::string paragraphs = merge_call_tracks(mic, mic_offset, remote, remote_offset, host, guest);
    if (!trim(paragraphs).empty()) {
      transcript = paragraphs;
      speakers = true;
    } else {
      transcript = plain;
    }
  } else {
    auto reply = run_whisper(native, request.audio_path, request.lang, true, request.speaker_label, job);
    if (!reply) return reply.failure();
    if (!trimmed) {
      plain = string_member(*reply, "plain");
      // A string "labeled" member becomes the speaker transcript; otherwise the plain text is
      // used.
      const auto labeled = reply->is_object() ? reply->find("labeled") : reply->end();
      if (labeled != reply->end() && labeled->is_string()) {
        transcript = labeled->get<std::string>();
        speakers = true;
      } else {
        transcript = plain;
      }
    } else {
      std::vector<Segment> kept = parse_segments(reply->is_object() ? reply->value("segments", cc::json()) : cc::json());
      std::erase_if(kept, [&](const Segment &s) { return !window.keeps(s.start, s.end); });
      std::vector<const Segment *> texts;
      for (const auto &s : kept) texts.push_back(&s);
      plain = join_texts(texts);
      std::vector<int64_t> order;
      // Speaker numbering needs every kept segment to be labelled and at least two distinct
      // speakers, numbered by first appearance: speakers 7, 3, 7 become 1, 2, 1.
      bool all_labelled = !kept.empty();
      for (const auto &s : kept) {
        if (!s.speaker) {
          all_labelled = false;
          break;
        }
        if (std::find(order.begin(), order.end(), *s.speaker) == order.end()) order.push_back(*s.speaker);
      }
      if (all_labelled && order.size() >= 2) {
        std::string out;
        for (size_t i = 0; i < kept.size();) {
          size_t j = i;
          std::string texts_of_run;
          for (; j < kept.size() && *kept[j].speaker == *kept[i].speaker; ++j)
            texts_of_run += (texts_of_run.empty() ? "" : " ") + trim(kept[j].text);
          const size_t n = size_t(std::find(order.begin(), order.end(), *kept[i].speaker) - order.begin()) + 1;
          out += (out.empty() ? "" : "\n\n") + request.speaker_label + " " + std::to_string(n) + ": " + texts_of_run;
          i = j;
        }
        transcript = out;
        speakers = true;
      } else {
        transcript = plain;
      }
    }
  }
  // The export fails when the plain text is blank, before any episode text is asked for or any
  // file is written.
  if (trim(plain).empty()) return cc::fail("err.sttFailed");

  // Episode text from the on-device language model, when asked for; an error or a cancel only means there is none.
  cc::json text_reply{{"available", false}};
  if (request.local_text) {
    emit_progress(cc::json{{"stage", "podtext"}});
    const cc::json asked{{"lang", request.lang}, {"transcript", transcript}};
    // An empty result from call_for, on an error or a cancel, keeps the reply at available false.
    text_reply = call_for(job, [&] { return native.podtext(asked); }).value_or(text_reply);
  }
  bool available = false;
  std::vector<std::string> titles;
  std::string description;
  if (text_reply.is_object()) {
    // Only a boolean "available" counts, and titles that are not strings are skipped.
    if (auto it = text_reply.find("available"); it != text_reply.end() && it->is_boolean()) available = *it;
    if (auto it = text_reply.find("titles"); it != text_reply.end() && it->is_array())
      for (const auto &title : *it)
        if (title.is_string()) titles.push_back(title.get<std::string>());
    description = string_member(text_reply, "description");
  }

  const std::filesystem::path audio(request.audio_path);
  // A bare file name writes into the current folder.
  const std::string folder = audio.has_parent_path() ? audio.parent_path().string() : ".";
  // Both files share the stem, cut for the longer name.
  const std::string base = folder + "/" + exports::export_stem(request.audio_path, " \u2013 transkript.txt") + " \u2013 ";

  cc::json answer;
  // A failed write leaves transcriptPath null instead of failing the export.
  const auto transcript_path = write_beside(base + "transkript.txt", transcript + "\n");
  answer["transcriptPath"] = transcript_path ? cc::json(cc::utf8_sanitize(*transcript_path)) : cc::json(nullptr);
  answer["podinfoPath"] = nullptr;
  // The episode text file is written only when the model answered available and produced titles or
  // a description.
  if (available && (!titles.empty() || !description.empty())) {
    const auto podinfo = write_beside(base + "poddinfo.md", podinfo_text(request.episode, request.lang, titles, description));
    if (podinfo) answer["podinfoPath"] = cc::utf8_sanitize(*podinfo);
  }
  answer["transcript"] = transcript;
  answer["titles"] = titles;
  answer["description"] = description;
  answer["aiAvailable"] = available;
  answer["speakers"] = speakers;
  return answer;
}

}  // namespace transcribe
