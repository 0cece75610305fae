// The integration API of the online service: the shows of the selected workspace, generated episode text and
// publishing an episode file (upload slot, streamed upload, create request). Every request carries the stored
// account's access token and workspace; the upload itself carries neither.
//
// Process-wide state:
//  - the publish slot (publish.cpp, publish_jobs()): a publish takes its ticket when its request arrives,
//    cancel_publish cancels every ticket taken so far, the upload watches its own.
#pragma once

#include "cancel.h"
#include "json.h"
#include "result.h"
#include "corvohub/http.h"
#include "corvohub/record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvohub {

inline constexpr const char *kIntegrationBase = "/api/integrations/corvocast/v1";

// An integration request: method, API host + base + path, the record's access token, the time-out and the
// record's workspace header.
Request api_request(const Stored &record, std::string method, const std::string &path, long timeout_ms);

// --- Shows ---

// The shows answer (an object with a "shows" array, or a bare array) as the page's show records; nullopt when
// the body is unreadable as a whole.
std::optional<cc::json> read_shows(std::string_view body);
// GET /shows of the selected workspace: the list, or an error key.
cc::Result<cc::json> list_shows();

// --- Generated episode text ---

struct TextAnswer {
  std::vector<std::string> titles;
  std::string description, show_notes;
};
// The generator's answer, "suggestions" taken when it holds an object; nullopt when unreadable.
std::optional<TextAnswer> read_text_answer(std::string_view body);
// POST /metadata: {titles, description, showNotes}, or an error key ("chErr.aiTimeout" when no status arrived
// in time; "chErr.server" when the answer has no title and no description).
cc::Result<cc::json> write_text(const std::string &transcript, const std::optional<std::string> &show_id,
                                const std::optional<std::string> &working_title);

// --- Publishing ---

struct PublishReq {
  std::string audio_path, show_id, title, description, show_notes, transcript;
  std::optional<int64_t> season, episode_number;
  bool publish = false;
  std::string client_request_id;
};
// The page's request record, strictly: every key but season and episodeNumber required, strings as strings,
// integers without fraction. The error says why ("missing required key title", ...).
cc::Result<PublishReq> read_publish_req(const cc::json &value);

// "flac", "mp3" or "wav" from the file name's extension in any letter case; "m4a" for everything else.
std::string upload_ext(std::string_view path);

struct UploadSlot {
  std::string upload_url, ingest_key;
  std::optional<uint64_t> max_bytes;
};
std::optional<UploadSlot> read_upload_slot(std::string_view body);

// The create request's text fields, in order, without the ones whose condition fails.
Pairs episode_fields(const PublishReq &req, const std::string &ingest_key);

// {id, slug, studioUrl} from the create answer (any JSON value): the "episode" object when there is one, a
// studio_url only when it begins with "https://", else the studio's podcast page.
cc::json publish_result(const cc::json &answer, const std::string &studio_host);

// Receives the "ch-progress" payloads {frac, stage}.
using ProgressSink = std::function<void(const cc::json &payload)>;

// The slot of publishing: the command takes a publish's ticket when its request arrives.
cc::JobSlot &publish_jobs();

// Uploads the file and creates the episode; at most two attempts when the service lost the upload. `job` is the
// publish's ticket (a fresh one unless the request took it on arrival); a cancel ends it with "err.cancelled" at
// once while it waits for the account (a token refresh under way still finishes and is stored), for the upload
// slot or for the upload (at its next chunk, or at once while the peer stalls). Once the file is up a cancel
// changes nothing.
cc::Result<cc::json> publish(const PublishReq &req, const ProgressSink &progress,
                             const cc::CancelToken &job = publish_jobs().take());
// Cancels every publish asked for so far, also one whose upload has not started yet.
void cancel_publish();

}  // namespace corvohub
