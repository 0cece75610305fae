// The speech-model store: one ggml file per model row, under $XDG_DATA_HOME/CorvoCast/models/<repo>/<variant>,
// fetched from the model hub at a pinned revision and put in place only after its size and SHA-256 match.
//
// Process-wide state: STORE_LOCK (a mutex in model_store.cpp) serialises downloads and removal, so a removal
// never deletes a file a download is writing and two downloads never share one ".part" file. Across processes the
// same holds through an flock on each row's repository folder: a second process waits for the first one's
// download (and then finds the model in place), and a removal is refused while any process downloads.
#pragma once

#include "bridge.h"
#include "http_client.h"
#include "result.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cck {

// One row of the model table. Empty checksums and a zero size are taken from what the hub states for the pinned
// revision (the linked ETag and size of a large file); a row without a stated or pinned SHA-256 is refused.
struct ModelRow {
  const char *repo;      // owner/name on the hub
  const char *variant;   // folder inside the repository's folder on disk
  const char *file;      // the ggml file in the repository
  const char *revision;  // pinned commit
  uint64_t size;         // bytes, 0 = as the hub states
  const char *sha256;    // hex, "" = as the hub states
  const char *sha1;      // hex, "" = not pinned
  int size_mb;           // what status reports
};

// "sv…" in any case → the Swedish row; anything else (also "") → the multilingual one.
const ModelRow &model_row(const std::string &lang);

// $XDG_DATA_HOME/CorvoCast (else ~/.local/share/CorvoCast), created; fails with "no data folder (…)" when neither
// is absolute.
cc::Result<std::string> own_base();
// own base/models/<repo>/<variant>/<file>, beside it "<file>.sha256" ("<sha256 hex> <size>\n", written when the
// file was verified); fails as own_base does.
cc::Result<std::string> model_file(const ModelRow &row);

// Whether the row's model is complete: the file and its checksum record exist and the file has the recorded
// size. An older complete copy (the legacy folder) is moved into place first.
bool is_cached(const ModelRow &row);

// SHA-256 (lower-case hex) of a file; fails when it cannot be read.
cc::Result<std::string> file_sha256(const std::string &path);

// Fetches the row's file into place unless it is complete (also when another download completed it while this
// one waited for the store). progress gets fractions 0..1 (any thread). A failure is a short English description
// ("cancelled", "the hub answered 404", "checksum mismatch", …); nothing partial is left behind and a complete
// model is never removed to make room for a download.
cc::Status download_model(const ModelRow &row, const cc::CancelToken &token, const std::function<void(double)> &progress);

// Before the model is loaded: its bytes must still have the SHA-256 recorded when it was verified. A copy that
// changed on disk is removed and fetched again; a missing one is fetched.
cc::Status ensure_intact(const ModelRow &row, const cc::CancelToken &token);

// The store's words for an exchange with the hub that did not complete: "cancelled", "the transfer stalled", "the
// hub sent more than the stated size", "hub unreachable: …", "transfer failed: …".
std::string hub_failure(const cc::http::Exchange &exchange);

// Every folder the store owns for both rows (model folders and legacy folders), without duplicates.
std::vector<std::string> own_model_folders();
// Allocated bytes of all copies.
uint64_t models_bytes();
// Removes every model folder; false when a removal failed or a speech job is running (then nothing is removed).
bool remove_models();

// The hub's base URL: CORVOCAST_MODEL_HUB when set, else the public hub.
std::string hub_base();

}  // namespace cck
