#include "corvohub/integration.h"

#include "core/fields.h"
#include "corvohub/config.h"
#include "corvohub/store.h"

#include <glib.h>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace corvohub {

namespace {

constexpr size_t kChunk = 4096;

// Unicode's White_Space property. GLib's g_unichar_isspace leaves out VT (U+000B) and NEL (U+0085).
bool white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Holds any character that is not Unicode white space.
bool has_text(const std::string &text) {
  const char *p = text.c_str();
  const char *end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return true;
    if (!white_space(c)) return true;
    p = g_utf8_next_char(p);
  }
  return false;
}

cc::json progress(double frac, const char *stage) {
  cc::json out = cc::json::object();
  out["frac"] = frac;
  out["stage"] = stage;
  return out;
}

// The episode file, opened once per upload; closes itself.
struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

// A regular file only (following links): a FIFO or a device would never end or never start.
std::optional<int64_t> regular_size(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

// Streams the file to the slot's address: exactly `length` bytes in chunks of at most 4096, each reporting the
// whole percentage when it changed; the job is looked at before every chunk and while the peer stalls. The file
// must keep its size, modification time and change time from the start to the answer.
cc::Status put_file(const std::string &path, int64_t length, const UploadSlot &slot, const ProgressSink &report,
                    const cc::CancelToken &job) {
  File file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return cc::fail("err.fileMissing");
  if (st.st_size != length) return cc::fail("chErr.network");  // changed since its size was taken
  auto http = client();
  if (!http) return http.failure();

  int64_t handed = 0;
  int last = -1;  // no percentage has this value: the first chunk always reports
  Request request;
  request.method = "PUT";
  request.url = slot.upload_url;
  request.path_as_is = true;
  set_timeout(request, config().put_timeout_ms);
  request.upload_size = length;
  request.stop = [&job] { return job.cancelled(); };
  request.read = [&](char *buffer, size_t room) -> long {
    if (job.cancelled()) return -1;
    size_t want = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(room), kChunk, length - handed}));
    if (want == 0) return 0;
    ssize_t got;
    do {
      got = ::read(file.fd, buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;  // a read error, or the file shrank below the declared length
    handed += got;
    if (length > 0) {
      uint64_t scaled;
      if (__builtin_mul_overflow(static_cast<uint64_t>(handed), uint64_t{100}, &scaled))
        scaled = std::numeric_limits<uint64_t>::max();
      int p = static_cast<int>(std::min<uint64_t>(scaled / static_cast<uint64_t>(length), 100));
      if (std::exchange(last, p) != p) report(progress(p / 100.0, "uploading"));
    }
    return static_cast<long>(got);
  };
  Exchange ex = http->send(request);
  if (!ex.status_arrived) return cc::fail(job.cancelled() ? "err.cancelled" : "chErr.network");
  if (ex.response.status < 200 || ex.response.status > 299) return cc::fail("chErr.uploadLost");
  // A file written to while it was sent: the bytes that went out may be no version of it that ever existed. It
  // fails as a file that shrank does, before any episode is made of it. The change time catches a writer that put
  // the modification time back; nobody can set it.
  struct stat after {};
  auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  if (::fstat(file.fd, &after) != 0 || after.st_size != st.st_size || !same(after.st_mtim, st.st_mtim) ||
      !same(after.st_ctim, st.st_ctim))
    return cc::fail("chErr.network");
  return {};
}

// The slot request stops as soon as the job is cancelled: nothing the service did for it is lost.
cc::Result<UploadSlot> upload_url(const Stored &record, const std::string &ext, const cc::CancelToken &job) {
  auto http = client();
  if (!http) return http.failure();
  cc::json body = cc::json::object();
  body["ext"] = ext;
  Request request = api_request(record, "POST", "/episodes/upload-url", config().slot_timeout_ms);
  request.header("Content-Type", "application/json");
  request.body = body.dump();
  request.stop = [&job] { return job.cancelled(); };
  auto answer = answer_body(http->send(request));
  if (!answer) return cc::fail(job.cancelled() ? "err.cancelled" : answer.error());
  auto slot = read_upload_slot(*answer);
  if (!slot) return cc::fail("chErr.server");
  return *slot;
}

// One attempt: slot, upload, create. The answer of the create request, or an error key; *lost is set when the
// create request found the upload unknown or expired (the only failure worth another attempt).
cc::Result<cc::json> attempt(const PublishReq &req, const std::string &ext, int64_t length, const ProgressSink &report,
                             const cc::CancelToken &job, bool *lost) {
  report(progress(0, "uploading"));
  auto record = authed(job);
  if (!record) return record.failure();
  auto slot = upload_url(*record, ext, job);
  if (!slot) return slot.failure();
  if (slot->max_bytes && static_cast<uint64_t>(length) > *slot->max_bytes) return cc::fail("chErr.tooLarge");
  if (auto put = put_file(req.audio_path, length, *slot, report, job); !put) return put.failure();
  report(progress(1, "finishing"));

  auto again = authed();  // the token may have aged during the upload
  if (!again) return again.failure();
  auto http = client();
  if (!http) return http.failure();
  Request request = api_request(*again, "POST", "/episodes", config().create_timeout_ms);
  request.multipart = true;
  request.fields = episode_fields(req, slot->ingest_key);
  auto body = answer_body(http->send(request));
  *lost = body.error() == "chErr.uploadLost";  // only err_for gives this key: the service lost the upload
  if (!body) return body.failure();
  auto answer = core::parse_strict(*body);
  if (!answer) return cc::fail("chErr.server");
  return *answer;
}

}  // namespace

cc::Result<PublishReq> read_publish_req(const cc::json &value) {
  auto object = core::as_record(value, {"audioPath", "showId", "title", "description", "showNotes", "transcript",
                                        "season", "episodeNumber", "publish", "clientRequestId"});
  if (!object) return object.failure();
  core::Fields in(*object);
  PublishReq req;
  req.audio_path = in.str("audioPath");
  req.show_id = in.str("showId");
  req.title = in.str("title");
  req.description = in.str("description");
  req.show_notes = in.str("showNotes");
  req.transcript = in.str("transcript");
  req.season = in.opt_i64("season");
  req.episode_number = in.opt_i64("episodeNumber");
  req.publish = in.boolean("publish");
  req.client_request_id = in.str("clientRequestId");
  if (in.failed()) return cc::fail(in.reason());
  return req;
}

std::string upload_ext(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "m4a";
  std::string ext(name.substr(dot + 1));
  for (char &c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "flac" || ext == "mp3" || ext == "wav" ? ext : "m4a";
}

std::optional<UploadSlot> read_upload_slot(std::string_view body) {
  auto value = core::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const cc::json &o = *value;
  if (!o.contains("upload_url") || !o["upload_url"].is_string()) return std::nullopt;
  if (!o.contains("ingest_key") || !o["ingest_key"].is_string()) return std::nullopt;
  UploadSlot slot{o["upload_url"], o["ingest_key"], std::nullopt};
  if (o.contains("max_bytes") && !o["max_bytes"].is_null()) {
    if (!o["max_bytes"].is_number_unsigned()) return std::nullopt;
    slot.max_bytes = o["max_bytes"].get<uint64_t>();
  }
  return slot;
}

Pairs episode_fields(const PublishReq &req, const std::string &ingest_key) {
  Pairs fields{{"ingest_key", ingest_key},
               {"show_id", req.show_id},
               {"title", req.title},
               {"description", req.description},
               {"client_request_id", req.client_request_id}};
  if (has_text(req.show_notes)) fields.emplace_back("show_notes", req.show_notes);
  if (has_text(req.transcript)) fields.emplace_back("transcript", req.transcript);
  if (req.season && *req.season >= 1) fields.emplace_back("season", std::to_string(*req.season));
  if (req.episode_number && *req.episode_number >= 1)
    fields.emplace_back("episode_number", std::to_string(*req.episode_number));
  if (req.publish) fields.emplace_back("publish", "true");
  return fields;
}

cc::json publish_result(const cc::json &answer, const std::string &studio_host) {
  const cc::json &episode = answer.is_object() && answer.contains("episode") ? answer["episode"] : answer;
  auto text = [&episode](const char *key) -> std::string {
    if (!episode.is_object() || !episode.contains(key) || !episode[key].is_string()) return "";
    return episode[key].get<std::string>();
  };
  std::string studio = text("studio_url");
  if (studio.rfind("https://", 0) != 0) studio = studio_host + "/content/podcast";
  cc::json out = cc::json::object();
  out["id"] = text("id");
  out["slug"] = text("slug");
  out["studioUrl"] = studio;
  return out;
}

cc::JobSlot &publish_jobs() {
  static cc::JobSlot slot;
  return slot;
}

cc::Result<cc::json> publish(const PublishReq &req, const ProgressSink &report, const cc::CancelToken &job) {
  const std::string ext = upload_ext(req.audio_path);
  auto length = regular_size(req.audio_path);
  if (!length) return cc::fail("err.fileMissing");
  for (int attempts = 1;; ++attempts) {
    bool lost = false;
    auto answer = attempt(req, ext, *length, report, job, &lost);
    if (answer) return publish_result(*answer, config().studio_host);
    if (!lost || attempts >= 2) return answer.failure();
  }
}

void cancel_publish() { publish_jobs().cancel(); }

}  // namespace corvohub
